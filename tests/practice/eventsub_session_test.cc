// The practice chat's stand-in for EventSub and the API, served on
// loopback and spoken to by the bot's own clients: the identity check, the
// channel's id, the WebSocket's welcome, the subscription, the typed lines
// as notifications and the bot's messages as chat lines.
#include "practice/eventsub_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "api/api.h"
#include "api/rewards.h"
#include "auth/identity.h"
#include "chat/eventsub/message.h"
#include "chat/eventsub/settings.h"
#include "chat/eventsub/websocket.h"
#include "os/os.h"
#include "practice/loopback.h"
#include "practice/practice.h"
#include "support/console_capture.h"

namespace chorusdeck::practice {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ConsoleCapture;
using testing::Count;
using testing::WithoutColour;

// Runs RunEventSubSession on a background thread and plays the bot against it with the bot's real
// HTTP and WebSocket clients. A test follows the order the session needs: open a socket, read the
// welcome for its session id, subscribe with that id, then type lines and read what arrives. Pipes
// take the place of the bot's console and the keyboard, and closing the console's pipe ends the
// session. Console text is checked after Stop has joined the thread, when everything has been
// printed. Each test makes its ConsoleCapture before the StandIn, so the capture outlives the
// thread.
const PracticeAccount kAccount = {"practice-secret", "practice-client",
                                  "chorusdeck", "Chorusdeck", "123"};
// The channel owner's, for the channel-point reward.
const PracticeAccount kOwner = {"owner-secret", "practice-client",
                                "lanternhall", "lanternhall",
                                PracticeUserId("lanternhall")};

// The stand-in on a thread of its own, fed through pipes as the practice
// chat feeds it: the bot's console output (whose end ends it) and the typed
// input.
class StandIn {
 public:
  // Any failed step returns before the thread is started, which running() then reports; a test
  // must therefore assert running() before it uses the object.
  explicit StandIn(EventSubLimits limits = {},
                   std::optional<PracticeAccount> owner = std::nullopt) {
    // Fills port_, from which http() and ws() build their addresses.
    auto listener = ListenOnLoopback(port_);
    int output[2];
    int input[2];
    if (!listener || pipe(output) != 0 || pipe(input) != 0) return;
    listener_ = std::move(*listener);
    // Index 1 of a pipe is its write end. This side keeps both write ends, and the session reads
    // from the two ends at index 0.
    outputWrite_ = Fd(output[1]);
    inputWrite_ = Fd(input[1]);
    auto out = PolledReader::Start(Fd(output[0]));
    auto in = PolledReader::Start(Fd(input[0]));
    if (!out || !in) return;
    output_ = std::make_unique<PolledReader>(std::move(*out));
    input_ = std::make_unique<PolledReader>(std::move(*in));
    // Started last, since the thread reaches the listener and the readers through this object and
    // they must be in place. The limits and the owner are captured by copy because the parameters
    // are gone once the constructor returns.
    thread_ = std::thread([this, limits, owner] {
      ok_ = RunEventSubSession(listener_, {*output_, *input_, nullptr, {}},
                               kAccount, limits, owner);
    });
  }
  // Covers a test that an ASSERT leaves early: destroying a thread that is still joinable would
  // terminate the whole program. The members the thread uses are still alive while Stop joins it.
  ~StandIn() { Stop(); }

  // Tells whether the thread was started and not yet joined. It stays true if the session has
  // already returned by itself, until Stop is called.
  bool running() const { return thread_.joinable(); }
  std::string http() const { return "http://127.0.0.1:" + port_; }
  std::string ws() const { return "ws://127.0.0.1:" + port_ + "/ws"; }

  void Type(const std::string& line) {
    const std::string bytes = line + "\n";
    // A failed ASSERT returns from Type alone: the test is marked as failed, but the caller goes
    // on.
    ASSERT_EQ(write(inputWrite_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // Ends the bot's output, and so the session; true when it ran well.
  bool Stop() {
    (void)outputWrite_.Close();
    // The close has to come first, as the end of the output is what lets the thread return. After
    // the join ok_ can be read without a lock. A second call, such as the destructor's, finds no
    // thread to join and gives the same result.
    if (thread_.joinable()) thread_.join();
    return ok_;
  }

  // Another token makes the caller a stranger or the channel's owner; the client id can stay,
  // because both accounts use the same one.
  ApiClient api(const std::string& token = kAccount.token) const {
    ApiClient client;
    client.server.base = http();
    client.server.tls = false;
    client.server.connectTimeout = 2s;
    client.server.totalTimeout = 5s;
    client.clientId = kAccount.clientId;
    client.token = token;
    return client;
  }
  // Has the same base address as api(), since one port serves the identity check, the API and the
  // WebSocket.
  AuthServer identity() const {
    AuthServer server;
    server.base = http();
    server.tls = false;
    server.connectTimeout = 2s;
    server.totalTimeout = 5s;
    return server;
  }

 private:
  std::string port_;
  Socket listener_;
  // The session sees the end of the bot's output only when its last write end closes, so a copy of
  // this descriptor kept elsewhere would make Stop wait for ever.
  Fd outputWrite_;
  Fd inputWrite_;
  std::unique_ptr<PolledReader> output_;
  std::unique_ptr<PolledReader> input_;
  std::thread thread_;
  // Written by the thread and read after the join. It stays false when the constructor gave up, so
  // Stop reports that as a failure too.
  bool ok_ = false;
};

// Returns null on failure, so each caller asserts the pointer before using it. The welcome is left
// unread, for next or welcomed to take.
std::unique_ptr<WebSocket> open(const StandIn& standIn) {
  const auto url = ParseWebSocketUrl(standIn.ws());
  if (!url) return nullptr;
  auto ws = OpenWebSocket(*url, 5s, -1);
  if (!ws) {
    ADD_FAILURE() << ws.error().message;
    return nullptr;
  }
  return std::move(*ws);
}

// The next message on `ws`, decoded; none when the socket ends or nothing
// comes within 5 s.
std::optional<EventSubMessage> next(WebSocket& ws) {
  // Fixed once for the whole call, so that partial data that keeps arriving cannot stretch the
  // wait.
  const auto deadline = Clock::now() + 5s;
  // One read may bring several messages. Those left over from an earlier call are handed out
  // before the socket is touched again.
  while (ws.messages.empty()) {
    // Messages that came together with the end of the socket still count; none is returned only
    // when the queue is empty as well.
    if (!PumpWebSocket(ws) && ws.messages.empty()) return std::nullopt;
    // Waiting now could time out, although the message has already been read off the socket.
    if (!ws.messages.empty()) break;
    if (WaitReady(ws.conn.socket.get(), kReadable, -1, deadline) !=
        Waited::kReady) {
      return std::nullopt;
    }
  }
  const std::string text = std::move(ws.messages.front());
  ws.messages.pop_front();
  auto decoded = DecodeEventSubMessage(text);
  // A message the decoder refuses fails the test here, and the caller gets the same empty result
  // as for a timeout.
  EXPECT_TRUE(decoded) << decoded.error().message;
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Until the stand-in has closed `ws`: true when it did within 5 s.
bool closed(WebSocket& ws) {
  const auto deadline = Clock::now() + 5s;
  // Messages that arrive meanwhile do not count as a close; the loop goes on until the pump
  // reports the end or the deadline passes.
  while (PumpWebSocket(ws)) {
    if (WaitReady(ws.conn.socket.get(), kReadable, -1, deadline) !=
        Waited::kReady) {
      return false;
    }
  }
  return true;
}

TEST(EventSubStandIn, ServesTheBotsClientsFromValidationToReplies) {
  ConsoleCapture console;
  StandIn standIn;
  ASSERT_TRUE(standIn.running());

  const auto validation = ValidateToken(standIn.identity(), kAccount.token);
  ASSERT_TRUE(validation) << validation.error().message;
  EXPECT_TRUE(validation->valid);
  EXPECT_EQ(validation->login, "chorusdeck");
  EXPECT_EQ(validation->userId, "123");
  for (const std::string_view scope : kEventSubScopes) {
    EXPECT_NE(std::ranges::find(validation->scopes, scope),
              validation->scopes.end())
        << scope;
  }
  const auto refused = ValidateToken(standIn.identity(), "another-token");
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_FALSE(refused->valid);

  const ApiClient api = standIn.api();
  const auto channelId = GetUserId(api, "lanternhall");
  ASSERT_TRUE(channelId) << channelId.error().message;
  EXPECT_EQ(*channelId, PracticeUserId("lanternhall"));
  EXPECT_FALSE(GetUserId(standIn.api("another-token"), "lanternhall"));

  auto ws = open(standIn);
  ASSERT_TRUE(ws);
  const auto welcome = next(*ws);
  ASSERT_TRUE(welcome);
  ASSERT_EQ(welcome->kind, MessageKind::kWelcome);
  EXPECT_EQ(welcome->keepalive, 10s);

  // Only the account's token subscribes, once a session.
  const auto stranger = CreateChatSubscription(
      standIn.api("another-token"), welcome->sessionId, *channelId, "123");
  ASSERT_TRUE(stranger) << stranger.error().message;
  EXPECT_EQ(*stranger, SubscribeOutcome::kUnauthorized);
  // Uses the right token, so only the session id is wrong. That comes back as an error, while the
  // wrong token above was an ordinary outcome.
  EXPECT_FALSE(
      CreateChatSubscription(api, "no-such-session", *channelId, "123"));
  const auto created =
      CreateChatSubscription(api, welcome->sessionId, *channelId, "123");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, SubscribeOutcome::kCreated);
  // Subscribing twice to the same thing is reported as kExists and not as an error; the console
  // check at the end makes sure it was announced once.
  const auto again =
      CreateChatSubscription(api, welcome->sessionId, *channelId, "123");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, SubscribeOutcome::kExists);

  standIn.Type("/as Alice !card please");
  // Reading each answer before typing the next line ties every message to the line that caused it.
  const auto typed = next(*ws);
  ASSERT_TRUE(typed);
  ASSERT_EQ(typed->kind, MessageKind::kNotification);
  ASSERT_TRUE(typed->chat);
  EXPECT_EQ(typed->chat->login, "alice");
  EXPECT_EQ(typed->chat->displayName, "Alice");
  EXPECT_EQ(typed->chat->text, "!card please");
  EXPECT_EQ(typed->chat->room, *channelId);

  standIn.Type("/ping");
  const auto keepalive = next(*ws);
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->kind, MessageKind::kKeepalive);

  const auto sent = SendChatMessage(api, *channelId, "123",
                                    "Your prompt is : a song", typed->chat->id);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->kind, SendOutcome::kSent);
  EXPECT_FALSE(sent->messageId.empty());

  standIn.Type("/owner !tbdown");
  const auto owner = next(*ws);
  ASSERT_TRUE(owner && owner->chat);
  EXPECT_TRUE(owner->chat->broadcaster);
  EXPECT_TRUE(FromOwner(*owner->chat, "lanternhall", *channelId));

  CloseWebSocket(*ws, kCloseNormal);
  EXPECT_TRUE(standIn.Stop());
  // Colour codes would sit between the column prefix and the text and break the exact matches
  // below.
  const std::string out = WithoutColour(console.Text());
  EXPECT_EQ(Count(out,
                  "chat | (Chorusdeck subscribed to the chat of "
                  "#lanternhall)\n"),
            1)
      << out;
  EXPECT_EQ(Count(out, "chat | <alice> !card please\n"), 1) << out;
  EXPECT_EQ(Count(out, "chat | (keep-alive sent)\n"), 1) << out;
  // Both lines are matched as one string, so the note must stand directly before the reply it
  // belongs to.
  EXPECT_EQ(Count(out,
                  "chat | (replying to alice: !card please)\n"
                  "chat | <Chorusdeck> Your prompt is : a song\n"),
            1)
      << out;
  EXPECT_EQ(Count(out, "chat | <lanternhall> !tbdown\n"), 1) << out;
  EXPECT_EQ(out.find(kAccount.token), std::string::npos);
}

// /drop closes the bot's WebSocket; a new one is welcomed and subscribed to
// afresh, and the chat goes on there.
TEST(EventSubStandIn, DropClosesTheSocketAndANewOneCarriesOn) {
  ConsoleCapture console;
  StandIn standIn;
  ASSERT_TRUE(standIn.running());
  const ApiClient api = standIn.api();
  // Asked for once and used in both rounds: dropping the WebSocket does not change the channel's
  // id.
  const auto channelId = GetUserId(api, "lanternhall");
  ASSERT_TRUE(channelId) << channelId.error().message;
  // Empty at first, so round 0 demands a session id that is not empty and round 1 one that differs
  // from the first.
  std::string previous;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto ws = open(standIn);
    ASSERT_TRUE(ws);
    const auto welcome = next(*ws);
    ASSERT_TRUE(welcome && welcome->kind == MessageKind::kWelcome);
    EXPECT_NE(welcome->sessionId, previous);
    previous = welcome->sessionId;
    const auto created =
        CreateChatSubscription(api, welcome->sessionId, *channelId, "123");
    ASSERT_TRUE(created && *created == SubscribeOutcome::kCreated);
    // The round's number is in the text, so a line left over from the first socket could not pass
    // for the second's.
    standIn.Type("hello " + std::to_string(round));
    const auto typed = next(*ws);
    ASSERT_TRUE(typed && typed->chat);
    EXPECT_EQ(typed->chat->text, "hello " + std::to_string(round));
    standIn.Type("/drop");
    EXPECT_TRUE(closed(*ws));
  }
  EXPECT_TRUE(standIn.Stop());
  EXPECT_EQ(Count(console.Text(), "(EventSub connection dropped"), 2);
}

// As the service does: a WebSocket nobody subscribes to is closed with
// 4003, so that no other local program holds it open; the API goes on
// serving meanwhile.
TEST(EventSubStandIn, ClosesASocketNobodySubscribesTo) {
  ConsoleCapture console;
  EventSubLimits limits;
  // Far below the 5 s that closed() waits, so the close is due well before the test gives up.
  limits.subscribeLimit = 200ms;
  StandIn standIn(limits);
  ASSERT_TRUE(standIn.running());
  auto ws = open(standIn);
  ASSERT_TRUE(ws);
  const auto welcome = next(*ws);
  ASSERT_TRUE(welcome && welcome->kind == MessageKind::kWelcome);
  EXPECT_TRUE(closed(*ws));
  // Compared as an optional, so a socket that ended with no close code received fails as well.
  EXPECT_EQ(ws->closeReceived, std::optional<std::uint16_t>(4003));
  EXPECT_TRUE(GetUserId(standIn.api(), "lanternhall"));
  EXPECT_TRUE(standIn.Stop());
}

// The welcome's session id of a new socket; empty on a failure.
std::string welcomed(WebSocket& ws) {
  const auto welcome = next(ws);
  // A failure and a first message of another kind both become the empty string, which leaves
  // callers one thing to check.
  return welcome && welcome->kind == MessageKind::kWelcome ? welcome->sessionId
                                                           : "";
}

// The reward as the bot's own clients meet it: made and found with the
// owner's token, its redemptions on a socket of their own (one socket
// carries one user's subscriptions), /redeem there and nowhere else, and
// each redemption settled once.
TEST(EventSubStandIn, CarriesTheRewardOnTheOwnersSocket) {
  ConsoleCapture console;
  StandIn standIn({}, kOwner);
  ASSERT_TRUE(standIn.running());
  const ApiClient bot = standIn.api();
  const ApiClient owner = standIn.api(kOwner.token);
  const auto validation = ValidateToken(standIn.identity(), kOwner.token);
  ASSERT_TRUE(validation && validation->valid);
  EXPECT_EQ(validation->login, "lanternhall");
  EXPECT_EQ(validation->userId, kOwner.userId);
  // Here the list must match exactly: the owner's token carries the redemption scope and nothing
  // more.
  EXPECT_EQ(validation->scopes,
            std::vector<std::string>{std::string(kRedemptionScopes)});
  const auto channelId = GetUserId(owner, "lanternhall");
  ASSERT_TRUE(channelId) << channelId.error().message;
  EXPECT_EQ(*channelId, kOwner.userId);

  NewReward wanted;
  wanted.title = "Redeem a card";
  wanted.cost = 500;
  wanted.prompt = "The bot deals you a card.";
  const auto made = CreateReward(owner, *channelId, wanted);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_EQ(made->kind, RewardOutcome::kDone);
  ASSERT_TRUE(made->reward);
  const std::string rewardId = made->reward->id;
  // The same title a second time is an outcome, not an error, and makes no second reward; the
  // console must show the creation once.
  const auto again = CreateReward(owner, *channelId, wanted);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->kind, RewardOutcome::kTitleTakenByOwn);
  const auto found = FindManageableReward(owner, *channelId, rewardId);
  ASSERT_TRUE(found && found->reward) << found.error().message;
  EXPECT_EQ(found->reward->title, "Redeem a card");

  auto chat = open(standIn);
  ASSERT_TRUE(chat);
  const std::string chatSession = welcomed(*chat);
  ASSERT_FALSE(chatSession.empty());
  ASSERT_EQ(CreateChatSubscription(bot, chatSession, *channelId, "123"),
            SubscribeOutcome::kCreated);
  // The owner's subscription on the bot's socket is refused.
  EXPECT_FALSE(
      CreateRedemptionSubscription(owner, chatSession, *channelId, rewardId));

  // A /redeem before the redemptions' socket waits for it, and what is
  // typed after it waits with it.
  standIn.Type("/redeem Carol");
  standIn.Type("hello");
  auto redemptions = open(standIn);
  ASSERT_TRUE(redemptions);
  const std::string session = welcomed(*redemptions);
  ASSERT_FALSE(session.empty());
  // The bot's token is known but is not the owner's, hence forbidden and not unauthorized. The
  // refusal must not bind the socket to the bot, as the owner subscribes on this same session
  // next.
  EXPECT_EQ(CreateRedemptionSubscription(bot, session, *channelId, rewardId),
            SubscribeOutcome::kForbidden);
  ASSERT_EQ(CreateRedemptionSubscription(owner, session, *channelId, rewardId),
            SubscribeOutcome::kCreated);
  EXPECT_EQ(CreateRedemptionSubscription(owner, session, *channelId, rewardId),
            SubscribeOutcome::kExists);
  // The typed name Carol becomes the login carol, while the display name keeps its capital.
  const auto carol = next(*redemptions);
  ASSERT_TRUE(carol && carol->redemption);
  EXPECT_EQ(carol->redemption->login, "carol");
  EXPECT_EQ(carol->redemption->displayName, "Carol");
  EXPECT_EQ(carol->redemption->rewardId, rewardId);
  EXPECT_EQ(carol->redemption->broadcasterId, *channelId);
  EXPECT_EQ(carol->redemption->status, "unfulfilled");
  const auto hello = next(*chat);
  ASSERT_TRUE(hello && hello->chat);
  EXPECT_EQ(hello->chat->text, "hello");

  // The chat goes to the chat's socket alone.
  standIn.Type("/redeem alice");
  standIn.Type("/as bob hi");
  // Had the hello above also gone to this socket, it would come out here ahead of alice. In the
  // same way a redemption sent to the chat's socket would come out ahead of bob.
  const auto alice = next(*redemptions);
  ASSERT_TRUE(alice && alice->redemption);
  EXPECT_EQ(alice->redemption->login, "alice");
  // Both redeem the same reward, and a redemption is settled by its id, so equal ids would mix the
  // two up.
  EXPECT_NE(alice->redemption->id, carol->redemption->id);
  const auto bob = next(*chat);
  ASSERT_TRUE(bob && bob->chat);
  EXPECT_EQ(bob->chat->login, "bob");

  const auto settle = [&](const std::string& id, RedemptionStatus status) {
    const auto outcome =
        SetRedemptionStatus(owner, *channelId, rewardId, id, status);
    EXPECT_TRUE(outcome) << outcome.error().message;
    // When the call itself fails there is no outcome to return; kGone is none of those expected
    // below, so the comparison fails too.
    return outcome ? outcome->kind : RewardOutcome::kGone;
  };
  EXPECT_EQ(settle(carol->redemption->id, RedemptionStatus::kFulfilled),
            RewardOutcome::kDone);
  // Carol's redemption was fulfilled just above, so cancelling it now must change nothing.
  // Alice's, still open, can be cancelled.
  EXPECT_EQ(settle(carol->redemption->id, RedemptionStatus::kCanceled),
            RewardOutcome::kNotUnfulfilled);
  EXPECT_EQ(settle(alice->redemption->id, RedemptionStatus::kCanceled),
            RewardOutcome::kDone);
  RewardChange pause;
  pause.paused = true;
  const auto paused = UpdateReward(owner, *channelId, rewardId, pause);
  ASSERT_TRUE(paused && paused->reward) << paused.error().message;
  EXPECT_TRUE(paused->reward->paused);

  CloseWebSocket(*chat, kCloseNormal);
  CloseWebSocket(*redemptions, kCloseNormal);
  EXPECT_TRUE(standIn.Stop());
  const std::string out = WithoutColour(console.Text());
  // Exactly once each, which also covers the refused repeats: the second CreateReward and the late
  // cancelling of carol's redemption must not print a line. The one refund is alice's.
  for (const std::string line : {
           "chat | (the bot made the reward \"Redeem a card\", 500 points)\n",
           "chat | (lanternhall subscribed to the redemptions of \"Redeem a "
           "card\")\n",
           "chat | (Carol redeemed \"Redeem a card\")\n",
           "chat | (alice redeemed \"Redeem a card\")\n",
           "chat | (the redemption was fulfilled)\n",
           "chat | (the redemption was refunded: the points went back)\n",
           "chat | (the reward is paused)\n",
       }) {
    EXPECT_EQ(Count(out, line), 1) << line << out;
  }
  EXPECT_EQ(out.find(kOwner.token), std::string::npos);
}

// A /redeem the bot's redemptions never come for is given up with a note,
// and the chat goes on; without the reward it only says how to have it.
TEST(EventSubStandIn, GivesUpARedeemNoSocketTakes) {
  for (const bool reward : {true, false}) {
    SCOPED_TRACE(reward);
    ConsoleCapture console;
    EventSubLimits limits;
    // Must stay well below the 5 s of next(), because the hello typed after /redeem is held back
    // until this wait is over.
    limits.redeemWait = 200ms;
    // Passing an owner is what gives the session the reward; without one /redeem has nothing to
    // wait for.
    StandIn standIn(limits, reward ? std::optional(kOwner) : std::nullopt);
    ASSERT_TRUE(standIn.running());
    const auto channelId = GetUserId(standIn.api(), "lanternhall");
    ASSERT_TRUE(channelId);
    auto ws = open(standIn);
    ASSERT_TRUE(ws);
    const std::string session = welcomed(*ws);
    ASSERT_EQ(CreateChatSubscription(standIn.api(), session, *channelId, "123"),
              SubscribeOutcome::kCreated);
    standIn.Type("/redeem dan");
    standIn.Type("hello");
    // The first message after subscribing must be the hello; a /redeem passed on as chat would
    // arrive before it.
    const auto hello = next(*ws);
    ASSERT_TRUE(hello && hello->chat);
    EXPECT_EQ(hello->chat->text, "hello");
    CloseWebSocket(*ws, kCloseNormal);
    EXPECT_TRUE(standIn.Stop());
    const std::string out = WithoutColour(console.Text());
    EXPECT_EQ(
        Count(out, reward ? "note | The bot has not subscribed to its "
                            "reward's redemptions (its console says "
                            "why): /redeem dan is not sent.\n"
                          : "note | " + std::string(kRedeemNeedsReward) + "\n"),
        1)
        << out;
    // The note's own words, redemptions and /redeem dan, do not contain this one, so a match could
    // only mean that a redemption was announced.
    EXPECT_EQ(Count(out, "redeemed"), 0) << out;
  }
}

}  // namespace
}  // namespace chorusdeck::practice
