/*
 * Runs a channel-point reward that deals cards, and settles redemptions by fulfilling or refunding
 * them through Twitch's API. PrepareReward comes first: it picks the login, finds or makes the
 * reward and fills in the session. TakeRedemption then enters an id in reward.dealt and deals the
 * card; CardAnswered or RewardTurn takes the id out again and queues a fulfil or a refund. Queued
 * calls are made in RewardTurn, which returns when it next has work, and at the end of the run in
 * SettleRewardAtEnd.
 */
#include "chat/eventsub/reward.h"

#include <algorithm>
#include <thread>

#include "auth/store.h"
#include "backoff/backoff.h"
#include "chat/handler.h"
#include "console/console.h"
#include "os/files.h"
#include "settings/settings.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRedemptionType =
    "channel.channel_points_custom_reward_redemption.add";

// The reward stays off for the run, for `why`, which says what to do.
std::nullptr_t off(std::string_view why) {
  // The null result lets PrepareReward write `return off(...)`; findOrMake and onRefused want only
  // the printed line.
  printWarning("[%s] The channel-point reward is off: %s\n", timeStamp(), why);
  return nullptr;
}

constexpr std::string_view kLoginHint =
    "run chorusdeck-login --client-id <id> --broadcaster as the channel's "
    "owner, then start the bot again";

bool hasScope(const Validation& validation, std::string_view scope) {
  return std::ranges::find(validation.scopes, scope) != validation.scopes.end();
}

// The reward the options describe, as Twitch takes it.
NewReward newReward(const RewardOptions& options) {
  NewReward made;
  made.title = options.title;
  made.cost = options.cost;
  made.prompt = "The bot deals you a card: a prompt for your next song.";
  made.maxPerUserPerStream = options.perViewer;
  return made;
}

// What of `found` differs from the options, to be changed.
RewardChange changeOf(const Reward& found, const RewardOptions& options) {
  // Only what differs is set: with 500 points in the options and 300 at Twitch, cost becomes 500
  // and an equal title stays unset. A reward switched off in the meantime is enabled again.
  RewardChange change;
  if (found.title != options.title) change.title = options.title;
  if (found.cost != options.cost) change.cost = options.cost;
  if (!found.enabled) change.enabled = true;
  // The cards start unpaused: so does the reward.
  if (found.paused) change.paused = false;
  return change;
}

// Asks whether a member is set, not what it holds: paused set to false is a change as well.
bool changes(const RewardChange& change) {
  return change.title || change.cost || change.enabled || change.paused ||
         change.prompt;
}

// Finds the reward the file names, else makes it. The reward's id, or
// nothing after the line that says why.
std::optional<std::string> findOrMake(ChannelReward& reward,
                                      const std::string& savedId) {
  const std::string& channel = reward.ids.broadcasterId;
  // Without a saved id there is nothing to look up, and the reward is made at once.
  if (!savedId.empty()) {
    const auto found = FindManageableReward(reward.api, channel, savedId);
    if (!found) {
      off("cannot look for the reward: " + VisibleText(found.error().message));
      return std::nullopt;
    }
    if (found->kind == RewardOutcome::kDone && found->reward) {
      const RewardChange change = changeOf(*found->reward, reward.options);
      if (changes(change)) {
        const auto changed = UpdateReward(reward.api, channel, savedId, change);
        // A failed update is not fatal: the reward exists and its id still serves, so the run goes
        // on with the old title or cost after a yellow line.
        if (!changed || changed->kind != RewardOutcome::kDone) {
          printYellow(
              "[%s] The channel-point reward could not be brought up to "
              "date with its settings: %s.\n",
              timeStamp(),
              VisibleText(changed ? changed->message
                                  : changed.error().message));
        }
      }
      return savedId;
    }
    // Deleted in the dashboard meanwhile: made again below.
    if (found->kind != RewardOutcome::kGone) {
      // Only kGone may go on to CreateReward. After any other refusal the old reward may still
      // exist, and a second one must not be made beside it.
      off("Twitch did not let the bot look for its reward (" +
          VisibleText(found->message) + ")");
      return std::nullopt;
    }
  }
  const auto made =
      CreateReward(reward.api, channel, newReward(reward.options));
  if (!made) {
    off("cannot make the reward: " + VisibleText(made.error().message));
    return std::nullopt;
  }
  switch (made->kind) {
    case RewardOutcome::kDone:
    // The title being taken by a reward of this same program counts as success: when the saved id
    // was lost, the existing reward's id is returned and the run goes on with it.
    case RewardOutcome::kTitleTakenByOwn:
      // Without the reward there is no id to return, so this ends in the general refusal after the
      // switch.
      if (!made->reward) break;
      printCyan("[%s] The channel-point reward \"%s\" (%d points) is %s.\n",
                timeStamp(), Visible(made->reward->title), made->reward->cost,
                made->kind == RewardOutcome::kDone ? "made" : "taken up again");
      return made->reward->id;
    case RewardOutcome::kTitleTaken:
      off("the channel has a reward named \"" +
          VisibleText(reward.options.title) +
          "\" that another program or the dashboard made, and Twitch lets "
          "only the program that made a reward fulfil or refund its "
          "redemptions; delete it in the dashboard or choose another "
          "CHORUSDECK_REWARD");
      return std::nullopt;
    case RewardOutcome::kNotAffiliate:
      off("the channel has no channel points (Twitch keeps them for "
          "Affiliate and Partner channels)");
      return std::nullopt;
    case RewardOutcome::kTooManyRewards:
      off("the channel has the 50 rewards Twitch allows; delete one in the "
          "dashboard");
      return std::nullopt;
    default:
      break;
  }
  off("Twitch refused to make the reward (" + VisibleText(made->message) + ")");
  return std::nullopt;
}

// The call's API request; its outcome, or a failure's words.
ApiResult<RewardOutcome> send(ChannelReward& reward, const RewardCall& call,
                              const ApiClient& api) {
  // `api` is passed beside `reward` so that SettleRewardAtEnd can send with time limits of its
  // own.
  const std::string& channel = reward.ids.broadcasterId;
  switch (call.kind) {
    case RewardCall::kFulfil:
    case RewardCall::kRefund:
      return SetRedemptionStatus(api, channel, reward.rewardId, call.redemption,
                                 call.kind == RewardCall::kFulfil
                                     ? RedemptionStatus::kFulfilled
                                     : RedemptionStatus::kCanceled);
    case RewardCall::kPause:
    case RewardCall::kResume: {
      RewardChange change;
      change.paused = call.kind == RewardCall::kPause;
      return UpdateReward(api, channel, reward.rewardId, change);
    }
  }
  return RewardOutcome{};
}

// Worded to follow "Cannot" in make's lines and "one to" in queue's.
std::string_view nameOf(const RewardCall& call) {
  switch (call.kind) {
    case RewardCall::kFulfil:
      return "fulfil a redemption";
    case RewardCall::kRefund:
      return "refund a redemption";
    case RewardCall::kPause:
      return "pause the reward";
    case RewardCall::kResume:
      return "resume the reward";
  }
  return "";
}

// Makes `call`: true when it is done with (made, or given up), false when
// it is to be tried again at call.due.
bool make(ChannelReward& reward, RewardCall& call, const ApiClient& api) {
  const auto outcome = send(reward, call, api);
  const auto now = Clock::now();
  // Counted before the limits below are compared and whatever the outcome, so rate limits and
  // token renewals use up attempts too.
  ++call.attempts;
  if (outcome) {
    switch (outcome->kind) {
      case RewardOutcome::kDone:
      case RewardOutcome::kNotUnfulfilled:  // settled already: nothing to do
        return true;
      case RewardOutcome::kRateLimited: {
        // Waited for in the loop's turn, never in a pause of its own.
        const auto wait = std::clamp<std::chrono::nanoseconds>(
            outcome->reset - std::chrono::system_clock::now(), 0s, 60s);
        // The reset is a system clock time and `due` a steady clock one, so only the distance is
        // carried over: a reset 5 minutes away waits 60 s, one already past waits 0 s.
        call.due = now + wait;
        // Being rate limited is allowed twice the attempts of a request that fails outright.
        if (call.attempts < kMaxRewardCallAttempts * 2) return false;
        break;  // given up, with the line below
      }
      case RewardOutcome::kUnauthorized:
        // `refreshed` allows one token renewal per call. A second refusal, or a renewal that
        // fails, ends in the yellow line below instead of a loop.
        if (!call.refreshed && reward.upkeep &&
            reward.upkeep->AfterRejectedLogin()) {
          call.refreshed = true;
          reward.api.token =
              std::string(AccessTokenOf(reward.upkeep->ForLogin()));
          call.due = now;
          return false;
        }
        break;
      default:
        break;
    }
    // Reached by refusals that trying again would not help. Returning true takes the call off the
    // queue although it was not carried out.
    printYellow(
        "[%s] Cannot %s: Twitch answered %s.\n", timeStamp(), nameOf(call),
        VisibleText(outcome->message.empty() ? "no" : outcome->message));
    return true;
  }
  // No outcome here, only an error. It is tried again after a pause from Backoff until
  // kMaxRewardCallAttempts is reached.
  if (call.attempts >= kMaxRewardCallAttempts) {
    printYellow("[%s] Cannot %s: %s.\n", timeStamp(), nameOf(call),
                VisibleText(outcome.error().message));
    return true;
  }
  call.due = now + Backoff(1s, 30s, call.attempts);
  return false;
}

void queue(ChannelReward& reward, RewardCall::Kind kind,
           std::string redemption = {}) {
  // When the queue is full the oldest call gives way, not the new one, so it holds at most
  // kMaxRewardCalls.
  if (reward.calls.size() >= kMaxRewardCalls) {
    printYellow(
        "[%s] Too many calls wait for Twitch's API: one to %s is given "
        "up.\n",
        timeStamp(), nameOf(reward.calls.front()));
    reward.calls.pop_front();
  }
  // Due at once, so the next pass over the queue tries it.
  reward.calls.push_back({kind, std::move(redemption), Clock::now()});
}

// Only queues the call and leaves reward.dealt alone. A caller whose id stands there has to take
// it out, or CardAnswered could still queue a fulfil for the same redemption.
void refund(ChannelReward& reward, const std::string& id,
            std::string_view why) {
  printCyan("[%s] A channel-point redemption is refunded: %s.\n", timeStamp(),
            why);
  queue(reward, RewardCall::kRefund, id);
}

bool waitsInDesk(const tuneBot& bot, const std::string& redemption) {
  return std::ranges::any_of(bot.replies.waiting, [&](const PendingReply& r) {
    return r.redemption == redemption;
  });
}

}  // namespace

std::unique_ptr<ChannelReward> PrepareReward(tuneBot& bot,
                                             const OAuthCred& botCred,
                                             TokenUpkeep& botUpkeep,
                                             const AuthServer& identity,
                                             const HttpServer& apiServer) {
  auto reward = std::make_unique<ChannelReward>();
  reward->options = bot.options.reward;
  reward->credentialsPath = bot.PrivatePath;
  reward->upkeep = &botUpkeep;
  // The login comes as a set: cred, credentialsPath and upkeep start as the bot's and are all
  // switched together below. Changing one alone would renew, or save the reward's id to, the wrong
  // file.
  OAuthCred cred = botCred;
  const std::string file =
      BroadcasterCredentialsPath(CredentialsUse::kRead).path;
  const auto info = file.empty() ? Result<std::optional<FileInfo>>(std::nullopt)
                                 : InfoOf(file, "");
  // When this block is skipped the bot's own login is used, and it must then pass the owner check
  // below itself.
  if (info && *info) {
    auto loaded = LoadCredentials(file);
    if (!loaded) {
      return off(VisibleText(loaded.error().message) + "; " +
                 std::string(kLoginHint));
    }
    reward->credentialsPath = file;
    WarnIfOthersCanRead(file);
    WarnIfOthersCanReplace(file);
    reward->ownUpkeep = std::make_unique<TokenUpkeep>(file, *loaded, identity,
                                                      bot.options.Upkeep);
    reward->upkeep = reward->ownUpkeep.get();
    cred = reward->upkeep->ForLogin();
  }
  reward->api =
      ApiClient{apiServer, cred.ClientID, std::string(AccessTokenOf(cred))};
  const auto validation = ValidateToken(identity, reward->api.token);
  if (!validation) {
    return off("cannot check the channel owner's login: " +
               VisibleText(validation.error().message));
  }
  if (!validation->valid) {
    return off("Twitch refused the channel owner's login; " +
               std::string(kLoginHint));
  }
  if (!hasScope(*validation, kRedemptionScopes)) {
    return off(
        "the login lacks the scope channel:manage:redemptions, which "
        "the reward needs; " +
        std::string(kLoginHint));
  }
  // The credentials may lack the client id; the validated token tells it. This has to come before
  // GetUserId, the first call made with reward->api.
  if (reward->api.clientId.empty()) reward->api.clientId = validation->clientId;
  const auto channelId = GetUserId(reward->api, bot.Channel);
  if (!channelId) {
    return off("cannot find the channel's id: " +
               VisibleText(channelId.error().message));
  }
  // A valid login with the right scope is still turned down when it belongs to another user, such
  // as a bot account that is not the channel's owner.
  if (validation->userId != *channelId) {
    return off("the login is @" + VisibleText(validation->login) +
               "'s, not the owner's of #" + bot.Channel + "; " +
               std::string(kLoginHint));
  }
  reward->ids = ChatIds{*channelId, validation->userId, validation->login,
                        validation->clientId};
  const auto id = findOrMake(*reward, cred.RewardId);
  if (!id) return nullptr;
  reward->rewardId = *id;
  // Written only when the id is new, so an ordinary restart leaves the file alone. A failed save
  // does not stop the reward.
  if (*id != cred.RewardId) {
    if (auto saved =
            SaveRewardId(reward->credentialsPath, *id, kLockWait, bot.stopFd);
        !saved) {
      printYellow(
          "[%s] The reward's id was not saved (%s): the next start "
          "takes the reward up again by its title.\n",
          timeStamp(), VisibleText(saved.error().message));
    }
  }

  SessionConfig& session = reward->session;
  session.base = bot.options.eventSubServer;
  session.api = reward->api;
  session.subscriptionType = kRedemptionType;
  // The callbacks hold the object's plain address, which stays the same when the unique_ptr is
  // moved. They must not be called after the ChannelReward is gone.
  ChannelReward* const r = reward.get();
  session.resolveIds = [r] { return Result<ChatIds>(r->ids); };
  session.subscribe = [r](const ApiClient& api, std::string_view sessionId,
                          const ChatIds& ids) {
    return CreateRedemptionSubscription(api, sessionId, ids.broadcasterId,
                                        r->rewardId);
  };
  // The new token goes to two places: the session gets it as the result, and r->api keeps it for
  // the queued calls.
  session.refreshToken = [r]() -> std::optional<std::string> {
    if (!r->upkeep->AfterRejectedLogin()) return std::nullopt;
    r->api.token = std::string(AccessTokenOf(r->upkeep->ForLogin()));
    return r->api.token;
  };
  session.onRefused = [](std::string_view what) {
    off("Twitch " + std::string(what) + "; " + std::string(kLoginHint));
  };
  session.stopFd = bot.stopFd;
  // The login was validated just above, so the first upkeep is a full interval away.
  reward->nextUpkeep = Clock::now() + bot.options.Upkeep.validateEvery;
  return reward;
}

bool TakeRedemption(tuneBot& bot, ChannelReward& reward,
                    const ReplyOutlet* outlet, const EventSubMessage& message) {
  // False means only that the message carries no redemption. One that is ignored below still
  // returns true, as dealt with.
  if (!message.redemption) return false;
  const EventSubRedemption& redeemed = *message.redemption;
  // Another reward's redemptions and those already settled, say with status "fulfilled", are left
  // alone: neither dealt nor refunded.
  if (redeemed.rewardId != reward.rewardId ||
      redeemed.broadcasterId != reward.ids.broadcasterId ||
      redeemed.status != "unfulfilled") {
    return true;
  }
  // Noted before anything is done, so a second notification with the same id stops here and causes
  // no second card or refund.
  if (!Remember(reward.seen, redeemed.id, Clock::now())) return true;
  const std::string name =
      redeemed.displayName.empty() ? redeemed.login : redeemed.displayName;
  printCyan("[%s] %s redeemed a card.\n", timeStamp(), Visible(name));
  // A null outlet means no chat to answer in, so the points go back at once and the id never
  // enters reward.dealt.
  if (outlet == nullptr) {
    refund(reward, redeemed.id, "the bot is not connected to the chat");
    return true;
  }
  // Dealt before the deal: a reply sent at once is answered within it.
  reward.dealt.push_back(redeemed.id);
  if (!DealRedeemedCard(bot, *outlet, redeemed.login, name, redeemed.id)) {
    // Taken out along with the refund; left in, RewardTurn would find no waiting reply for the id
    // and refund it a second time.
    std::erase(reward.dealt, redeemed.id);
    refund(reward, redeemed.id, "the card was not dealt");
  }
  return true;
}

void CardAnswered(ChannelReward& reward, const Card& card) {
  if (card.redemption.empty()) return;
  // An id no longer in reward.dealt was settled before, so a repeated call queues nothing and no
  // fulfil follows a refund.
  const auto dealt = std::ranges::find(reward.dealt, card.redemption);
  if (dealt == reward.dealt.end()) return;
  reward.dealt.erase(dealt);
  queue(reward, RewardCall::kFulfil, card.redemption);
}

Clock::time_point RewardTurn(tuneBot& bot, ChannelReward& reward) {
  // Upkeep keeps its own interval however often the turn comes. ownUpkeep is set only when the
  // broadcaster's credentials were loaded.
  if (const auto now = Clock::now(); now >= reward.nextUpkeep) {
    reward.nextUpkeep = now + bot.options.Upkeep.validateEvery;
    if (reward.ownUpkeep) {
      reward.api.token =
          std::string(AccessTokenOf(reward.ownUpkeep->ForLogin()));
      // The session's configuration holds its own copy of the token, so both copies are replaced
      // together.
      reward.session.api.token = reward.api.token;
    }
  }
  // A reply that left the desk unanswered (a send that failed, a queue
  // cleared from the dock) will never fulfil its redemption.
  std::erase_if(reward.dealt, [&](const std::string& id) {
    // An id stays in reward.dealt as long as a reply with that redemption waits in the desk.
    if (waitsInDesk(bot, id)) return false;
    refund(reward, id, "its card's reply was not sent");
    return true;
  });
  if (bot.replies.cardsPaused != reward.pausedAtTwitch) {
    // Records what was asked for, not what Twitch confirmed, so one change of cardsPaused queues
    // one call and not another on each turn.
    reward.pausedAtTwitch = bot.replies.cardsPaused;
    queue(reward,
          reward.pausedAtTwitch ? RewardCall::kPause : RewardCall::kResume);
  }
  // The earliest moment there is work again: the next upkeep, or the due time of a waiting call if
  // that comes sooner.
  auto next = reward.nextUpkeep;
  // Read again after the queueing above: a call queued in this turn is due no later than this, so
  // it is made now and not a turn later.
  const auto now = Clock::now();
  for (auto call = reward.calls.begin(); call != reward.calls.end();) {
    if (call->due > now) {
      next = std::min(next, call->due);
      ++call;
      continue;
    }
    // A finished call is erased and the loop goes on from the iterator erase returns. One to be
    // retried stays, with the later due that make gave it.
    if (make(reward, *call, reward.api)) {
      call = reward.calls.erase(call);
    } else {
      next = std::min(next, call->due);
      ++call;
    }
  }
  return next;
}

void SettleRewardAtEnd(ChannelReward& reward) {
  if (!reward.dealt.empty()) {
    printCyan("[%s] Refunding %d channel-point redemption%s not answered.\n",
              timeStamp(), reward.dealt.size(),
              reward.dealt.size() == 1 ? "" : "s");
  }
  // Queued before the pause, so with two ids in reward.dealt the order is: calls already waiting,
  // two refunds, the pause.
  for (const std::string& id : reward.dealt) {
    queue(reward, RewardCall::kRefund, id);
  }
  reward.dealt.clear();
  // A pause or resume still waiting is moot: the reward is paused while the
  // bot is away, so that no one spends points on a card no one deals (the
  // next start resumes it).
  std::erase_if(reward.calls, [](const RewardCall& call) {
    return call.kind == RewardCall::kPause || call.kind == RewardCall::kResume;
  });
  queue(reward, RewardCall::kPause);
  // The refunds are owed whatever ended the run: a stop request does not
  // cut these calls short, a few seconds do.
  ApiClient api = reward.api;
  api.server.stopFd = -1;
  api.server.connectTimeout = 3s;
  api.server.totalTimeout = 5s;
  const auto end = Clock::now() + 10s;
  // The end is checked between calls, so one begun shortly before it may finish after it.
  while (!reward.calls.empty() && Clock::now() < end) {
    RewardCall& call = reward.calls.front();
    if (call.due > Clock::now()) {
      // A rate limit's reset, or a retry's pause: the end comes first.
      if (call.due > end) break;
      std::this_thread::sleep_until(call.due);
    }
    // Only the front call is worked on, which keeps the order. One to be retried stays in front,
    // and the next pass waits for its due time.
    if (make(reward, call, api)) reward.calls.pop_front();
  }
}

}  // namespace chorusdeck
