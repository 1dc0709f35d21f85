/*
 * Runs the chat side of the API client against a fake server and checks both ends: the outcome or
 * error the caller gets, and the request the server recorded. Script queues answers for one path,
 * which the following requests take in order; where nothing is queued, the fake answers by its own
 * rules. Answers a caller is expected to act on come back as an outcome, while the rest are errors
 * whose text starts with the method and path.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/fake_api_server.h"
#include "fixtures/fake_chat_server.h"

namespace chorusdeck {
namespace {

using nlohmann::json;
using testing::ApiError;
using testing::DroppedAnswer;
using testing::FakeApiServer;
using testing::SentAnswer;

// Distinctive, so that a test can send it in an answer's text and see whether it comes out again
// in an error message.
constexpr std::string_view kToken = "s3cr3t-user-token";

// A valid sequence counts once whatever its length, while in an invalid one each byte counts for
// itself. So "\xe2\x82", the first two bytes of the euro sign, gives 2 and not 1, and "\x80x"
// gives 1 for the stray byte plus 1 for the letter.
TEST(CountCharacters, CountsCodePointsOfValidUtf8AndEachInvalidByte) {
  struct Case {
    std::string_view text;
    size_t characters;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9", 1},          // é
      {"\xe2\x82\xac", 1},      // €
      {"\xf0\x9f\x8e\xb5", 1},  // a musical note, four bytes
      {"\xc3", 1},              // cut short
      {"\xe2\x82", 2},          // cut short: each byte one
      {"\xc0\xaf", 2},          // overlong
      {"\xed\xa0\x80", 3},      // a surrogate
      {"\xf4\x90\x80\x80", 4},  // above U+10FFFF
      {"\x80x", 2},             // a lone continuation byte
  };
  for (const Case& c : cases) {
    // PrintToString escapes bytes that are not valid text, so a failing case can be recognised in
    // the log.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(CountCharacters(c.text), c.characters);
  }
}

class ApiClientTest : public ::testing::Test {
 protected:
  // Declared before the client, which is made from it: members are initialised in this order and
  // destroyed in the reverse, so the server outlives its client within each test.
  FakeApiServer server;
  ApiClient api = server.client(std::string(kToken));
};

// Every call carries the Bearer token and the client id; a POST its JSON
// content type.
void expectCredentials(const testing::ApiRequest& request) {
  EXPECT_EQ(request.headers.at("authorization"),
            "Bearer " + std::string(kToken));
  EXPECT_EQ(request.headers.at("client-id"), "test-client");
  if (request.method == "POST") {
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
  }
}

TEST_F(ApiClientTest, GetsTheUserIdOfALogin) {
  // The scripted id differs from the 1000 that the fake gives unscripted in the TLS test below, so
  // a match shows that the id was read from this answer.
  server.Script("/helix/users", {{200, R"({"data":[{"id":"4242"}]})", {}}});
  const auto id = GetUserId(api, "some_streamer");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "4242");
  const auto requests = server.RequestsTo("/helix/users");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "login=some_streamer");
  expectCredentials(requests[0]);
}

// Each error is the operation, a colon and the reason. The token case has the server echo the
// token, which must come out as "(withheld)". In the last case the raw string holds a JSON escape,
// so the parsed id contains a real line break and is rejected although the JSON itself is valid.
TEST_F(ApiClientTest, GetUserIdFailsWithItsReason) {
  struct Case {
    std::string name;
    testing::ApiAnswer answer;
    std::string error;
  };
  const Case cases[] = {
      {"no account",
       {200, R"({"data":[]})", {}},
       "GET /helix/users: no account is named x"},
      {"401", ApiError(401, "Invalid OAuth token"),
       "GET /helix/users: HTTP 401 (Invalid OAuth token)"},
      {"token echoed", ApiError(400, "bad " + std::string(kToken)),
       "GET /helix/users: HTTP 400 (bad (withheld))"},
      {"not JSON",
       {200, "<html>", {}},
       "GET /helix/users: the answer is not a JSON object"},
      {"id with a line break",
       {200, R"({"data":[{"id":"1\n2"}]})", {}},
       "GET /helix/users: the answer's id is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script("/helix/users", {c.answer});
    const auto id = GetUserId(api, "x");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message, c.error);
  }
  // A login that is not one is refused before any request.
  const size_t before = server.Requests().size();
  // Put into the query as it stands, this login would end at the '&' and add a second parameter.
  // The unchanged request count shows that it was never sent.
  EXPECT_EQ(GetUserId(api, "a&b=c").error().message,
            "GET /helix/users: the login is malformed");
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(ApiClientTest, CreatesTheChatSubscriptionWithIdsAsStrings) {
  const auto created = CreateChatSubscription(api, "session-1", "111", "222");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, SubscribeOutcome::kCreated);
  const auto requests = server.RequestsTo("/helix/eventsub/subscriptions");
  ASSERT_EQ(requests.size(), 1u);
  expectCredentials(requests[0]);
  // Comparing parsed values ignores key order and spacing but not types: a number 111 would not
  // equal the string "111".
  EXPECT_EQ(json::parse(requests[0].body),
            json::parse(R"({"type":"channel.chat.message","version":"1",
              "condition":{"broadcaster_user_id":"111","user_id":"222"},
              "transport":{"method":"websocket","session_id":"session-1"}})"));
}

// The fake holds a WebSocket session to one user's subscriptions, as
// Twitch does: the reward's subscription, with the channel owner's token,
// needs a socket of its own.
TEST_F(ApiClientTest, OneSessionCarriesTheSubscriptionsOfOneUserAlone) {
  // This first subscription, made with the fixture's token, ties session-1 to that token's user.
  // The owner's token is then refused on session-1 and accepted on session-2, where it comes
  // first.
  ASSERT_TRUE(CreateChatSubscription(api, "session-1", "111", "222"));
  ApiClient owner = server.client("owner-token");
  const auto mixed =
      CreateRedemptionSubscription(owner, "session-1", "111", "reward-1");
  ASSERT_FALSE(mixed);
  EXPECT_NE(mixed.error().message.find("different users"), std::string::npos)
      << mixed.error().message;
  const auto apart =
      CreateRedemptionSubscription(owner, "session-2", "111", "reward-1");
  ASSERT_TRUE(apart) << apart.error().message;
  EXPECT_EQ(*apart, SubscribeOutcome::kCreated);
}

// A 409, 401 or 403 is an outcome here, not an error, so a caller can tell "already there" from
// "log in again" without reading text. Only the 400 takes the error path.
TEST_F(ApiClientTest, TellsTheSubscriptionsAnswers) {
  struct Case {
    testing::ApiAnswer answer;
    std::optional<SubscribeOutcome> outcome;  // none: a failure
  };
  const Case cases[] = {
      {{202, "{}", {}}, SubscribeOutcome::kCreated},
      {ApiError(409, "subscription already exists"), SubscribeOutcome::kExists},
      {ApiError(401, "Invalid OAuth token"), SubscribeOutcome::kUnauthorized},
      {ApiError(403, "missing scope"), SubscribeOutcome::kForbidden},
      {ApiError(400, "websocket transport session does not exist"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    server.Script("/helix/eventsub/subscriptions", {c.answer});
    const auto outcome = CreateChatSubscription(api, "s", "1", "2");
    if (c.outcome) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(*outcome, *c.outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message,
                "POST /helix/eventsub/subscriptions: HTTP 400 (websocket "
                "transport session does not exist)");
    }
  }
}

TEST_F(ApiClientTest, SendsAThreadedReplyAndAPlainMessage) {
  const auto threaded = SendChatMessage(api, "111", "222", "hi", "parent-1");
  ASSERT_TRUE(threaded) << threaded.error().message;
  EXPECT_EQ(threaded->kind, SendOutcome::kSent);
  EXPECT_EQ(threaded->messageId, "sent-1");
  // An empty parent means a plain message: its body below has no reply_parent_message_id at all,
  // rather than one with an empty string.
  const auto plain = SendChatMessage(api, "111", "222", "hi", "");
  ASSERT_TRUE(plain);
  const auto requests = server.RequestsTo("/helix/chat/messages");
  ASSERT_EQ(requests.size(), 2u);
  expectCredentials(requests[0]);
  EXPECT_EQ(json::parse(requests[0].body),
            json::parse(R"({"broadcaster_id":"111","sender_id":"222",
              "message":"hi","reply_parent_message_id":"parent-1"})"));
  EXPECT_EQ(json::parse(requests[1].body),
            json::parse(R"({"broadcaster_id":"111","sender_id":"222",
              "message":"hi"})"));
}

// The limit is in characters, not bytes: 500 two-byte letters pass, and one more "x" makes 501 and
// is refused. The single recorded request shows that the longer text was refused before sending.
TEST_F(ApiClientTest, SendsFiveHundredCharactersAndRefusesMore) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "\xc3\xa9";  // 1000 bytes
  ASSERT_TRUE(SendChatMessage(api, "1", "2", text, ""));
  EXPECT_EQ(SendChatMessage(api, "1", "2", text + "x", "").error().message,
            "POST /helix/chat/messages: the message is longer than 500 "
            "characters");
  EXPECT_EQ(server.RequestsTo("/helix/chat/messages").size(), 1u);
}

TEST_F(ApiClientTest, TellsEachAnswerOfASend) {
  // The expected moment and the header are worked out separately, so the checks below allow a
  // second either side of it.
  const auto soon = std::chrono::system_clock::now() + 3s;
  const std::string reset = testing::ResetIn(3s);
  struct Case {
    std::string name;
    testing::ApiAnswer answer;
    SendOutcome::Kind kind;
  };
  const Case cases[] = {
      {"dropped", DroppedAnswer("msg_duplicate", "Your message is identical"),
       SendOutcome::kDropped},
      {"429",
       {429, "{}", {{"Ratelimit-Reset", reset}}},
       SendOutcome::kRateLimited},
      {"401", ApiError(401, "Invalid OAuth token"), SendOutcome::kUnauthorized},
      {"403", ApiError(403, "You are banned"), SendOutcome::kForbidden},
      {"400 parent", ApiError(400, "Message cannot be replied to"),
       SendOutcome::kParentRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script("/helix/chat/messages", {c.answer});
    // The parent "p" matters for the "400 parent" case: the same answer to a message without a
    // parent is an error, as the end of this test shows.
    const auto outcome = SendChatMessage(api, "1", "2", "hi", "p");
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->kind, c.kind);
    if (c.kind == SendOutcome::kDropped) {
      EXPECT_EQ(outcome->dropCode, "msg_duplicate");
      EXPECT_EQ(outcome->dropMessage, "Your message is identical");
    }
    if (c.kind == SendOutcome::kRateLimited) {
      EXPECT_GE(outcome->reset, soon - 1s);
      EXPECT_LE(outcome->reset, soon + 1s);
    }
  }
  // A 400 for anything else, or for a message without a parent, fails.
  server.Script("/helix/chat/messages",
                {ApiError(400, "Message cannot be replied to"),
                 ApiError(422, "too large")});
  // Takes the queued 400. The next call, which does have a parent, takes the 422, so a parent
  // alone does not turn a refusal into kParentRefused.
  EXPECT_EQ(SendChatMessage(api, "1", "2", "hi", "").error().message,
            "POST /helix/chat/messages: HTTP 400 (Message cannot be replied "
            "to)");
  EXPECT_EQ(SendChatMessage(api, "1", "2", "hi", "p").error().message,
            "POST /helix/chat/messages: HTTP 422 (too large)");
}

// The reset comes from a header and decides how long a caller waits, so it must stay between now
// and about a minute ahead. The value "1" is a second after the epoch, which would put the reset
// in the past, and 99999999999 is thousands of years off; they become now and now plus 60 seconds.
TEST_F(ApiClientTest, ARateLimitResetIsBounded) {
  struct Case {
    std::string header;
    std::chrono::seconds least;
    std::chrono::seconds most;
  };
  const Case cases[] = {
      {"", 0s, 1s},               // none: at once
      {"soon", 0s, 1s},           // malformed: at once
      {"1", 0s, 1s},              // in the past: at once
      {"99999999999", 59s, 61s},  // far off: a minute at most
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    testing::ApiAnswer answer{429, "{}", {}};
    // The empty case leaves the header out instead of sending it with an empty value.
    if (!c.header.empty()) answer.headers["Ratelimit-Reset"] = c.header;
    server.Script("/helix/chat/messages", {answer});
    // Read before the call, so that a reset set to the current time during it cannot fall below
    // the lower bound of 0 seconds; the upper bounds leave a second for the call itself.
    const auto now = std::chrono::system_clock::now();
    const auto outcome = SendChatMessage(api, "1", "2", "hi", "");
    ASSERT_TRUE(outcome);
    EXPECT_GE(outcome->reset, now + c.least);
    EXPECT_LE(outcome->reset, now + c.most);
  }
}

// Nothing is scripted, so 1000 is the fake's own id for the login. What is tested is that a
// request gets through over TLS once the test authority is trusted.
TEST(ApiClient, WorksOverTlsWithTheTestAuthority) {
  testing::TrustTestAuthority();
  FakeApiServer server(/*tls=*/true);
  const auto id = GetUserId(server.client(), "x");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "1000");
}

TEST(ApiClient, AFailureWithoutAnAnswerIsNoAnswer) {
  ApiClient api;
  {
    FakeApiServer gone;
    // The client is taken while the server lives and used after the inner scope has destroyed it,
    // so its request finds nobody to answer. NoAnswer must tell this from an HTTP error status.
    api = gone.client();
  }
  const auto id = GetUserId(api, "x");
  ASSERT_FALSE(id);
  EXPECT_TRUE(NoAnswer(id.error())) << id.error().message;
  EXPECT_EQ(id.error().message.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace chorusdeck
