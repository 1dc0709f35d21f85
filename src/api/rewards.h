// The channel-point reward through the Twitch API: making the bot's
// reward, finding it again among those this client made, pausing or
// changing it, and marking a redemption fulfilled or cancelled (which
// refunds the points). Every call is made with the broadcaster's user
// token (channel:manage:redemptions) and is bounded as the API's other
// calls are (api/api.h); the token is never part of an error or a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"

namespace chorusdeck {

// The longest title Twitch takes, and the longest prompt, in characters.
inline constexpr size_t kMaxRewardTitleCharacters = 45;
inline constexpr size_t kMaxRewardPromptCharacters = 200;
// The most rewards a channel may have.
inline constexpr size_t kMaxChannelRewards = 50;

// One custom reward as the API gives it. Title and prompt are outside
// text: show them with VisibleText.
struct Reward {
  std::string id;
  std::string title;
  std::string prompt;
  std::int64_t cost = 0;
  bool enabled = true;
  bool paused = false;
  friend bool operator==(const Reward&, const Reward&) = default;
};

// The reward to make. A limit of 0 is none.
struct NewReward {
  std::string title;  // 1 to kMaxRewardTitleCharacters
  std::int64_t cost = 1;
  std::string prompt;  // at most kMaxRewardPromptCharacters
  std::int64_t maxPerUserPerStream = 0;
  std::int64_t globalCooldownSeconds = 0;
  bool enabled = true;
};

// What to change of a reward; what is not set stays as it is.
struct RewardChange {
  std::optional<bool> paused;
  std::optional<bool> enabled;
  std::optional<std::int64_t> cost;
  std::optional<std::string> title;
  std::optional<std::string> prompt;
};

enum class RedemptionStatus {
  kFulfilled,
  kCanceled,  // the viewer gets the points back
};

// What a reward call gave, beyond a failure's words: what the caller
// decides by.
struct RewardOutcome {
  enum Kind {
    // Made, found, changed, or the redemption marked: `reward` (or
    // `rewards`) holds what the service answered.
    kDone,
    // 400: the title is taken by a reward this client cannot manage
    // (another program's, or the streamer's own): pick another title.
    kTitleTaken,
    // The title is taken by a reward this client made: `reward` is it,
    // for the caller to take up again.
    kTitleTakenByOwn,
    kTooManyRewards,  // 400: the channel has its kMaxChannelRewards
    kNotAffiliate,    // 403: the channel has no channel points
    // 403: another client id made the reward; this one may not change it.
    kForbiddenClient,
    kGone,            // 404, or not among this client's rewards
    kNotUnfulfilled,  // the redemption is settled already, or gone
    kUnauthorized,    // 401: the token needs a refresh
    kRateLimited,     // 429: try again at `reset`
  };
  Kind kind = kDone;
  std::optional<Reward> reward;
  std::vector<Reward> rewards;  // FindManageableRewards
  // For a kind other than kDone: the service's words, when it gave some,
  // the token withheld, at most kMaxServiceMessageBytes; outside text.
  std::string message;
  std::chrono::system_clock::time_point reset;  // from Ratelimit-Reset
};

// POST /helix/channel_points/custom_rewards?broadcaster_id=B: makes
// `reward`, with should_redemptions_skip_request_queue false so that its
// redemptions can be fulfilled or cancelled. kDone with the reward made.
// A title taken is looked up among this client's rewards
// (FindManageableRewardByTitle): kTitleTakenByOwn with that reward, or
// kTitleTaken; the lookup's own kUnauthorized, kRateLimited or failure
// when it gives one. Fails with "POST /helix/channel_points/custom_rewards:
// " and the reason, nothing sent: a malformed broadcaster id, an empty
// title or one over 45 characters, a prompt over 200, a cost below 1, a
// negative limit; or a transport failure, another status or a malformed
// answer.
[[nodiscard]] ApiResult<RewardOutcome> CreateReward(
    const ApiClient& api, std::string_view broadcasterId,
    const NewReward& reward);

// GET /helix/channel_points/custom_rewards?broadcaster_id=B&
// only_manageable_rewards=true: the rewards this client id made, in
// `rewards` (kDone). Fails with "GET /helix/channel_points/custom_rewards:
// " and the reason: a malformed id, a transport failure, another status or
// a malformed answer (a reward without an id or title, or with one that is
// too long).
[[nodiscard]] ApiResult<RewardOutcome> FindManageableRewards(
    const ApiClient& api, std::string_view broadcasterId);

// The same with &id=R: kDone with the reward `rewardId`, or kGone when the
// service knows it no more (404, or an empty list). Fails as
// FindManageableRewards does.
[[nodiscard]] ApiResult<RewardOutcome> FindManageableReward(
    const ApiClient& api, std::string_view broadcasterId,
    std::string_view rewardId);

// The reward among FindManageableRewards whose title is `title` but for
// ASCII letter case: kDone with it, or kGone when none is. Fails as
// FindManageableRewards does.
[[nodiscard]] ApiResult<RewardOutcome> FindManageableRewardByTitle(
    const ApiClient& api, std::string_view broadcasterId,
    std::string_view title);

// PATCH /helix/channel_points/custom_rewards?broadcaster_id=B&id=R with
// what `change` sets: kDone with the reward as changed, kGone (404),
// kForbiddenClient, kTitleTaken (a title another reward holds),
// kUnauthorized, kRateLimited. Fails with "PATCH
// /helix/channel_points/custom_rewards: " and the reason: nothing to
// change, a malformed id, a title, prompt or cost as CreateReward refuses
// them (nothing sent), a transport failure, another status or a malformed
// answer.
[[nodiscard]] ApiResult<RewardOutcome> UpdateReward(
    const ApiClient& api, std::string_view broadcasterId,
    std::string_view rewardId, const RewardChange& change);

// PATCH /helix/channel_points/custom_rewards/redemptions?broadcaster_id=B&
// reward_id=R&id=X with {"status":"FULFILLED"} or {"status":"CANCELED"}:
// kDone; kNotUnfulfilled (400 or 404: settled already, or gone: nothing
// to do), kForbiddenClient, kUnauthorized, kRateLimited. Fails with "PATCH
// /helix/channel_points/custom_rewards/redemptions: " and the reason: a
// malformed id (nothing sent), a transport failure or another status.
[[nodiscard]] ApiResult<RewardOutcome> SetRedemptionStatus(
    const ApiClient& api, std::string_view broadcasterId,
    std::string_view rewardId, std::string_view redemptionId,
    RedemptionStatus status);

}  // namespace chorusdeck
