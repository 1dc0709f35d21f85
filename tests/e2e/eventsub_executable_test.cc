// The real bot executable over EventSub and the API
// (CHORUSDECK_TRANSPORT=eventsub), pointed by its settings at the fake
// EventSub server, the fake API and a fake identity service.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "console/console.h"
#include "fixtures/eventsub_messages.h"
#include "fixtures/fake_api_server.h"
#include "fixtures/fake_eventsub_server.h"
#include "fixtures/fake_identity_service.h"
#include "jsonfile/jsonfile.h"
#include "practice/loopback.h"
#include "support/chat_bot.h"
#include "support/http_peer.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiRequest;
using testing::BaseEnvironment;
using testing::ChatFields;
using testing::ChatNotification;
using testing::ChildProcess;
using testing::Count;
using testing::FakeApiServer;
using testing::FakeEventSubServer;
using testing::FakeIdentityService;
using testing::Launch;
using testing::ScratchDir;

// A text that would not turn up in the output by chance, so finding it there means the token was
// printed.
constexpr std::string_view kToken = "es-E2e-s3cret-token";
// The fake API files its requests and scripted answers under these paths, which is how the tests
// wait for, count and script them.
const std::string kSubscriptions = "/helix/eventsub/subscriptions";
const std::string kMessages = "/helix/chat/messages";
// The fakes' ids: the channel's (users' default answer) and the bot's
// (the validation's user_id).
constexpr std::string_view kChannelId = "1000";
constexpr std::string_view kBotId = "141981764";
constexpr std::string_view kAllScopes =
    R"(["chat:edit","chat:read","user:read:chat","user:write:chat"])";

// A file that cannot be read gives a text without the expected content, so the comparison fails
// instead of the test reading an empty result.
std::string contentOf(const std::string& path) {
  auto content = ReadWholeFile(path);
  return content ? *content : "(none)";
}

// A viewer's message in the joined channel, "streamer".
ChatFields viewerSays(std::string messageId, std::string text,
                      std::string login = "viewer") {
  ChatFields fields;
  // The message id and the metadata id are separate: "m-1" gets "meta-m-1". A test can then repeat
  // one and change the other.
  fields.metadataId = "meta-" + messageId;
  fields.messageId = std::move(messageId);
  fields.text = std::move(text);
  fields.login = login;
  fields.name = login;
  fields.room = std::string(kChannelId);
  return fields;
}

// Starts as a viewer's message and replaces what makes the speaker the owner: the login, a user id
// equal to the channel's id, and the broadcaster badge.
ChatFields ownerSays(std::string messageId, std::string text) {
  ChatFields fields = viewerSays(std::move(messageId), std::move(text));
  fields.login = fields.name = "streamer";
  fields.userId = std::string(kChannelId);
  fields.badges = {"broadcaster"};
  return fields;
}

// Each test gets its own fakes, scratch directory and bot process. A test changes the scopes, the
// login file or the scripted answers first, then starts the bot, because the bot meets them from
// its start on.
class EventSubExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scopes are read when a request comes in, not here, so a test can still change them
    // before it calls Start.
    identity.Otherwise([this](const testing::IdentityRequest&) {
      return testing::ValidAnswer("chorusdeck_bot", 14000, scopes);
    });
    // Only the password is given: no client id and no refresh token. The test that needs those
    // writes the file anew.
    file = scratch.Write(
        "oauth.json",
        json{{"password", "oauth:" + std::string(kToken)}}.dump());
  }

  // Launches the bot and returns without waiting for the chat, so it also serves the test in which
  // the start is meant to fail. The extra settings follow the common ones.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {
        "TWITCH_OAUTH_JSON=" + file,
        "CHORUSDECK_TRANSPORT=eventsub",
        "CHORUSDECK_EVENTSUB_SERVER=" + events.url(),
        "CHORUSDECK_API_SERVER=" + api.url(),
        "CHORUSDECK_AUTH_SERVER=" + identity.url(),
        "CHORUSDECK_CHANNEL=streamer"};
    env.insert(env.end(), extra.begin(), extra.end());
    Launch launch;
    launch.argv = {CHORUSDECK_BINARY};
    launch.env = BaseEnvironment(scratch.path(), std::move(env));
    auto started = ChildProcess::Start(launch);
    ASSERT_TRUE(started) << started.error().message;
    child.emplace(std::move(*started));
  }

  // Started, with the chat live on the first connection.
  void StartLive(std::vector<std::string> extra = {}) {
    Start(std::move(extra));
    // First the subscription has to reach the API, then the console has to tell of the join. A
    // chat message sent before that could come too early for the bot.
    ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 1));
    ASSERT_TRUE(child->WaitForOutput("Joined #streamer"));
  }

  // Sends the owner's !tbdown and expects the bot to end with 0.
  void ShutDown(size_t connection = 0) {
    // Connections count from 0, so a test whose first socket was dropped passes 1. Once Wait
    // returns, the bot has ended and its counts of cards and requests are final.
    events.Send(connection, ChatNotification(ownerSays("end", "!tbdown")));
    EXPECT_EQ(child->Wait(), 0);
  }

  // With no request at that index this gives a null value instead of reading past the end, so a
  // missing message shows up as a failed comparison.
  json MessageBody(size_t index) {
    const auto sent = api.RequestsTo(kMessages);
    return index < sent.size() ? json::parse(sent[index].body) : json();
  }

  // Runs after every test, also after a failed one, and looks through both output streams for the
  // token from the login file. Without a child there is no output to search.
  void TearDown() override {
    if (!child) return;
    const std::string out = child->out() + child->err();
    EXPECT_EQ(out.find(kToken), std::string::npos) << "the token is shown";
  }

  ScratchDir scratch;
  std::string file;
  std::string scopes{kAllScopes};
  FakeIdentityService identity{false};
  FakeApiServer api;
  FakeEventSubServer events;
  // Declared last and so destroyed first: the process object goes before the fakes it talks to and
  // the directory it works in. It stays empty until Start succeeds.
  std::optional<ChildProcess> child;
};

TEST_F(EventSubExecutable, AnswersACardWithAThreadedReplyThroughTheApi) {
  StartLive();
  const ApiRequest subscription = api.RequestsTo(kSubscriptions).at(0);
  EXPECT_EQ(subscription.method, "POST");
  // The file has the token behind "oauth:", but the API must get it without that prefix.
  EXPECT_EQ(subscription.headers.at("authorization"),
            "Bearer " + std::string(kToken));
  // No client id in the file: the validation's.
  EXPECT_EQ(subscription.headers.at("client-id"), "testclient");
  const json body = json::parse(subscription.body);
  EXPECT_EQ(body["type"], "channel.chat.message");
  // The two ids differ on purpose: the first is the channel whose chat is read, the second the
  // account that reads it. Swapped ids would fail here.
  EXPECT_EQ(body["condition"]["broadcaster_user_id"], kChannelId);
  EXPECT_EQ(body["condition"]["user_id"], kBotId);
  // The session id ties the subscription to the socket that is to receive the messages, here the
  // first one.
  EXPECT_EQ(body["transport"]["session_id"], "session-1");

  events.Send(0, ChatNotification(viewerSays("m-1", "!card")));
  ASSERT_TRUE(api.WaitForRequests(kMessages, 1));
  const json reply = MessageBody(0);
  // Only the beginning is compared, since the text after it depends on the card dealt.
  EXPECT_TRUE(
      reply["message"].get<std::string>().starts_with("Your prompt is : "));
  EXPECT_EQ(reply["reply_parent_message_id"], "m-1");
  EXPECT_EQ(reply["broadcaster_id"], kChannelId);
  EXPECT_EQ(reply["sender_id"], kBotId);
  // The console line is awaited before the shutdown, so the count of cards below includes this
  // one.
  ASSERT_TRUE(child->WaitForOutput("Card for viewer: "));
  ShutDown();
  const std::string out = child->out();
  EXPECT_NE(out.find(std::string(kGreen) + "["), std::string::npos);
  EXPECT_NE(out.find("] viewer: !card\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Connecting to 127.0.0.1..."), std::string::npos);
  EXPECT_NE(out.find("Shutdown command received"), std::string::npos);
  EXPECT_EQ(Count(out, "Card for "), 1);
  // The account that chats is the token's.
  EXPECT_NE(out.find("Joined #streamer as @chorusdeck_bot!"),
            std::string::npos);
}

TEST_F(EventSubExecutable, DealsNothingForItsOwnMessageOrADuplicate) {
  // The plain setting takes the parent message id out of the replies. The nick is set only to see
  // the bot say that it does not apply.
  StartLive({"CHORUSDECK_REPLY=plain", "CHORUSDECK_NICK=SomeBot"});
  EXPECT_NE(child->out().find("CHORUSDECK_NICK does not apply over EventSub: "
                              "the bot chats as @chorusdeck_bot"),
            std::string::npos);
  events.Send(0, ChatNotification(viewerSays("m-1", "!card")));
  ASSERT_TRUE(api.WaitForRequests(kMessages, 1));
  EXPECT_FALSE(MessageBody(0).contains("reply_parent_message_id"));
  // The echo of the bot's own reply ("sent-1", the fake's id), and the
  // viewer's message again under another metadata id.
  ChatFields echo = viewerSays("sent-1", "!card", "chorusdeck_bot");
  echo.userId = std::string(kBotId);
  events.Send(0, ChatNotification(echo));
  ChatFields again = viewerSays("m-1", "!card");
  // Only the metadata id changes, so comparing metadata ids alone would let this message through
  // as a new one.
  again.metadataId = "meta-again";
  events.Send(0, ChatNotification(again));
  // This message marks the end of the queue: once it is answered, the echo and the repeat sent
  // before it have had their turn.
  events.Send(0, ChatNotification(viewerSays("m-2", "!card", "alice")));
  ASSERT_TRUE(api.WaitForRequests(kMessages, 2));
  ShutDown();
  // The two messages are the answers to m-1 and m-2. Counted after the bot has ended, so a late
  // third one would be seen.
  EXPECT_EQ(api.RequestsTo(kMessages).size(), 2u);
  EXPECT_EQ(Count(child->out(), "Card for "), 2);
}

TEST_F(EventSubExecutable, SubscribesAgainOnANewSocketAfterADroppedConnection) {
  StartLive();
  events.Drop(0);
  ASSERT_TRUE(events.WaitForConnections(2));
  // A subscription belongs to its socket's session, so the new socket needs one of its own, and
  // that has to name session-2 instead of the session that ended.
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 2));
  EXPECT_EQ(
      json::parse(
          api.RequestsTo(kSubscriptions).at(1).body)["transport"]["session_id"],
      "session-2");
  // Sent on the second connection, as the first is gone. An answer shows that the new subscription
  // really feeds the chat.
  events.Send(1, ChatNotification(viewerSays("m-1", "!card")));
  ASSERT_TRUE(api.WaitForRequests(kMessages, 1));
  ShutDown(1);
}

TEST_F(EventSubExecutable, ARefusedSendIsToldAndCountsNoCard) {
  // Scripted before the start, so it is ready for the first message the bot sends. This answer
  // reports that the message was not passed on to the chat.
  api.Script(kMessages, {testing::DroppedAnswer("channel_settings",
                                                "Your message is too fast")});
  StartLive();
  events.Send(0, ChatNotification(viewerSays("m-1", "!card")));
  ASSERT_TRUE(
      child->WaitForOutput("Twitch did not send the bot's message: "
                           "Your message is too fast "
                           "(channel_settings)."));
  ShutDown();
  // A card is told only after its message went out, so a refused one leaves no such line.
  EXPECT_EQ(Count(child->out(), "Card for "), 0);
}

TEST_F(EventSubExecutable, SendsACardAgainOnceARateLimitIsOver) {
  // The first send gets the 429 with a reset time one second ahead. Only one answer is scripted,
  // so the second send gets the fake's usual one.
  api.Script(kMessages, {testing::ApiAnswer{
                            429,
                            R"({"status":429,"message":"Too Many Requests"})",
                            {{"Ratelimit-Reset", testing::ResetIn(1s)}}}});
  StartLive();
  events.Send(0, ChatNotification(viewerSays("m-1", "!card")));
  ASSERT_TRUE(api.WaitForRequests(kMessages, 2));
  // Equal bodies show that the same card was sent again, not a new one dealt for the second try.
  EXPECT_EQ(MessageBody(0), MessageBody(1));
  ASSERT_TRUE(child->WaitForOutput("Card for viewer: "));
  ShutDown();
  EXPECT_EQ(Count(child->out(), "Card for "), 1);
  // The rate limit concerns the API's sends alone: the chat's socket must stay open through the
  // wait.
  EXPECT_EQ(events.Connections(), 1u);
}

TEST_F(EventSubExecutable, AModeratorPausesTheCardsAndTheChatHearsOfIt) {
  StartLive();
  ChatFields mod = viewerSays("m-1", "!cardpause", "mo");
  // The badge is what lets this speaker pause the cards; the login "mo" has no other standing in
  // the channel.
  mod.badges = {"moderator"};
  events.Send(0, ChatNotification(mod));
  ASSERT_TRUE(api.WaitForRequests(kMessages, 1));
  EXPECT_EQ(MessageBody(0)["message"], "Cards paused.");
  events.Send(0, ChatNotification(viewerSays("m-2", "!card")));
  // A request during the pause is told on the console only. The chat gets no answer, which the
  // count at the end confirms.
  ASSERT_TRUE(child->WaitForOutput("Cards paused: viewer asked."));
  // A moderator's !tbdown does nothing; the owner's does.
  ChatFields stop = viewerSays("m-3", "!tbdown", "mo");
  stop.badges = {"moderator"};
  events.Send(0, ChatNotification(stop));
  ShutDown();
  // The one message is "Cards paused."; neither the viewer's request nor the moderator's !tbdown
  // added another.
  EXPECT_EQ(api.RequestsTo(kMessages).size(), 1u);
}

TEST_F(EventSubExecutable, RefreshesARefusedTokenMidSessionAndKeepsTheSocket) {
  // Replaces the common login file before the start, at the same path, with one that also has what
  // a refresh needs.
  file = scratch.Write("oauth.json",
                       json{{"password", "oauth:" + std::string(kToken)},
                            {"client_id", "client9"},
                            {"refresh_token", "ref-Es4old-secret"}}
                           .dump());
  // The order played out is: a send with the old token, a 401, a grant from the identity service,
  // and the same send with the new token.
  identity.Script("/oauth2/token", {testing::TokenGrant("acc-Es4new-secret",
                                                        "ref-Es4new-secret")});
  api.Script(kMessages, {testing::ApiError(401, "Invalid OAuth token")});
  StartLive();
  events.Send(0, ChatNotification(viewerSays("m-1", "!card")));
  ASSERT_TRUE(api.WaitForRequests(kMessages, 2));
  const auto sent = api.RequestsTo(kMessages);
  EXPECT_EQ(sent[0].headers.at("authorization"),
            "Bearer " + std::string(kToken));
  EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer acc-Es4new-secret");
  EXPECT_EQ(sent[1].headers.at("client-id"), "client9");
  ASSERT_TRUE(child->WaitForOutput("Card for viewer: "));
  ShutDown();
  // Only the API's token was renewed, so the chat goes on over its first socket.
  EXPECT_EQ(events.Connections(), 1u);
  // The new refresh token must be in the file, or the next start would still have only the old
  // one.
  EXPECT_NE(contentOf(file).find("ref-Es4new-secret"), std::string::npos);
  const std::string out = child->out() + child->err();
  // The check after each test knows only the common token, so the three secrets of this test are
  // searched for here.
  for (const std::string_view secret :
       {"ref-Es4old-secret", "acc-Es4new-secret", "ref-Es4new-secret"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(EventSubExecutable, TheDockDealsThroughTheApiOnceTheChatIsLive) {
  std::string port;
  // The call writes the port it got into the argument, and that port then goes into the bot's
  // settings.
  ASSERT_TRUE(practice::ListenOnLoopback(port));  // free a moment ago
  StartLive({"CHORUSDECK_OVERLAY=" + port,
             "XDG_STATE_HOME=" + scratch.path() + "/state"});
  const std::string line = "] Dock: http://127.0.0.1:" + port + "/dock#";
  ASSERT_TRUE(child->WaitForOutput(line));
  const std::string& out = child->out();
  const size_t at = out.find(line) + line.size();
  // The token is what stands between the # and the end of the line: "/dock#abc" and a newline give
  // "abc".
  const std::string token = out.substr(at, out.find('\n', at) - at);
  testing::HttpPeer states(port);
  ASSERT_TRUE(
      states.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                  "\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  // The dock is up before the chat is, so the deal has to wait until the state says connected.
  ASSERT_TRUE(states.WaitFor("\"connected\":true")) << states.received();
  httplib::Client client("127.0.0.1", std::stoi(port));
  client.set_read_timeout(5s);
  const auto dealt =
      client.Post("/api/deal", {{"Authorization", "Bearer " + token}},
                  R"({"viewer": "caller"})", "application/json");
  ASSERT_TRUE(dealt);
  EXPECT_EQ(dealt->status, 200) << dealt->body;
  ASSERT_TRUE(api.WaitForRequests(kMessages, 1));
  // A deal from the dock has no chat message to reply to. The viewer is therefore named in the
  // text, and the body has no parent message id.
  EXPECT_TRUE(MessageBody(0)["message"].get<std::string>().starts_with(
      "@caller Your prompt is : "));
  EXPECT_FALSE(MessageBody(0).contains("reply_parent_message_id"));
  ShutDown();
}

// What ends the start, or the run, for want of a login that can chat.
TEST_F(EventSubExecutable, ALoginWithoutTheEventSubScopesStopsTheStart) {
  // Reading and writing over EventSub need scopes of their own; these two are the ones for the
  // older chat connection.
  scopes = R"(["chat:edit","chat:read"])";
  // Start and not StartLive, since no subscription is ever made here and waiting for one would
  // fail.
  Start();
  EXPECT_EQ(child->Wait(), 1);
  const std::string out = child->out();
  EXPECT_NE(out.find("The login lacks the scope user:read:chat and "
                     "user:write:chat, which chat over EventSub needs. Run "
                     "chorusdeck-login"),
            std::string::npos)
      << out;
  // The scopes are checked before any socket is opened, so the fake EventSub server never hears
  // from the bot.
  EXPECT_EQ(events.Connections(), 0u);
}

TEST_F(EventSubExecutable, ARevokedSubscriptionEndsTheRunWithTheLoginHint) {
  StartLive();
  // Unlike a dropped connection, a withdrawn authorization cannot be mended by connecting again,
  // so the bot has to end with 1 and point to the login.
  events.Send(0, testing::RevocationMessage("authorization_revoked"));
  EXPECT_EQ(child->Wait(), 1);
  const std::string out = child->out();
  EXPECT_NE(out.find("Run chorusdeck-login"), std::string::npos) << out;
  EXPECT_EQ(events.Connections(), 1u);  // no loop
}

TEST_F(EventSubExecutable, AStopSignalEndsTheRun) {
  StartLive();
  ASSERT_TRUE(child->Signal(SIGTERM));
  // A requested stop is a normal end and gives 0, just as the owner's !tbdown does.
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_NE(child->out().find("Stop requested (SIGTERM)."), std::string::npos);
  // The server, too, must see its first connection end.
  EXPECT_TRUE(events.WaitForEnd(0));
}

}  // namespace
}  // namespace chorusdeck
