// The real bot executable with the channel-point reward
// (CHORUSDECK_REWARD) over EventSub, the bot's account and the channel
// owner's apart: two logins, two sockets, against the fakes.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "console/console.h"
#include "credentials/credentials.h"
#include "fixtures/eventsub_messages.h"
#include "fixtures/fake_api_server.h"
#include "fixtures/fake_chat_server.h"
#include "fixtures/fake_eventsub_server.h"
#include "fixtures/fake_identity_service.h"
#include "practice/eventsub_json.h"
#include "support/chat_bot.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ApiAnswer;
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
using testing::RedemptionFields;
using testing::RedemptionNotification;
using testing::ScratchDir;

// The two tokens differ so that the fake identity service can tell the logins apart, and TearDown
// searches the bot's output for both.
constexpr std::string_view kBotToken = "rw-Bot-s3cret";
constexpr std::string_view kOwnerToken = "rw-Owner-s3cret";
const std::string kSubscriptions = "/helix/eventsub/subscriptions";
const std::string kMessages = "/helix/chat/messages";
const std::string kRewards = "/helix/channel_points/custom_rewards";
const std::string kRedemptions =
    "/helix/channel_points/custom_rewards/redemptions";
constexpr std::string_view kChannelId = "1000";  // the fake's, for "streamer"
constexpr std::string_view kTitle = "Redeem a card";
// The chat's socket is dialled first, the reward's next.
constexpr size_t kChatSocket = 0;
constexpr size_t kRewardSocket = 1;

// A chat message from the channel's owner: the user id equals the room's and the badge is the
// broadcaster's, so the bot obeys its commands. The metadata id is built before `id` is moved
// from; the other way round it could come out as a bare "meta-".
ChatFields ownerSays(std::string id, std::string text) {
  ChatFields fields;
  fields.metadataId = "meta-" + id;
  fields.messageId = std::move(id);
  fields.text = std::move(text);
  fields.login = fields.name = "streamer";
  fields.userId = std::string(kChannelId);
  fields.room = std::string(kChannelId);
  fields.badges = {"broadcaster"};
  return fields;
}

// The fakes are members, so they outlive the bot when a test starts it twice. Request counts and
// socket numbers therefore run on across starts: the first run has sockets 0 and 1, and the second
// run's chat is socket 2.
class RewardExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    identity.Otherwise([](const testing::IdentityRequest& request) {
      // The token alone decides who is logged in. Anything but the exact owner token, a bot token
      // in the owner's file included, is answered as chorusdeck_bot.
      const bool owner =
          request.authorization == "OAuth " + std::string(kOwnerToken);
      if (owner) {
        return testing::IdentityAnswer{
            200,
            practice::ValidationAnswer("testclient", "streamer", "1000",
                                       {"channel:manage:redemptions"}, 14000)};
      }
      // The bot's account may manage rewards of its own channel; not the
      // streamer's.
      return testing::ValidAnswer(
          "chorusdeck_bot", 14000,
          R"(["chat:edit","chat:read","user:read:chat",)"
          R"("user:write:chat",)"
          R"("channel:manage:redemptions"])");
    });
    botFile = scratch.Write(
        "oauth.json",
        json{{"password", "oauth:" + std::string(kBotToken)}}.dump());
    // Only a password: with no refresh token here, a test that needs a refresh writes the file
    // again before it starts the bot.
    WriteOwnerFile(json{{"password", "oauth:" + std::string(kOwnerToken)}});
  }

  void WriteOwnerFile(const json& content) {
    ownerFile = scratch.Write("broadcaster.json", content.dump());
  }

  // Starts the bot without waiting for it to connect, for tests where the reward's subscription
  // never comes. `extra` holds more NAME=value settings, added after the common ones.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {
        "TWITCH_OAUTH_JSON=" + botFile,
        "CHORUSDECK_TRANSPORT=eventsub",
        "CHORUSDECK_EVENTSUB_SERVER=" + events.url(),
        "CHORUSDECK_API_SERVER=" + api.url(),
        "CHORUSDECK_AUTH_SERVER=" + identity.url(),
        "CHORUSDECK_CHANNEL=streamer",
        "CHORUSDECK_REWARD=" + std::string(kTitle)};
    env.insert(env.end(), extra.begin(), extra.end());
    Launch launch;
    launch.argv = {CHORUSDECK_BINARY};
    launch.env = BaseEnvironment(scratch.path(), std::move(env));
    auto started = ChildProcess::Start(launch);
    ASSERT_TRUE(started) << started.error().message;
    // Replaces the process of an earlier start, so child->out() holds the output of the latest run
    // only.
    child.emplace(std::move(*started));
  }

  // Started, with both subscriptions made (the chat's and the reward's,
  // `before` of them there already).
  void StartLive(std::vector<std::string> extra = {}, size_t before = 0) {
    Start(std::move(extra));
    // The fake still counts the subscriptions of earlier runs. A second start passes 2 and waits
    // for 4 in all; with 0 the wait would be met at once by the old two.
    ASSERT_TRUE(api.WaitForRequests(kSubscriptions, before + 2))
        << child->out();
    ASSERT_TRUE(child->WaitForOutput("Joined #streamer"));
  }

  // Stops the bot by the owner's chat command and expects exit status 0. The socket must be the
  // running bot's chat socket, which is not 0 after a restart.
  void ShutDown(size_t chatSocket = kChatSocket) {
    events.Send(chatSocket, ChatNotification(ownerSays("end", "!tbdown")));
    EXPECT_EQ(child->Wait(), 0) << child->out();
  }

  // Empty when there is no reward and also when there is more than one, so a duplicate shows up as
  // a missing id.
  std::string RewardId() {
    const auto rewards = api.Rewards();
    return rewards.size() == 1 ? rewards[0].id : "";
  }

  // A redemption of the reward that exists at the time of the call, so call it after StartLive:
  // before that the reward id would be empty. The id goes into the metadata id first, as it is
  // moved from afterwards.
  RedemptionFields Redeemed(std::string id, std::string login = "viewer") {
    RedemptionFields fields;
    fields.metadataId = "meta-" + id;
    fields.id = std::move(id);
    fields.login = login;
    fields.name = login;
    fields.rewardId = RewardId();
    fields.room = std::string(kChannelId);
    return fields;
  }

  // The statuses the redemption PATCHes asked for, in order, with their ids.
  std::vector<std::string> Settled() {
    // Counts what was asked, not what was granted: a PATCH the fake refused is listed too, so one
    // redemption tried three times gives three entries.
    std::vector<std::string> out;
    for (const ApiRequest& r : api.RequestsTo(kRedemptions)) {
      if (r.method != "PATCH") continue;
      out.push_back(r.params.at("id") + " " +
                    json::parse(r.body).value("status", ""));
    }
    return out;
  }

  // The is_paused values the reward's PATCHes set, in order.
  std::vector<bool> Pauses() {
    std::vector<bool> out;
    for (const ApiRequest& r : api.RequestsTo(kRewards)) {
      if (r.method != "PATCH") continue;
      const json body = json::parse(r.body);
      // A PATCH that changes something else about the reward is left out, so the list holds pauses
      // and resumptions alone.
      if (body.contains("is_paused")) out.push_back(body["is_paused"]);
    }
    return out;
  }

  // The number of requests to create a reward over all runs. Unlike the size of api.Rewards(), it
  // also shows an attempt that was refused or a reward deleted since.
  size_t Made() {
    size_t made = 0;
    for (const ApiRequest& r : api.RequestsTo(kRewards)) {
      made += r.method == "POST" ? 1 : 0;
    }
    return made;
  }

  // Checks after each test that neither token was printed. It sees the last run's output only, and
  // a token got by a refresh has to be checked by the test itself.
  void TearDown() override {
    if (!child) return;
    const std::string out = child->out() + child->err();
    EXPECT_EQ(out.find(kBotToken), std::string::npos);
    EXPECT_EQ(out.find(kOwnerToken), std::string::npos);
  }

  ScratchDir scratch;
  std::string botFile;
  std::string ownerFile;
  FakeIdentityService identity{false};
  FakeApiServer api;
  FakeEventSubServer events;
  // Declared last, so it is destroyed first, while the servers it talks to and the scratch
  // directory still exist.
  std::optional<ChildProcess> child;
};

TEST_F(RewardExecutable, MakesTheRewardOnceOnTheOwnersSocketAndFulfilsACard) {
  StartLive();
  ASSERT_EQ(api.Rewards().size(), 1u);
  const testing::FakeReward made = api.Rewards()[0];
  EXPECT_EQ(made.title, kTitle);
  EXPECT_EQ(made.cost, 500);
  // A redemption that skips the queue counts as fulfilled at once and could no longer be refunded,
  // so the reward must keep its queue.
  EXPECT_FALSE(made.skipQueue);
  // Saved in the owner's file, the bot's untouched.
  auto owner = LoadCredentials(ownerFile);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->RewardId, made.id);
  EXPECT_EQ(LoadCredentials(botFile)->RewardId, "");

  // Each login on a socket of its own: the fake refuses mixed users.
  const auto subscriptions = api.RequestsTo(kSubscriptions);
  const json chat = json::parse(subscriptions[0].body);
  const json redemptions = json::parse(subscriptions[1].body);
  EXPECT_EQ(chat["type"], "channel.chat.message");
  EXPECT_EQ(redemptions["type"],
            "channel.channel_points_custom_reward_redemption.add");
  EXPECT_EQ(redemptions["condition"]["broadcaster_user_id"], kChannelId);
  // Bound to this one reward, so that redemptions of the channel's other rewards are not
  // delivered.
  EXPECT_EQ(redemptions["condition"]["reward_id"], made.id);
  EXPECT_NE(chat["transport"]["session_id"],
            redemptions["transport"]["session_id"]);
  EXPECT_EQ(subscriptions[1].headers.at("authorization"),
            "Bearer " + std::string(kOwnerToken));

  events.Send(kRewardSocket, RedemptionNotification(Redeemed("r-1")));
  // This wait covers the reply as well: the bot sends the card before it marks the redemption
  // fulfilled, so the message read next is already there.
  ASSERT_TRUE(api.WaitForRequests(kRedemptions, 1)) << child->out();
  const json reply = json::parse(api.RequestsTo(kMessages).at(0).body);
  // A plain message that names the viewer: nothing to thread under.
  EXPECT_TRUE(reply["message"].get<std::string>().starts_with(
      "@viewer Your prompt is : "))
      << reply;
  EXPECT_FALSE(reply.contains("reply_parent_message_id"));
  EXPECT_EQ(Settled(), std::vector<std::string>{"r-1 FULFILLED"});
  ShutDown();
  // Paused while the bot is away.
  EXPECT_EQ(Pauses(), std::vector<bool>{true});

  // The next start takes the same reward up again.
  StartLive({}, 2);
  // Still one creation over both runs: the id saved in the owner's file led the second run back to
  // the reward.
  EXPECT_EQ(Made(), 1u);
  EXPECT_EQ(api.Rewards().size(), 1u);
  EXPECT_EQ(Pauses(), (std::vector<bool>{true, false}));  // resumed
  ShutDown(2);
}

TEST_F(RewardExecutable, RefundsWhatItCannotAnswerAndFollowsThePause) {
  // A minute outlasts the steps below, so the second redemption by the same viewer is sure to fall
  // within the cooldown.
  StartLive({"CHORUSDECK_COOLDOWN=60"});
  events.Send(kRewardSocket, RedemptionNotification(Redeemed("r-1")));
  ASSERT_TRUE(api.WaitForRequests(kRedemptions, 1));
  // On cooldown: refunded.
  events.Send(kRewardSocket, RedemptionNotification(Redeemed("r-2")));
  ASSERT_TRUE(api.WaitForRequests(kRedemptions, 2));
  // The same redemption again, under another metadata id: nothing.
  RedemptionFields again = Redeemed("r-2");
  again.metadataId = "meta-again";
  // Nothing should follow, so there is nothing to wait for; the list at the end shows it, with r-2
  // in it once.
  events.Send(kRewardSocket, RedemptionNotification(again));
  // Paused: the reward too, and a redemption meanwhile is refunded.
  events.Send(kChatSocket, ChatNotification(ownerSays("p", "!cardpause")));
  ASSERT_TRUE(api.WaitForRequests(kRewards, 2));  // made, then paused
  events.Send(kRewardSocket, RedemptionNotification(Redeemed("r-3", "alice")));
  ASSERT_TRUE(api.WaitForRequests(kRedemptions, 3));
  events.Send(kChatSocket, ChatNotification(ownerSays("q", "!cardresume")));
  // Chat and redemptions come on separate sockets with no order between them. Without this wait
  // r-4 could overtake the resumption and be refunded as paused.
  ASSERT_TRUE(child->WaitForOutput("Cards resumed by streamer"))
      << child->out();
  // Dealt, its reply held back by the send limit, when the bot stops.
  events.Send(kRewardSocket, RedemptionNotification(Redeemed("r-4", "bob")));
  // Waits for the console line, since no status change is due yet: r-4 is settled only when the
  // stop gives up its reply.
  ASSERT_TRUE(child->WaitForOutput("bob redeemed a card"));
  ShutDown();
  EXPECT_EQ(Settled(),
            (std::vector<std::string>{"r-1 FULFILLED", "r-2 CANCELED",
                                      "r-3 CANCELED", "r-4 CANCELED"}))
      << child->out();
  // Paused by !cardpause, resumed by !cardresume, and paused again by the stop.
  EXPECT_EQ(Pauses(), (std::vector<bool>{true, false, true}));
  // These two are r-2 and r-3; r-4 is refunded at the stop and told by the other line.
  EXPECT_EQ(Count(child->out(), "redemption is refunded"), 2) << child->out();
  EXPECT_NE(child->out().find("Refunding 1 channel-point redemption not "
                              "answered."),
            std::string::npos);
}

TEST_F(RewardExecutable, MakesTheRewardAgainAfterTheStreamerDeletedIt) {
  StartLive();
  const std::string first = RewardId();
  ShutDown();
  // Deleted between the runs, so the owner's file still holds the old id when the bot starts
  // again.
  api.DeleteReward(first);
  StartLive({}, 2);
  const std::string second = RewardId();
  EXPECT_NE(second, first);
  // Needed beside the comparison above: RewardId gives an empty string when there is no reward,
  // and that differs from the first id too.
  EXPECT_FALSE(second.empty());
  EXPECT_EQ(LoadCredentials(ownerFile)->RewardId, second);
  ShutDown(2);
}

TEST_F(RewardExecutable, RetriesAStatusChangeAfterARateLimitAndARefusedToken) {
  // Now with a client id and a refresh token, without which the refused token could not be
  // replaced. Written before the start so that the bot reads it.
  WriteOwnerFile(json{{"password", "oauth:" + std::string(kOwnerToken)},
                      {"client_id", "client9"},
                      {"refresh_token", "ref-Rw4old-secret"}});
  identity.Script("/oauth2/token", {testing::TokenGrant("acc-Rw4new-secret",
                                                        "ref-Rw4new-secret")});
  // The first try is told to wait a second and the second has its token refused; the third gets
  // the fake's normal answer.
  api.Script(kRedemptions,
             {ApiAnswer{429,
                        R"({"status":429,"message":"slow down"})",
                        {{"Ratelimit-Reset", testing::ResetIn(1s)}}},
              testing::ApiError(401, "Invalid OAuth token")});
  StartLive();
  events.Send(kRewardSocket, RedemptionNotification(Redeemed("r-1")));
  ASSERT_TRUE(api.WaitForRequests(kRedemptions, 3)) << child->out();
  const auto calls = api.RequestsTo(kRedemptions);
  // The third try carries the token from the refresh, so the bot renewed the owner's login and did
  // not just repeat the call.
  EXPECT_EQ(calls[2].headers.at("authorization"), "Bearer acc-Rw4new-secret");
  EXPECT_EQ(Settled(), (std::vector<std::string>{
                           "r-1 FULFILLED", "r-1 FULFILLED", "r-1 FULFILLED"}));
  ShutDown();
  EXPECT_EQ(events.Connections(), 2u);  // neither socket dropped
  const std::string out = child->out() + child->err();
  EXPECT_EQ(out.find("Rw4new-secret"), std::string::npos);
}

TEST_F(RewardExecutable, ARevokedRewardEndsAloneAndTheChatGoesOn) {
  StartLive();
  events.Send(
      kRewardSocket,
      practice::RevocationMessage(
          "meta-revoked", "authorization_revoked", practice::EventSubTime(),
          "channel.channel_points_custom_reward_redemption.add"));
  ASSERT_TRUE(
      child->WaitForOutput("The channel-point reward is off: Twitch "
                           "revoked the subscription to "
                           "channel.channel_points_custom_reward_"
                           "redemption.add (authorization_revoked)"))
      << child->out();
  // The bot closes the reward's socket, as nothing is subscribed on it any more.
  EXPECT_TRUE(events.WaitForEnd(kRewardSocket));
  // Turned into an ordinary viewer's message: another user id and no badge, in the same room.
  ChatFields card = ownerSays("c-1", "!card");
  card.login = card.name = "viewer";
  card.userId = "500";
  card.badges = {};
  events.Send(kChatSocket, ChatNotification(card));
  ASSERT_TRUE(api.WaitForRequests(kMessages, 1));
  ShutDown();
  EXPECT_EQ(events.Connections(), 2u);  // the reward's not made again
}

// What keeps the reward off for the run, the chat going on without it.
TEST_F(RewardExecutable, ExplainsWhyTheRewardStaysOff) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* line;
  };
  // Each case spoils one thing before the start. The first title differs from the bot's in letter
  // case only, and still counts as the same title.
  const Case cases[] = {
      {"a title the dashboard made",
       [this] {
         api.AddForeignReward(std::string(kChannelId), "redeem a CARD");
       },
       "that another program or the dashboard made"},
      {"a channel without channel points",
       [this] {
         api.Script(kRewards,
                    {testing::ApiError(
                        403, "The broadcaster is not a partner or affiliate")});
       },
       "the channel has no channel points"},
      {"a login that is not the owner's",
       [this] {
         // The bot's token in the owner's file: the identity service names chorusdeck_bot, which
         // is not the channel's owner.
         WriteOwnerFile(json{{"password", "oauth:" + std::string(kBotToken)}});
       },
       "the login is @chorusdeck_bot's, not the owner's of #streamer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Earlier cases left their subscriptions in the count, so each case is measured from here.
    const size_t before = api.RequestsTo(kSubscriptions).size();
    Start();
    ASSERT_TRUE(child->WaitForOutput(c.line)) << child->out();
    ASSERT_TRUE(api.WaitForRequests(kSubscriptions, before + 1));
    ASSERT_TRUE(child->WaitForOutput("Joined #streamer"));
    // With the reward off each case opens just the chat's socket, so the newest connection is the
    // one to use: 0, then 1, then 2.
    ShutDown(events.Connections() - 1);
    // Counted after the bot has ended, so a late subscription for the reward would show.
    EXPECT_EQ(api.RequestsTo(kSubscriptions).size(), before + 1);  // chat's
    EXPECT_EQ(Count(child->out(), "The channel-point reward is off"), 1);
    // Fresh for the next case.
    WriteOwnerFile(json{{"password", "oauth:" + std::string(kOwnerToken)}});
    for (const auto& reward : api.Rewards()) api.DeleteReward(reward.id);
  }
}

TEST_F(RewardExecutable, NeedsTheEventSubTransport) {
  testing::FakeChatServer server;
  Launch launch;
  launch.argv = {CHORUSDECK_BINARY};
  // Built by hand, as Start would set the EventSub transport. No channel is set either, so the bot
  // joins its default, lanternhall, whose owner then stops it.
  launch.env = BaseEnvironment(
      scratch.path(), {"TWITCH_OAUTH_JSON=" + botFile,
                       "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port(),
                       "CHORUSDECK_REWARD=" + std::string(kTitle)});
  auto started = ChildProcess::Start(launch);
  ASSERT_TRUE(started);
  child.emplace(std::move(*started));
  auto session = server.Accept();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->WaitFor("JOIN #lanternhall\r\n"));
  session->SendLine(testing::ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_NE(child->out().find("CHORUSDECK_REWARD needs "
                              "CHORUSDECK_TRANSPORT=eventsub: the bot starts "
                              "without the channel-point reward."),
            std::string::npos);
  EXPECT_TRUE(api.Requests().empty());
}

}  // namespace
}  // namespace chorusdeck
