/*
 * Runs RunEventSubSession on its own thread against fake EventSub, API and identity servers, while
 * the test's thread plays the other side. A test finishes the config, calls Start, waits for the
 * subscription request, and then sends messages or breaks the connection. The callback and the
 * thread's end write their results under one mutex and notify, and the Wait helpers block on that
 * for up to ten seconds. Stop signals the wakeup whose descriptor the session watches, then joins
 * the thread.
 */
#include "chat/eventsub/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "chat/eventsub/websocket.h"
#include "fixtures/eventsub_messages.h"
#include "fixtures/fake_api_server.h"
#include "fixtures/fake_eventsub_server.h"
#include "fixtures/fake_identity_service.h"
#include "support/console_capture.h"

namespace chorusdeck {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;
using testing::ChatFields;
using testing::ChatNotification;
using testing::FakeApiServer;
using testing::FakeEventSubServer;

constexpr std::string_view kToken = "s3cr3t-session-token";
const std::string kSubscriptions = "/helix/eventsub/subscriptions";

// The session on a thread of its own against the fakes, with the chat
// messages it delivers gathered; stopped and joined on destruction.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto wake = Wakeup::Open("session test");
    ASSERT_TRUE(wake);
    // The wakeup must be in its final place before stop.fd() is read for the config below.
    stop = std::move(*wake);
    config.base = *ParseWebSocketUrl(events.url());
    config.api = api.client(std::string(kToken));
    // Fixed ids, so most tests need no identity service: 111 is the channel, 222 the bot's
    // account.
    config.resolveIds = [] {
      return Result<ChatIds>(ChatIds{"111", "222", "thebot"});
    };
    // Called on the session's thread, hence the lock. The message is copied into chats, so nothing
    // refers to the session's own object afterwards.
    config.onChat = [this](const EventSubChatMessage& message) {
      const std::lock_guard lock(mutex);
      chats.push_back(message);
      changed.notify_all();
      return true;
    };
    // The session gets a pointer, not a copy, so a test can fill sentIds up to the moment it calls
    // Start.
    config.sentIds = &sentIds;
    config.stopFd = stop.fd();
  }

  void TearDown() override {
    // Must come before the check: once the thread is joined nothing more is printed, and no thread
    // is left using the members about to be destroyed.
    Stop();
    EXPECT_EQ(console.Text().find(kToken), std::string::npos);
  }

  void Start() {
    thread = std::thread([this] {
      // Runs without the mutex. Holding it here would deadlock, because onChat takes the same
      // mutex while the session is running.
      const SessionEnd result = RunEventSubSession(config);
      const std::lock_guard lock(mutex);
      end = result;
      changed.notify_all();
    });
  }

  void Stop() {
    stop.Signal();
    // The joinable check lets Stop run when Start was never called or the thread was already
    // joined.
    if (thread.joinable()) thread.join();
  }

  // Waits until `count` chat messages were delivered.
  bool WaitForChats(size_t count) {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so messages delivered earlier count. It accepts
    // more than `count`, which is why tests compare the exact list of ids afterwards.
    return changed.wait_for(lock, 10s, [&] { return chats.size() >= count; });
  }

  // Gives nullopt if the session is still running after ten seconds, so a comparison with the
  // expected end fails instead of hanging.
  std::optional<SessionEnd> WaitForEnd() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return end.has_value(); });
    return end;
  }

  // Copies the ids out under the lock, since the session may still be adding messages.
  std::vector<std::string> ChatIdsSeen() {
    const std::lock_guard lock(mutex);
    std::vector<std::string> ids;
    for (const auto& chat : chats) ids.push_back(chat.id);
    return ids;
  }

  // The index counts subscription requests from 0. A request that was not made gives an empty
  // string, so the caller's comparison fails without reading out of range.
  std::string SessionIdOf(size_t subscription) {
    const auto requests = api.RequestsTo(kSubscriptions);
    if (subscription >= requests.size()) return "";
    return json::parse(requests[subscription].body)["transport"]["session_id"];
  }

  testing::ConsoleCapture console;
  FakeEventSubServer events;
  FakeApiServer api;
  RecentIds sentIds;
  Wakeup stop;
  SessionConfig config;
  // Has to be joined before destruction, as a std::thread that is still joinable ends the whole
  // program; TearDown sees to that.
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  // This and `end` are written by the session's thread and are read or written under the mutex.
  std::vector<EventSubChatMessage> chats;
  std::optional<SessionEnd> end;
};

TEST_F(SessionTest, SubscribesWithinTenSecondsOfTheWelcome) {
  Start();
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 1));
  const auto request = api.RequestsTo(kSubscriptions)[0];
  EXPECT_EQ(request.headers.at("authorization"),
            "Bearer " + std::string(kToken));
  EXPECT_EQ(request.headers.at("client-id"), "test-client");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  // Compared as parsed JSON, so the order of keys and the spacing do not matter. The session id
  // must be the one from the fake server's welcome.
  EXPECT_EQ(json::parse(request.body),
            json::parse(R"({"type":"channel.chat.message","version":"1",
              "condition":{"broadcaster_user_id":"111","user_id":"222"},
              "transport":{"method":"websocket","session_id":"session-1"}})"));
  EXPECT_LT(steady_clock::now() - events.Client(0).welcomedAt, 10s);
}

TEST_F(SessionTest, ResolvesTheIdsByValidationThenUsers) {
  // Its ids, 333 and 444, differ from the fixture's 222 and 111, so a subscription made with the
  // fixed ids would fail the test.
  testing::FakeIdentityService identity(/*tls=*/false);
  identity.Script("/oauth2/validate",
                  {{200, R"({"client_id":"test-client","login":"thebot",
                    "user_id":"333","scopes":["user:read:chat"],
                    "expires_in":5000})"}});
  api.Script("/helix/users", {{200, R"({"data":[{"id":"444"}]})", {}}});
  const AuthServer server = identity.server();
  const ApiClient client = config.api;
  config.resolveIds = [&] {
    return ResolveChatIds(server, client, "streamer");
  };
  Start();
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 1));
  // Validation takes the token with the "OAuth" prefix, whereas the API calls use "Bearer".
  EXPECT_EQ(identity.Requests().at(0).authorization,
            "OAuth " + std::string(kToken));
  EXPECT_EQ(api.RequestsTo("/helix/users").at(0).query, "login=streamer");
  const json condition =
      json::parse(api.RequestsTo(kSubscriptions)[0].body)["condition"];
  EXPECT_EQ(condition, json::parse(R"({"broadcaster_user_id":"444",
                                       "user_id":"333"})"));
}

TEST_F(SessionTest, DeliversEachChatMessageOnce) {
  Start();
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 1));
  ChatFields first;
  first.metadataId = "meta-1";
  first.messageId = "msg-1";
  ChatFields resent = first;  // the same delivery again
  ChatFields again = first;   // the same chat message under another id
  again.metadataId = "meta-2";
  ChatFields second;
  second.metadataId = "meta-3";
  second.messageId = "msg-2";
  // The new message goes last. Had a repeat got through, the first two chats would be msg-1 twice
  // and the comparison below would fail.
  for (const ChatFields& fields : {first, resent, again, second}) {
    events.Send(0, ChatNotification(fields));
  }
  ASSERT_TRUE(WaitForChats(2));
  EXPECT_EQ(ChatIdsSeen(), (std::vector<std::string>{"msg-1", "msg-2"}));
}

TEST_F(SessionTest, LeavesOutTheBotsOwnMessages) {
  (void)Remember(sentIds, "own-1", steady_clock::now());
  // own-1 is remembered before the thread starts, so the list is not changed while the session may
  // be reading it.
  Start();
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 1));
  ChatFields ownId;  // an id a send returned
  ownId.metadataId = "m1";
  ownId.messageId = "own-1";
  ChatFields ownUser;  // the bot's account, not the channel's owner
  ownUser.metadataId = "m2";
  ownUser.messageId = "x-2";
  ownUser.userId = "222";
  ChatFields viewer;
  viewer.metadataId = "m3";
  viewer.messageId = "x-3";
  // The viewer's message goes last, so its arrival shows that the two before it were already
  // handled and left out.
  for (const ChatFields& fields : {ownId, ownUser, viewer}) {
    events.Send(0, ChatNotification(fields));
  }
  ASSERT_TRUE(WaitForChats(1));
  EXPECT_EQ(ChatIdsSeen(), std::vector<std::string>{"x-3"});
}

TEST(IsOwnMessage, KeepsTheOwnersTypingWhenTheBotIsTheOwner) {
  RecentIds sent;
  (void)Remember(sent, "own-1", steady_clock::now());
  EventSubChatMessage message;
  message.id = "typed-1";
  message.userId = "111";
  message.room = "111";
  // The bot runs on the channel owner's account: what the owner types is
  // chat, but what the bot sent is not.
  EXPECT_FALSE(IsOwnMessage(message, sent, {"111", "111", "streamer"}));
  // The same account, but now the id is one a send returned, and that alone makes the message the
  // bot's own.
  message.id = "own-1";
  EXPECT_TRUE(IsOwnMessage(message, sent, {"111", "111", "streamer"}));
  // A separate bot account: everything from it is its own.
  message.id = "typed-2";
  // The id typed-2 was never remembered; the sender's being the bot and not the channel's owner is
  // enough.
  message.userId = "222";
  EXPECT_TRUE(IsOwnMessage(message, sent, {"111", "222", "thebot"}));
}

TEST_F(SessionTest, DropsASilentSocketAndSubscribesOnANewOne) {
  // The welcome announces a one-second keepalive timeout and the server then stays silent, so the
  // session itself must give up the socket.
  events.Script({.keepalive = 1});
  Start();
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 1));
  ASSERT_TRUE(events.WaitForEnd(0));
  const auto first = events.Client(0);
  const auto silence = first.endedAt - first.welcomedAt;
  EXPECT_GE(silence, 1s);
  EXPECT_LT(silence, 2s + 900ms);  // the timeout and at most 1 s more
  // The subscription belonged to the old session, so the new socket needs one of its own, made
  // with the new session's id.
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 2));
  EXPECT_EQ(SessionIdOf(1), "session-2");
  EXPECT_LT(events.Client(1).welcomedAt - first.endedAt, 5s);
  EXPECT_NE(testing::WithoutColour(console.Text())
                .find("The EventSub connection was silent for"),
            std::string::npos);
}

TEST_F(SessionTest, KeepalivesKeepTheSocket) {
  events.Script({.keepalive = 1});
  Start();
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 1));
  // A keepalive every half second for three seconds, then a chat message
  // that the same socket delivers.
  for (int i = 0; i < 6; ++i) {
    events.Send(0, testing::KeepaliveMessage());
    // Doubles as the pause between keepalives: it waits the half second and fails if the socket
    // ends. Six rounds make 3 s, beyond the 2.9 s within which a silent socket is dropped.
    EXPECT_FALSE(events.WaitForEnd(0, 500ms));
  }
  events.Send(0, ChatNotification({}));
  ASSERT_TRUE(WaitForChats(1));
  EXPECT_EQ(events.Connections(), 1u);
}

TEST_F(SessionTest, FollowsAReconnectWithoutSubscribingAgain) {
  Start();
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 1));
  // Set before the reconnect message, as the session may connect at once. Without an automatic
  // welcome the test decides how long both sockets stay open.
  events.Script({.welcome = false});
  events.Send(0, testing::ReconnectMessage("session-1", events.url("/moved")));
  ASSERT_TRUE(events.WaitForConnections(2));
  EXPECT_EQ(events.Client(1).target, "/moved");
  // Until the new welcome the old socket goes on delivering.
  ChatFields onOld;
  onOld.metadataId = "m-old";
  onOld.messageId = "on-old";
  events.Send(0, ChatNotification(onOld));
  ASSERT_TRUE(WaitForChats(1));
  EXPECT_FALSE(events.Client(0).ended);
  // The new welcome's session id may differ: the subscription moved anyway.
  events.Send(1, testing::WelcomeMessage("other-session"));
  // The old socket may be closed once the new one has been welcomed, not earlier; otherwise
  // messages sent in between would be lost.
  ASSERT_TRUE(events.WaitForEnd(0, 5s));
  EXPECT_EQ(events.Client(0).closeCode, kCloseNormal);
  ChatFields onNew;
  onNew.metadataId = "m-new";
  onNew.messageId = "on-new";
  events.Send(1, ChatNotification(onNew));
  ASSERT_TRUE(WaitForChats(2));
  EXPECT_EQ(ChatIdsSeen(), (std::vector<std::string>{"on-old", "on-new"}));
  EXPECT_EQ(api.RequestsTo(kSubscriptions).size(), 1u);
  // The server sent chat on both sockets, so these count what the session sent. It must send no
  // data frames, since Twitch disconnects clients that do.
  EXPECT_EQ(events.Client(0).dataFrames + events.Client(1).dataFrames, 0);
}

TEST_F(SessionTest, ReconnectsFreshAfterACloseOrADrop) {
  Start();
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 1));
  struct Case {
    std::string name;
    std::function<void(size_t)> end;
  };
  const Case cases[] = {
      {"4005", [&](size_t i) { events.Close(i, 4005); }},
      {"4006", [&](size_t i) { events.Close(i, 4006); }},
      {"dropped TCP", [&](size_t i) { events.Drop(i); }},
      {"over 1 MiB",
       [&](size_t i) {
         // One byte past the limit, the smallest message that must be refused.
         events.Send(i, std::string(kMaxEventSubMessageBytes + 1, ' '));
       }},
  };
  // Index of the live connection. Ending connection 0 makes it 1: the test then expects two
  // subscription requests in all, session-2 on the new one, and one chat delivered so far.
  size_t connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.end(connection);
    ++connection;
    ASSERT_TRUE(api.WaitForRequests(kSubscriptions, connection + 1));
    EXPECT_EQ(SessionIdOf(connection),
              "session-" + std::to_string(connection + 1));
    // The fresh socket delivers.
    ChatFields fields;
    // Ids differ from case to case, or the session would drop the later messages as repeats.
    fields.metadataId = "meta-" + c.name;
    fields.messageId = "msg-" + c.name;
    events.Send(connection, ChatNotification(fields));
    ASSERT_TRUE(WaitForChats(connection));
  }
  const std::string text = testing::WithoutColour(console.Text());
  EXPECT_NE(text.find("closed the connection (code 4005); reconnecting."),
            std::string::npos);
  EXPECT_NE(text.find("sent a message over 1 MiB; reconnecting."),
            std::string::npos);
}

TEST_F(SessionTest, StopsOnARevocationWithTheLoginHint) {
  Start();
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 1));
  events.Send(0, testing::RevocationMessage("authorization_revoked"));
  EXPECT_EQ(WaitForEnd(), SessionEnd::kRevoked);
  ASSERT_TRUE(events.WaitForEnd(0));
  // A revocation ends the session for good: still one connection, where a plain close would have
  // led to a second.
  EXPECT_EQ(events.Connections(), 1u);
  const std::string text = testing::WithoutColour(console.Text());
  EXPECT_NE(text.find("revoked the bot's chat subscription "
                      "(authorization_revoked)"),
            std::string::npos);
  EXPECT_EQ(testing::Count(text, "Run chorusdeck-login"), 1);
}

TEST_F(SessionTest, RefreshesOnceOnARefusedTokenAndStopsOnAForbiddenOne) {
  // Just the first subscription is refused, so the retry with the fresh token succeeds on the same
  // connection.
  api.Script(kSubscriptions, {testing::ApiError(401, "Invalid OAuth token")});
  int refreshes = 0;
  config.refreshToken = [&] {
    ++refreshes;
    return std::optional<std::string>("fresh-token");
  };
  Start();
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 2));
  EXPECT_EQ(api.RequestsTo(kSubscriptions)[1].headers.at("authorization"),
            "Bearer fresh-token");
  EXPECT_EQ(refreshes, 1);
  // A 403 on the next session's subscription ends it, with the hint.
  api.Script(kSubscriptions, {testing::ApiError(403, "missing scope")});
  // The close makes the session connect afresh and subscribe again, and that request meets the 403
  // scripted above. The script has to be in place before the close.
  events.Close(0, 4006);
  EXPECT_EQ(WaitForEnd(), SessionEnd::kRefused);
  EXPECT_NE(testing::WithoutColour(console.Text())
                .find("refused the bot's chat subscription (HTTP 403)"),
            std::string::npos);
}

TEST_F(SessionTest, EndsAtOnceOnAStop) {
  Start();
  ASSERT_TRUE(api.WaitForRequests(kSubscriptions, 1));
  stop.Signal();
  EXPECT_EQ(WaitForEnd(), SessionEnd::kStopped);
  ASSERT_TRUE(events.WaitForEnd(0));
  // A stop still closes the socket properly, with the normal code, instead of just dropping it.
  EXPECT_EQ(events.Client(0).closeCode, kCloseNormal);
}

}  // namespace
}  // namespace chorusdeck
