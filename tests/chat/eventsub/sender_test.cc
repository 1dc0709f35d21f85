/*
 * Drives SendReply against a fake API server and judges it by the requests that server recorded,
 * the text on the console and the state left in the Sender. Answers scripted for the messages path
 * are used up in order, and a request beyond them is accepted, so a test scripts just the failures
 * it wants. The fixture fills in the Sender before a test and searches the console for the token
 * after it.
 */
#include "chat/eventsub/sender.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/fake_api_server.h"
#include "support/console_capture.h"

namespace chorusdeck {
namespace {

using nlohmann::json;
using testing::ApiError;
using testing::FakeApiServer;

constexpr std::string_view kToken = "s3cr3t-sender-token";
const std::string kMessages = "/helix/chat/messages";

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender.api = api.client(std::string(kToken));
    sender.broadcasterId = "111";
    sender.senderId = "222";
    sender.channel = "streamer";
  }
  // Runs after each test here, so each one also proves that its output, failures included, never
  // showed the token. It searches the raw text, before any colour is stripped.
  void TearDown() override {
    EXPECT_EQ(console.Text().find(kToken), std::string::npos);
  }

  // Requests count from 0 in the order they arrived. The at() throws when there is no such
  // request, which fails the test instead of reading past the end.
  json Body(size_t request) {
    return json::parse(api.RequestsTo(kMessages).at(request).body);
  }
  std::string Lines() { return testing::WithoutColour(console.Text()); }

  // Declared first so that it is built before the server and the sender and destroyed after them;
  // what they print in between is captured.
  testing::ConsoleCapture console;
  FakeApiServer api;
  Sender sender;
};

TEST_F(SenderTest, SendsAThreadedReplyOrAPlainOneAndRemembersItsId) {
  EXPECT_TRUE(SendReply(sender, "Your prompt is : x", "parent-1"));
  EXPECT_TRUE(SendReply(sender, "Your prompt is : y", ""));
  // An empty parent id must leave the field out of the body altogether, not send it as an empty
  // string.
  EXPECT_EQ(Body(0)["reply_parent_message_id"], "parent-1");
  EXPECT_FALSE(Body(1).contains("reply_parent_message_id"));
  EXPECT_TRUE(Seen(sender.sent, "sent-1"));
  EXPECT_TRUE(Seen(sender.sent, "sent-2"));
  EXPECT_EQ(Lines(), "");
}

TEST_F(SenderTest, TellsADroppedMessageInOneLineAndCountsItUnanswered) {
  api.Script(kMessages, {testing::DroppedAnswer(
                            "msg_rejected", "Your message is being checked")});
  EXPECT_FALSE(SendReply(sender, "hi", "p"));
  EXPECT_EQ(testing::Count(Lines(), "\n"), 1);
  EXPECT_NE(Lines().find("Twitch did not send the bot's message: Your message "
                         "is being checked (msg_rejected)."),
            std::string::npos);
  // A drop is final: a second request here would mean that the sender had tried again.
  EXPECT_EQ(api.RequestsTo(kMessages).size(), 1u);
}

TEST_F(SenderTest, ADropReasonReachesTheConsoleVisibleAndInert) {
  api.Script(kMessages, {testing::DroppedAnswer("c\x1b[2J", "m\x1b]0;t\x07")});
  EXPECT_FALSE(SendReply(sender, "hi", ""));
  // Looks at the raw text, since Lines() strips colour sequences and could hide an escape that did
  // get through.
  EXPECT_EQ(console.Text().find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(console.Text().find("\x1b]0;"), std::string::npos);
}

TEST_F(SenderTest, HoldsTheMessagesUntilARateLimitsResetWithoutWaiting) {
  // Taken before the reset times are worked out, so the 20 s reset lies at or after before + 20 s,
  // give or take rounding; the bounds of 18 s and 21 s leave room for that.
  const auto before = std::chrono::steady_clock::now();
  api.Script(kMessages,
             {{429, "{}", {{"Ratelimit-Reset", testing::ResetIn(20s)}}},
              {429, "{}", {{"Ratelimit-Reset", testing::ResetIn(3600s)}}}});
  EXPECT_FALSE(SendReply(sender, "hi", ""));
  EXPECT_EQ(api.RequestsTo(kMessages).size(), 1u);  // no wait, no second try
  // TakeHold hands the hold over and clears it, so a caller that drops the result loses the wait.
  const auto held = TakeHold(sender);
  ASSERT_TRUE(held);
  EXPECT_GT(*held, before + 18s);
  EXPECT_LE(*held, before + 21s);
  EXPECT_EQ(TakeHold(sender), std::nullopt);  // taken
  // A reset an hour away is cut to the longest wait.
  EXPECT_FALSE(SendReply(sender, "hi", ""));
  EXPECT_LE(*TakeHold(sender),
            std::chrono::steady_clock::now() + kMaxRateLimitWait);
  // One line for the run of them.
  EXPECT_EQ(testing::Count(Lines(), "rate limit"), 1) << Lines();
  // Both scripted 429s are spent, so this send is accepted: an earlier limit does not leave the
  // sender refusing.
  EXPECT_TRUE(SendReply(sender, "hi", ""));
}

TEST_F(SenderTest, RefreshesTheTokenOnceOnA401) {
  int refreshes = 0;
  sender.refreshToken = [&] {
    ++refreshes;
    return std::optional<std::string>("fresh-token");
  };
  api.Script(kMessages, {ApiError(401, "Invalid OAuth token")});
  EXPECT_TRUE(SendReply(sender, "hi", ""));
  EXPECT_EQ(api.RequestsTo(kMessages).at(1).headers.at("authorization"),
            "Bearer fresh-token");
  // Now the retry is refused too: one request, one refresh, one more request, then it gives up.
  // With the first send that makes 2 refreshes and 4 requests.
  api.Script(kMessages, {ApiError(401, "Invalid OAuth token"),
                         ApiError(401, "Invalid OAuth token")});
  EXPECT_FALSE(SendReply(sender, "hi", ""));
  EXPECT_EQ(refreshes, 2);  // once each send
  EXPECT_EQ(api.RequestsTo(kMessages).size(), 4u);
  EXPECT_NE(Lines().find("Twitch refused the bot's token (HTTP 401)"),
            std::string::npos);
}

TEST_F(SenderTest, SaysOnceThatTheBotCannotChatThere) {
  api.Script(kMessages, {ApiError(403, "banned"), ApiError(403, "banned")});
  EXPECT_FALSE(SendReply(sender, "hi", ""));
  EXPECT_FALSE(SendReply(sender, "hi", ""));
  EXPECT_EQ(testing::Count(Lines(), "does not let the bot chat in #streamer"),
            1);
}

TEST_F(SenderTest, SendsOnceWithoutAParentThatCannotBeRepliedTo) {
  // Just the first try is refused, so the second request, sent without the parent, succeeds and
  // the reply still counts as sent.
  api.Script(kMessages, {ApiError(400, "Message cannot be replied to")});
  EXPECT_TRUE(SendReply(sender, "hi", "deleted-parent"));
  ASSERT_EQ(api.RequestsTo(kMessages).size(), 2u);
  EXPECT_EQ(Body(0)["reply_parent_message_id"], "deleted-parent");
  EXPECT_FALSE(Body(1).contains("reply_parent_message_id"));
}

TEST_F(SenderTest, AFailureIsOneLineWithoutTheToken) {
  // The first error text carries the token, which must come out as "(withheld)"; the second
  // carries an escape sequence, which must not reach the console raw.
  api.Script(kMessages, {ApiError(500, "oops " + std::string(kToken)),
                         ApiError(500, "\x1b[2J")});
  EXPECT_FALSE(SendReply(sender, "hi", ""));
  EXPECT_FALSE(SendReply(sender, "hi", ""));
  EXPECT_EQ(console.Text().find("\x1b[2J"), std::string::npos);
  EXPECT_NE(Lines().find("Cannot send the bot's message: POST "
                         "/helix/chat/messages: HTTP 500 (oops (withheld))."),
            std::string::npos);
}

}  // namespace
}  // namespace chorusdeck
