/*
 * Manages a channel's custom rewards and their redemptions through Helix. Ids and values are
 * checked before a request is made, since the ids go into the query unescaped. A 200 is read into
 * a RewardOutcome, and refusal() names the refusals that the calls share; a status left unnamed
 * becomes a failure with the status text. The lookups by id and by title both filter the list from
 * listRewards, and CreateReward uses the title lookup to learn whose reward holds a taken title.
 */
#include "api/rewards.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/helix.h"
#include "ascii/ascii.h"
#include "http/answer.h"

namespace chorusdeck {
namespace {

using nlohmann::json;

constexpr std::string_view kRewardsPath =
    "/helix/channel_points/custom_rewards";
constexpr std::string_view kRedemptionsPath =
    "/helix/channel_points/custom_rewards/redemptions";
// The longest title and prompt taken from an answer, in bytes: their
// characters at four bytes each.
constexpr size_t kMaxTitleBytes = kMaxRewardTitleCharacters * 4;
constexpr size_t kMaxPromptBytes = kMaxRewardPromptCharacters * 4;

// Only the message is lowered, so the words must be given in lower case or they never match.
bool says(std::string_view message, std::string_view words) {
  return AsciiLowered(message).find(words) != std::string::npos;
}

// The kinds every reward call reads alike from a refusal; none for a
// status the call reads itself, or fails with.
std::optional<RewardOutcome> refusal(const ApiClient& api,
                                     const HttpAnswer& answer) {
  // The message is read before the status, so each kind returned carries the service's words. An
  // empty result drops them, and the callers build their failure from HelixStatusText instead.
  RewardOutcome out;
  out.message = HelixMessage(api, answer);
  switch (answer.status) {
    case 401:
      out.kind = RewardOutcome::kUnauthorized;
      return out;
    case 429:
      out.kind = RewardOutcome::kRateLimited;
      out.reset = RateLimitReset(answer);
      return out;
    case 404:
      out.kind = RewardOutcome::kGone;
      return out;
    case 403:
      if (says(out.message, "partner or affiliate")) {
        out.kind = RewardOutcome::kNotAffiliate;
        return out;
      }
      if (says(out.message, "client-id") || says(out.message, "client id")) {
        out.kind = RewardOutcome::kForbiddenClient;
        return out;
      }
      return std::nullopt;
    case 400:
      // "CREATE_CUSTOM_REWARD_DUPLICATE_REWARD", or words to that effect.
      if (says(out.message, "duplicate") ||
          (says(out.message, "title") &&
           (says(out.message, "taken") || says(out.message, "exists") ||
            says(out.message, "unique")))) {
        // The word duplicate is enough alone, but taken, exists or unique count only along with
        // title: "the title is already taken" lands here, while "the reward exists" goes on to the
        // next test.
        out.kind = RewardOutcome::kTitleTaken;
        return out;
      }
      if (says(out.message, "too_many") || says(out.message, "too many") ||
          says(out.message, "maximum")) {
        out.kind = RewardOutcome::kTooManyRewards;
        return out;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// One reward of an answer; none when its id or title is missing or
// malformed, or a text is too long.
std::optional<Reward> rewardOf(const json& item) {
  if (!item.is_object()) return std::nullopt;
  Reward reward;
  reward.id = TextMember(item, "id");
  reward.title = TextMember(item, "title");
  reward.prompt = TextMember(item, "prompt");
  // An empty prompt is allowed, an empty title is not. The limits are in bytes, so the texts need
  // no decoding, and a title within its character limit always fits, as UTF-8 takes at most four
  // bytes for one.
  if (!IsAnswerId(reward.id) || reward.title.empty() ||
      reward.title.size() > kMaxTitleBytes ||
      reward.prompt.size() > kMaxPromptBytes) {
    return std::nullopt;
  }
  if (const auto cost = item.find("cost");
      cost != item.end() && cost->is_number_integer()) {
    // An unsigned value above the int64 maximum would turn negative in a plain cast, so it is
    // capped: 2^63 becomes 2^63 - 1. A negative cost is held as a signed number and is kept as it
    // is.
    reward.cost = cost->is_number_unsigned()
                      ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                            cost->get<std::uint64_t>(),
                            std::numeric_limits<std::int64_t>::max()))
                      : cost->get<std::int64_t>();
  }
  // A member that is missing or not a boolean takes the given default, so a reward with neither
  // flag reads as enabled and not paused.
  const auto flag = [&](const char* name, bool otherwise) {
    const auto it = item.find(name);
    return it != item.end() && it->is_boolean() ? it->get<bool>() : otherwise;
  };
  reward.enabled = flag("is_enabled", true);
  reward.paused = flag("is_paused", false);
  return reward;
}

// Every reward of the answer's data; none when one is malformed.
std::optional<std::vector<Reward>> rewardsOf(std::string_view body) {
  // An empty data array gives an empty list, which is a good answer, unlike the empty optional for
  // a malformed one. One bad item discards the whole list, so a caller cannot mistake a partial
  // list for a full one.
  const auto document = JsonObject(body);
  if (!document) return std::nullopt;
  const auto data = document->find("data");
  if (data == document->end() || !data->is_array()) return std::nullopt;
  std::vector<Reward> rewards;
  for (const json& item : *data) {
    auto reward = rewardOf(item);
    if (!reward) return std::nullopt;
    rewards.push_back(std::move(*reward));
  }
  return rewards;
}

// The reason a reward's texts or numbers cannot be sent; empty when they
// can.
std::string refusedTexts(const std::optional<std::string>& title,
                         const std::optional<std::string>& prompt,
                         std::optional<std::int64_t> cost) {
  // An absent value is not tested, so UpdateReward can pass just what it changes. The title is
  // counted in characters, so 45 of four bytes each still pass.
  if (title &&
      (title->empty() || CountCharacters(*title) > kMaxRewardTitleCharacters)) {
    return "the title must be 1 to 45 characters";
  }
  if (prompt && CountCharacters(*prompt) > kMaxRewardPromptCharacters) {
    return "the prompt is longer than 200 characters";
  }
  if (cost && *cost < 1) return "the cost must be at least 1";
  return {};
}

// The id is put in as it is: the callers run IsQueryId on it first, or a byte such as & would
// start another parameter.
std::string rewardsQuery(std::string_view broadcasterId) {
  return std::string(kRewardsPath) +
         "?broadcaster_id=" + std::string(broadcasterId);
}

// The one reward of a 200 answer as kDone.
ApiResult<RewardOutcome> answeredReward(std::string_view operation,
                                        const HttpAnswer& answer) {
  const auto first = FirstData(answer.body);
  auto reward = first ? rewardOf(*first) : std::nullopt;
  if (!reward)
    return HelixFailure(operation, "the answer's reward is malformed");
  RewardOutcome out;
  out.reward = std::move(*reward);
  return out;
}

// GET of this client's rewards: all of them, or the one `rewardId` unless
// it is empty.
ApiResult<RewardOutcome> listRewards(const ApiClient& api,
                                     std::string_view broadcasterId,
                                     std::string_view rewardId) {
  constexpr std::string_view kOperation =
      "GET /helix/channel_points/custom_rewards";
  // An empty rewardId is valid here and means no filter, whereas an empty broadcasterId is refused
  // by IsQueryId.
  if (!IsQueryId(broadcasterId) ||
      (!rewardId.empty() && !IsQueryId(rewardId))) {
    return HelixFailure(kOperation, "an id is malformed");
  }
  // With this parameter Twitch lists only the rewards made under the same client id, the ones this
  // client may change.
  std::string path =
      rewardsQuery(broadcasterId) + "&only_manageable_rewards=true";
  if (!rewardId.empty()) path += "&id=" + std::string(rewardId);
  const auto answer =
      CallHelix(api, HelixRequest(api, kOperation, "GET", std::move(path)));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    if (auto out = refusal(api, *answer)) return std::move(*out);
    return HelixFailure(kOperation, HelixStatusText(api, *answer));
  }
  auto rewards = rewardsOf(answer->body);
  if (!rewards) {
    return HelixFailure(kOperation, "the answer's rewards are malformed");
  }
  RewardOutcome out;
  out.rewards = std::move(*rewards);
  return out;
}

RewardOutcome gone() {
  RewardOutcome out;
  out.kind = RewardOutcome::kGone;
  return out;
}

}  // namespace

// Creates the reward and, when the title is refused as taken, makes a second request to see
// whether one of this client's own rewards holds it. The result is then kTitleTakenByOwn with that
// reward filled in, or the first refusal unchanged.
ApiResult<RewardOutcome> CreateReward(const ApiClient& api,
                                      std::string_view broadcasterId,
                                      const NewReward& reward) {
  constexpr std::string_view kOperation =
      "POST /helix/channel_points/custom_rewards";
  if (!IsQueryId(broadcasterId)) {
    return HelixFailure(kOperation, "the broadcaster id is malformed");
  }
  if (const std::string refused =
          refusedTexts(reward.title, reward.prompt, reward.cost);
      !refused.empty()) {
    return HelixFailure(kOperation, refused);
  }
  if (reward.maxPerUserPerStream < 0 || reward.globalCooldownSeconds < 0) {
    return HelixFailure(kOperation, "a limit is negative");
  }
  // Redemptions that skip the queue are fulfilled at once; with false they wait as unfulfilled,
  // which SetRedemptionStatus needs in order to mark them.
  json body = {{"title", reward.title},
               {"cost", reward.cost},
               {"is_enabled", reward.enabled},
               {"should_redemptions_skip_request_queue", false}};
  if (!reward.prompt.empty()) body["prompt"] = reward.prompt;
  // Zero means no limit: the flag goes as false and the number is left out. A limit of 2 sends
  // true and 2. The cooldown below works alike.
  body["is_max_per_user_per_stream_enabled"] = reward.maxPerUserPerStream > 0;
  if (reward.maxPerUserPerStream > 0) {
    body["max_per_user_per_stream"] = reward.maxPerUserPerStream;
  }
  body["is_global_cooldown_enabled"] = reward.globalCooldownSeconds > 0;
  if (reward.globalCooldownSeconds > 0) {
    body["global_cooldown_seconds"] = reward.globalCooldownSeconds;
  }
  const auto answer =
      CallHelix(api, HelixRequest(api, kOperation, "POST",
                                  rewardsQuery(broadcasterId), JsonText(body)));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 200) return answeredReward(kOperation, *answer);
  auto out = refusal(api, *answer);
  if (!out) return HelixFailure(kOperation, HelixStatusText(api, *answer));
  if (out->kind != RewardOutcome::kTitleTaken) return std::move(*out);
  // Whose is it? One this client made can be taken up again.
  auto own = FindManageableRewardByTitle(api, broadcasterId, reward.title);
  // If the lookup itself fails, its error, which names the GET, is returned in place of the title
  // refusal.
  if (!own) return own;
  // None of this client's rewards has the title, so the first refusal stands, with its message.
  if (own->kind == RewardOutcome::kGone) return std::move(*out);
  if (own->kind == RewardOutcome::kDone) {
    own->kind = RewardOutcome::kTitleTakenByOwn;
  }
  return own;
}

ApiResult<RewardOutcome> FindManageableRewards(const ApiClient& api,
                                               std::string_view broadcasterId) {
  return listRewards(api, broadcasterId, {});
}

ApiResult<RewardOutcome> FindManageableReward(const ApiClient& api,
                                              std::string_view broadcasterId,
                                              std::string_view rewardId) {
  // listRewards takes an empty id as a request for all rewards, so it is stopped here.
  if (rewardId.empty()) {
    return HelixFailure("GET /helix/channel_points/custom_rewards",
                        "an id is malformed");
  }
  auto out = listRewards(api, broadcasterId, rewardId);
  if (!out || out->kind != RewardOutcome::kDone) return out;
  // The id is looked for in the answer, so a list that holds other rewards does not yield a wrong
  // one.
  const auto found = std::ranges::find(out->rewards, rewardId, &Reward::id);
  if (found == out->rewards.end()) return gone();
  // The copy must come before clear(), as found points into that list.
  out->reward = *found;
  out->rewards.clear();
  return out;
}

ApiResult<RewardOutcome> FindManageableRewardByTitle(
    const ApiClient& api, std::string_view broadcasterId,
    std::string_view title) {
  auto out = listRewards(api, broadcasterId, {});
  if (!out || out->kind != RewardOutcome::kDone) return out;
  const auto found =
      std::ranges::find_if(out->rewards, [&](const Reward& reward) {
        return EqualsIgnoringAsciiCase(reward.title, title);
      });
  if (found == out->rewards.end()) return gone();
  out->reward = *found;
  out->rewards.clear();
  return out;
}

ApiResult<RewardOutcome> UpdateReward(const ApiClient& api,
                                      std::string_view broadcasterId,
                                      std::string_view rewardId,
                                      const RewardChange& change) {
  constexpr std::string_view kOperation =
      "PATCH /helix/channel_points/custom_rewards";
  if (!IsQueryId(broadcasterId) || !IsQueryId(rewardId)) {
    return HelixFailure(kOperation, "an id is malformed");
  }
  if (const std::string refused =
          refusedTexts(change.title, change.prompt, change.cost);
      !refused.empty()) {
    return HelixFailure(kOperation, refused);
  }
  json body = json::object();
  // The tests are for presence, not for the value: paused set to false is sent and resumes the
  // reward, while an absent field is left out of the request.
  if (change.paused) body["is_paused"] = *change.paused;
  if (change.enabled) body["is_enabled"] = *change.enabled;
  if (change.cost) body["cost"] = *change.cost;
  if (change.title) body["title"] = *change.title;
  if (change.prompt) body["prompt"] = *change.prompt;
  if (body.empty()) return HelixFailure(kOperation, "nothing to change");
  const auto answer = CallHelix(
      api,
      HelixRequest(api, kOperation, "PATCH",
                   rewardsQuery(broadcasterId) + "&id=" + std::string(rewardId),
                   JsonText(body)));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 200) return answeredReward(kOperation, *answer);
  if (auto out = refusal(api, *answer)) return std::move(*out);
  return HelixFailure(kOperation, HelixStatusText(api, *answer));
}

ApiResult<RewardOutcome> SetRedemptionStatus(const ApiClient& api,
                                             std::string_view broadcasterId,
                                             std::string_view rewardId,
                                             std::string_view redemptionId,
                                             RedemptionStatus status) {
  constexpr std::string_view kOperation =
      "PATCH /helix/channel_points/custom_rewards/redemptions";
  if (!IsQueryId(broadcasterId) || !IsQueryId(rewardId) ||
      !IsQueryId(redemptionId)) {
    return HelixFailure(kOperation, "an id is malformed");
  }
  const json body = {{"status", status == RedemptionStatus::kFulfilled
                                    ? "FULFILLED"
                                    : "CANCELED"}};
  const auto answer = CallHelix(
      api, HelixRequest(api, kOperation, "PATCH",
                        std::string(kRedemptionsPath) +
                            "?broadcaster_id=" + std::string(broadcasterId) +
                            "&reward_id=" + std::string(rewardId) +
                            "&id=" + std::string(redemptionId),
                        JsonText(body)));
  if (!answer) return std::unexpected(answer.error());
  // The body of a 200 is not read, so the outcome has no reward in it.
  if (answer->status == 200) return RewardOutcome{};
  // Only an unfulfilled redemption can be marked: another, or one that is
  // gone, is refused with 400 or 404.
  if (answer->status == 400 || answer->status == 404) {
    // This must come before refusal(), which would turn the 404 into kGone and could read the 400
    // as a title or count problem.
    RewardOutcome out;
    out.kind = RewardOutcome::kNotUnfulfilled;
    out.message = HelixMessage(api, *answer);
    return out;
  }
  if (auto out = refusal(api, *answer)) return std::move(*out);
  return HelixFailure(kOperation, HelixStatusText(api, *answer));
}

}  // namespace chorusdeck
