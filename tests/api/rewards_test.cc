/*
 * Runs the calls for channel point rewards and their redemptions against a fake server that keeps
 * the rewards it is given. A test usually makes a reward through the client, then changes the
 * server's state directly or queues scripted answers, and checks the outcome's kind, the reward it
 * carries and the recorded requests. Refusals the client recognises are outcomes; other bad
 * answers, and arguments it will not send, are errors that begin with the method and path. One
 * table of calls lets the refusal and failure tests cover creating, finding, listing, updating and
 * settling alike.
 */
#include "api/rewards.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "fixtures/fake_api_server.h"

namespace chorusdeck {
namespace {

using nlohmann::json;
using testing::ApiError;
using testing::FakeApiServer;

// Distinctive enough to be looked for in error messages, which must not contain it even when the
// server's answer does.
constexpr std::string_view kToken = "s3cr3t-broadcaster-token";
const std::string kRewardsPath = "/helix/channel_points/custom_rewards";
const std::string kRedemptionsPath =
    "/helix/channel_points/custom_rewards/redemptions";

// A reward that passes the client's checks, from which tests vary one field at a time. Both limits
// are set, so the request body has to carry them along with the flags that switch them on.
NewReward cardReward() {
  NewReward reward;
  reward.title = "Redeem a card";
  reward.cost = 500;
  reward.prompt = "The bot deals you a card.";
  reward.maxPerUserPerStream = 3;
  reward.globalCooldownSeconds = 30;
  return reward;
}

class RewardsTest : public ::testing::Test {
 protected:
  // The reward made for the test, by this client.
  Reward made() {
    const auto created = CreateReward(api, "111", cardReward());
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A missing reward becomes an empty one, whose id then fails the
    // test's later checks.
    EXPECT_TRUE(created) << created.error().message;
    EXPECT_EQ(created->kind, RewardOutcome::kDone);
    return created->reward.value_or(Reward{});
  }

  // The client is made from the server, so the server must be declared first; it is then also
  // destroyed last.
  FakeApiServer server;
  ApiClient api = server.client(std::string(kToken));
};

TEST_F(RewardsTest, MakesARewardAndFindsItAgainByIdAndTitle) {
  const Reward reward = made();
  // The fake numbers its rewards, and each test gets a new fixture with its own server, so the
  // first reward made in a test is reward-1.
  EXPECT_EQ(reward.id, "reward-1");
  EXPECT_EQ(reward.title, "Redeem a card");
  EXPECT_EQ(reward.cost, 500);
  EXPECT_EQ(reward.prompt, "The bot deals you a card.");
  EXPECT_TRUE(reward.enabled);
  EXPECT_FALSE(reward.paused);

  const auto requests = server.RequestsTo(kRewardsPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].query, "broadcaster_id=111");
  EXPECT_EQ(requests[0].headers.at("authorization"),
            "Bearer " + std::string(kToken));
  EXPECT_EQ(requests[0].headers.at("client-id"), "test-client");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // Each limit goes out as a pair: 3 per user and stream becomes the flag true and the number 3,
  // and the cooldown of 30 seconds likewise. Redemptions must not skip the request queue, since
  // only one waiting there can later be marked fulfilled or canceled.
  EXPECT_EQ(json::parse(requests[0].body), json::parse(R"({
      "title":"Redeem a card","cost":500,"prompt":"The bot deals you a card.",
      "is_enabled":true,"should_redemptions_skip_request_queue":false,
      "is_max_per_user_per_stream_enabled":true,"max_per_user_per_stream":3,
      "is_global_cooldown_enabled":true,"global_cooldown_seconds":30})"));

  // Another program's reward in the channel is not this client's.
  server.AddForeignReward("111", "Hydrate");
  const auto byId = FindManageableReward(api, "111", reward.id);
  ASSERT_TRUE(byId) << byId.error().message;
  EXPECT_EQ(byId->kind, RewardOutcome::kDone);
  EXPECT_EQ(byId->reward, reward);
  // The query asks for manageable rewards only, which keeps other programs' rewards out of the
  // answer.
  EXPECT_EQ(server.RequestsTo(kRewardsPath).back().query,
            "broadcaster_id=111&only_manageable_rewards=true&id=reward-1");

  // Titles are compared without regard to case, so capitals find the reward made as "Redeem a
  // card".
  const auto byTitle = FindManageableRewardByTitle(api, "111", "REDEEM A CARD");
  ASSERT_TRUE(byTitle);
  EXPECT_EQ(byTitle->kind, RewardOutcome::kDone);
  EXPECT_EQ(byTitle->reward, reward);
  // The channel does have a reward of this title, but another program made it. A search for
  // manageable rewards reports it as kGone, just as if it did not exist.
  const auto foreign = FindManageableRewardByTitle(api, "111", "Hydrate");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->kind, RewardOutcome::kGone);

  const auto all = FindManageableRewards(api, "111");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rewards, std::vector<Reward>{reward});
}

// Titles are unique in a channel whatever their case. When the holder is this client's own reward,
// the outcome carries that reward, so the caller can go on with it; when it is another program's,
// there is no reward, only the service's message.
TEST_F(RewardsTest, TellsWhoseRewardHoldsATakenTitle) {
  const Reward own = made();
  server.AddForeignReward("111", "Hydrate");
  struct Case {
    std::string title;
    RewardOutcome::Kind kind;
  };
  const Case cases[] = {
      {"redeem A CARD", RewardOutcome::kTitleTakenByOwn},
      {"HYDRATE", RewardOutcome::kTitleTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    NewReward reward = cardReward();
    reward.title = c.title;
    const auto created = CreateReward(api, "111", reward);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(created->kind, c.kind);
    if (c.kind == RewardOutcome::kTitleTakenByOwn) {
      EXPECT_EQ(created->reward, own);
    } else {
      EXPECT_FALSE(created->reward);
      EXPECT_EQ(created->message, "CREATE_CUSTOM_REWARD_DUPLICATE_REWARD");
    }
  }
  // One own and one foreign reward: neither refused attempt added a third.
  EXPECT_EQ(server.Rewards().size(), 2u);
}

TEST_F(RewardsTest, PausesTheRewardAndFindsItGoneOnceDeleted) {
  const Reward reward = made();
  // A change sends only the fields that are set. With paused alone set, the body is just
  // is_paused, so the title, cost and limits on the server stay as they were.
  RewardChange pause;
  pause.paused = true;
  const auto paused = UpdateReward(api, "111", reward.id, pause);
  ASSERT_TRUE(paused) << paused.error().message;
  EXPECT_EQ(paused->kind, RewardOutcome::kDone);
  ASSERT_TRUE(paused->reward);
  EXPECT_TRUE(paused->reward->paused);
  const auto request = server.RequestsTo(kRewardsPath).back();
  EXPECT_EQ(request.method, "PATCH");
  EXPECT_EQ(request.query, "broadcaster_id=111&id=reward-1");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  EXPECT_EQ(json::parse(request.body), json::parse(R"({"is_paused":true})"));
  EXPECT_TRUE(server.Rewards().front().paused);

  RewardChange more;
  more.cost = 50;
  more.title = "Draw a card";
  // Setting false is not the same as leaving the field unset: it has to be sent, and it undoes the
  // pause from the first change.
  more.paused = false;
  const auto changed = UpdateReward(api, "111", reward.id, more);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->reward->cost, 50);
  EXPECT_EQ(changed->reward->title, "Draw a card");
  EXPECT_FALSE(changed->reward->paused);

  // Deleted on the server, without the client being told, as when the channel's owner removes the
  // reward. The client learns of it from the answer to its next call, and the same change that
  // worked before now gives kGone.
  server.DeleteReward(reward.id);
  const auto update = UpdateReward(api, "111", reward.id, pause);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->kind, RewardOutcome::kGone);
  // Gone is a 404 or an empty list.
  for (const bool scripted : {false, true}) {
    SCOPED_TRACE(scripted ? "empty list" : "404");
    // The first pass meets the fake's own answer for a deleted reward; the second queues a success
    // with no rows, which must be read the same way.
    if (scripted) server.Script(kRewardsPath, {{200, R"({"data":[]})", {}}});
    const auto found = FindManageableReward(api, "111", reward.id);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->kind, RewardOutcome::kGone);
    EXPECT_FALSE(found->reward);
  }
}

// The fake accepts the first status set for a redemption and refuses a later one. red-1 is
// fulfilled, so canceling it gives kNotUnfulfilled, while red-2 can still be canceled: the state
// belongs to the redemption, not to the reward.
TEST_F(RewardsTest, MarksARedemptionOnlyWhileItIsUnfulfilled) {
  const Reward reward = made();
  const auto fulfilled = SetRedemptionStatus(api, "111", reward.id, "red-1",
                                             RedemptionStatus::kFulfilled);
  ASSERT_TRUE(fulfilled) << fulfilled.error().message;
  EXPECT_EQ(fulfilled->kind, RewardOutcome::kDone);
  const auto again = SetRedemptionStatus(api, "111", reward.id, "red-1",
                                         RedemptionStatus::kCanceled);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, RewardOutcome::kNotUnfulfilled);
  const auto canceled = SetRedemptionStatus(api, "111", reward.id, "red-2",
                                            RedemptionStatus::kCanceled);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->kind, RewardOutcome::kDone);

  const auto requests = server.RequestsTo(kRedemptionsPath);
  // The refused second attempt counts too, as it was the server that refused it. The cancel of
  // red-2 is therefore at index 2.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].query,
            "broadcaster_id=111&reward_id=reward-1&id=red-1");
  EXPECT_EQ(json::parse(requests[0].body),
            json::parse(R"({"status":"FULFILLED"})"));
  EXPECT_EQ(json::parse(requests[2].body),
            json::parse(R"({"status":"CANCELED"})"));

  // Another client's reward, and one that is gone.
  const std::string foreign = server.AddForeignReward("111", "Hydrate");
  const auto refused = SetRedemptionStatus(api, "111", foreign, "red-3",
                                           RedemptionStatus::kFulfilled);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, RewardOutcome::kForbiddenClient);
  // Once the reward is deleted, its redemptions report kNotUnfulfilled and not kGone: for a
  // redemption, a 404 means that there is nothing left to settle.
  server.DeleteReward(reward.id);
  const auto gone = SetRedemptionStatus(api, "111", reward.id, "red-4",
                                        RedemptionStatus::kFulfilled);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, RewardOutcome::kNotUnfulfilled);
}

// Fifty rewards fill the channel and the next is refused. Their titles are numbered so that they
// do not clash, and the last one's title differs from them all, so the refusal can only be for the
// count.
TEST_F(RewardsTest, RefusesAFullChannel) {
  for (int i = 0; i < 50; ++i) {
    NewReward reward = cardReward();
    reward.title = "Reward " + std::to_string(i);
    ASSERT_EQ(CreateReward(api, "111", reward)->kind, RewardOutcome::kDone);
  }
  const auto full = CreateReward(api, "111", cardReward());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, RewardOutcome::kTooManyRewards);
}

// One call of each kind, against the path it asks.
struct Call {
  std::string name;
  std::string path;
  // Takes the client as an argument, so the table can be built outside the fixture. All the calls
  // share one result type, which is what lets a single loop check them.
  std::function<ApiResult<RewardOutcome>(const ApiClient&)> run;
};

// The ids are made up and name nothing on the fake, so a test queues an answer on the call's path
// before each run.
std::vector<Call> everyCall() {
  // The update's lambda captures this by copy, because it is run after this function has returned.
  RewardChange pause;
  pause.paused = true;
  return {
      {"create", kRewardsPath,
       [](const ApiClient& api) {
         return CreateReward(api, "111", cardReward());
       }},
      {"find", kRewardsPath,
       [](const ApiClient& api) {
         return FindManageableReward(api, "111", "r-1");
       }},
      {"list", kRewardsPath,
       [](const ApiClient& api) { return FindManageableRewards(api, "111"); }},
      {"update", kRewardsPath,
       [pause](const ApiClient& api) {
         return UpdateReward(api, "111", "r-1", pause);
       }},
      {"redemption", kRedemptionsPath,
       [](const ApiClient& api) {
         return SetRedemptionStatus(api, "111", "r-1", "x-1",
                                    RedemptionStatus::kCanceled);
       }},
  };
}

// Runs each refusal through each call, 5 by 5. The two 403 cases have the same status and are told
// apart by their message alone; a 403 with other text is an error, as the next test shows.
TEST_F(RewardsTest, TellsTheServicesRefusalsApart) {
  const auto soon = std::chrono::system_clock::now() + 5s;
  const std::string reset = testing::ResetIn(5s);
  struct Case {
    std::string name;
    testing::ApiAnswer answer;
    RewardOutcome::Kind kind;
    // The redemption's call reads 400 and 404 as a settled redemption.
    std::optional<RewardOutcome::Kind> redemption;
  };
  const Case cases[] = {
      {"401", ApiError(401, "Invalid OAuth token"),
       RewardOutcome::kUnauthorized, std::nullopt},
      {"429",
       {429,
        R"({"message":"Too Many Requests"})",
        {{"Ratelimit-Reset", reset}}},
       RewardOutcome::kRateLimited,
       std::nullopt},
      {"403 not affiliate",
       ApiError(403, "The broadcaster is not a partner or affiliate"),
       RewardOutcome::kNotAffiliate, std::nullopt},
      {"403 client id",
       ApiError(403,
                "The ID in the Client-Id header must match the client ID used "
                "to create the custom reward."),
       RewardOutcome::kForbiddenClient, std::nullopt},
      {"404", ApiError(404, "Not Found"), RewardOutcome::kGone,
       RewardOutcome::kNotUnfulfilled},
  };
  for (const Call& call : everyCall()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(call.name + ", " + c.name);
      // One answer for one call: the run below uses it up, so nothing is left over for the next
      // pair.
      server.Script(call.path, {c.answer});
      const auto outcome = call.run(api);
      ASSERT_TRUE(outcome) << outcome.error().message;
      // For the redemption call the 404 case expects kNotUnfulfilled from the extra column; where
      // that column is empty, the kind shared by all calls holds.
      EXPECT_EQ(outcome->kind, call.name == "redemption"
                                   ? c.redemption.value_or(c.kind)
                                   : c.kind);
      EXPECT_FALSE(outcome->reward);
      if (c.kind == RewardOutcome::kRateLimited) {
        // The deadline passed through a header and was worked out apart from `soon`, so a second
        // either side is allowed.
        EXPECT_GE(outcome->reset, soon - 1s);
        EXPECT_LE(outcome->reset, soon + 1s);
      }
      if (c.kind == RewardOutcome::kNotAffiliate) {
        EXPECT_EQ(outcome->message,
                  "The broadcaster is not a partner or affiliate");
      }
    }
  }
  // A duplicate title when changing one is taken by another reward.
  RewardChange rename;
  rename.title = "Hydrate";
  server.Script(kRewardsPath,
                {ApiError(400, "CREATE_CUSTOM_REWARD_DUPLICATE_REWARD")});
  EXPECT_EQ(UpdateReward(api, "111", "r-1", rename)->kind,
            RewardOutcome::kTitleTaken);
}

TEST_F(RewardsTest, FailsWithTheOperationAndNeverTheToken) {
  for (const Call& call : everyCall()) {
    SCOPED_TRACE(call.name);
    // Create is a POST, find and list are GETs, and the two that change something are PATCHes. The
    // error has to name the right one, since several calls share a path.
    const std::string operation = call.name == "create" ? "POST " + call.path
                                  : call.name == "find" || call.name == "list"
                                      ? "GET " + call.path
                                      : "PATCH " + call.path;
    // Two answers for the two runs below, in the order of the statuses there. Both echo the token,
    // so each message must show "(withheld)" in its place.
    server.Script(call.path,
                  {ApiError(500, "broke on " + std::string(kToken)),
                   ApiError(403, "Missing scope " + std::string(kToken))});
    for (const std::string status : {"500", "403"}) {
      const auto failed = call.run(api);
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().message.starts_with(operation + ": HTTP " +
                                                     status + " ("))
          << failed.error().message;
      EXPECT_EQ(failed.error().message.find(kToken), std::string::npos);
      EXPECT_NE(failed.error().message.find("(withheld)"), std::string::npos);
    }
  }
}

// A 200 is not enough: the body must hold rewards that can be used, or the call fails instead of
// returning a half-filled one. The long title has 181 bytes, one more than the 180 that 45
// characters of four bytes can take.
TEST_F(RewardsTest, AMalformedAnswerIsAFailure) {
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"not JSON", "<html>"},
      {"no data", R"({"rewards":[]})"},
      {"no id", R"({"data":[{"title":"Redeem a card","cost":5}]})"},
      {"id with a space", R"({"data":[{"id":"a b","title":"x","cost":5}]})"},
      {"no title", R"({"data":[{"id":"r-1","cost":5}]})"},
      {"title too long",
       R"({"data":[{"id":"r-1","title":")" + std::string(181, 'x') + R"("}]})"},
      {"not an object", R"({"data":[7]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is queued twice, once for the create and once for the list, which read the same
    // malformed data but word their errors differently.
    server.Script(kRewardsPath, {{200, c.body, {}}, {200, c.body, {}}});
    const auto created = CreateReward(api, "111", cardReward());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message,
              "POST /helix/channel_points/custom_rewards: the answer's reward "
              "is malformed");
    const auto listed = FindManageableRewards(api, "111");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message,
              "GET /helix/channel_points/custom_rewards: the answer's "
              "rewards are malformed");
  }
}

TEST_F(RewardsTest, RefusesWhatCannotBeSentBeforeAnyRequest) {
  // Returns a copy of the valid reward with one change made to it, so that each case breaks a
  // single rule and its error can come from that rule only.
  const auto with = [](auto change) {
    NewReward reward = cardReward();
    change(reward);
    return reward;
  };
  struct Case {
    std::string name;
    std::string broadcaster;
    NewReward reward;
    std::string reason;
  };
  // The lengths are one past their limits: 46 against 45 for the title, 201 against 200 for the
  // prompt. The broadcaster id in the last case would add a second parameter to the query if it
  // were sent.
  const Case cases[] = {
      {"empty title", "111", with([](NewReward& r) { r.title = ""; }),
       "the title must be 1 to 45 characters"},
      {"46 characters", "111",
       with([](NewReward& r) { r.title = std::string(46, 'x'); }),
       "the title must be 1 to 45 characters"},
      {"201 characters of prompt", "111",
       with([](NewReward& r) { r.prompt = std::string(201, 'x'); }),
       "the prompt is longer than 200 characters"},
      {"cost 0", "111", with([](NewReward& r) { r.cost = 0; }),
       "the cost must be at least 1"},
      {"negative limit", "111",
       with([](NewReward& r) { r.globalCooldownSeconds = -1; }),
       "a limit is negative"},
      {"a query in the id", "111&id=2", cardReward(),
       "the broadcaster id is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto created = CreateReward(api, c.broadcaster, c.reward);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message,
              "POST /helix/channel_points/custom_rewards: " + c.reason);
  }
  // 45 characters of four bytes each are a title.
  std::string longest;
  // 180 bytes in all, so the title's limit counts characters and not bytes.
  for (int i = 0; i < 45; ++i) longest += "\xf0\x9f\x8e\xb5";
  EXPECT_EQ(
      CreateReward(api, "111", with([&](NewReward& r) { r.title = longest; }))
          ->kind,
      RewardOutcome::kDone);
  const size_t asked = server.Requests().size();
  // Only the longest title reached the server; the six refused rewards above sent nothing. The
  // same count is compared again at the end, after four more refusals.
  EXPECT_EQ(server.Requests().size(), 1u);

  // With no field set the body would be empty, so the update is refused before it is sent.
  RewardChange nothing;
  EXPECT_EQ(UpdateReward(api, "111", "r-1", nothing).error().message,
            "PATCH /helix/channel_points/custom_rewards: nothing to change");
  RewardChange pause;
  pause.paused = true;
  EXPECT_EQ(UpdateReward(api, "111", "r 1", pause).error().message,
            "PATCH /helix/channel_points/custom_rewards: an id is malformed");
  // An empty id is an error here, although for a redemption subscription it stands for all
  // rewards.
  EXPECT_EQ(FindManageableReward(api, "111", "").error().message,
            "GET /helix/channel_points/custom_rewards: an id is malformed");
  // A line break in an id must not get into the request's path, so the id is refused, as is the
  // one with a space above.
  EXPECT_EQ(SetRedemptionStatus(api, "111", "r-1", "x\r\n1",
                                RedemptionStatus::kFulfilled)
                .error()
                .message,
            "PATCH /helix/channel_points/custom_rewards/redemptions: an id is "
            "malformed");
  EXPECT_EQ(server.Requests().size(), asked);
}

// An empty reward id leaves reward_id out of the condition altogether, which subscribes to the
// redemptions of every reward in the channel. Both cases can use session-1, because both carry the
// same user's token.
TEST_F(RewardsTest, SubscribesToTheRedemptionsOfOneRewardOrAll) {
  struct Case {
    std::string rewardId;
    std::string condition;
  };
  const Case cases[] = {
      {"reward-1", R"({"broadcaster_user_id":"111","reward_id":"reward-1"})"},
      {"", R"({"broadcaster_user_id":"111"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rewardId);
    const auto created =
        CreateRedemptionSubscription(api, "session-1", "111", c.rewardId);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(*created, SubscribeOutcome::kCreated);
    // The last request recorded on the path is the one this case has just made.
    const auto request =
        server.RequestsTo("/helix/eventsub/subscriptions").back();
    EXPECT_EQ(request.headers.at("authorization"),
              "Bearer " + std::string(kToken));
    // The case's condition is spliced into the body as JSON text, so the two cases differ in
    // nothing else.
    EXPECT_EQ(
        json::parse(request.body),
        json::parse(
            R"({"type":"channel.channel_points_custom_reward_redemption.add",
                "version":"1","condition":)" +
            c.condition +
            R"(,"transport":{"method":"websocket","session_id":"session-1"}})"));
  }
  server.Script("/helix/eventsub/subscriptions",
                {ApiError(403, "missing scope")});
  // A missing scope is an outcome and not an error for this subscription, as it is for the chat's.
  EXPECT_EQ(*CreateRedemptionSubscription(api, "s", "111", ""),
            SubscribeOutcome::kForbidden);
}

}  // namespace
}  // namespace chorusdeck
