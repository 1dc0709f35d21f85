// "Redeem a card": the channel-point reward the bot makes, whose
// redemptions it deals cards for through the same desk as !card, and
// settles through the API: fulfilled once the card is answered, cancelled
// (the points refunded) when it cannot be. The reward is the broadcaster's:
// its calls and its EventSub socket use the channel owner's login
// (chorusdeck-login --broadcaster), or the bot's own when the bot chats as
// the owner with the right scope. Everything runs on the chat thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/rewards.h"
#include "auth/upkeep.h"
#include "chat/bot.h"
#include "chat/eventsub/message.h"
#include "chat/eventsub/recent_ids.h"
#include "chat/eventsub/session.h"

namespace chorusdeck {

// A change of a redemption or of the reward, waiting to be sent.
struct RewardCall {
  enum Kind { kFulfil, kRefund, kPause, kResume };
  Kind kind = kFulfil;
  std::string redemption;  // kFulfil, kRefund
  std::chrono::steady_clock::time_point due = {};
  int attempts = 0;
  bool refreshed = false;  // a 401 was answered with a refresh
};

// The most attempts a call gets before it is given up with a line.
inline constexpr int kMaxRewardCallAttempts = 5;
// The most calls waiting: beyond, the oldest is given up with a line (an
// API down for long while redemptions keep coming).
inline constexpr size_t kMaxRewardCalls = 256;

struct ChannelReward {
  RewardOptions options;
  std::string credentialsPath;  // whose reward_id is saved
  // The broadcaster's own login, kept alive apart from the bot's; null
  // when the bot's own serves.
  std::unique_ptr<TokenUpkeep> ownUpkeep;
  TokenUpkeep* upkeep = nullptr;  // the one whose token `api` carries
  ApiClient api;
  ChatIds ids;  // the broadcaster's: broadcasterId, userId (the same)
  std::string rewardId;
  bool pausedAtTwitch = false;  // as last set there
  RecentIds seen;               // redemptions handled
  // Redemptions whose card the desk holds: fulfilled when answered,
  // refunded when it is dropped.
  std::vector<std::string> dealt;
  std::deque<RewardCall> calls;
  // The owner's login looked at hourly, as the bot's own is.
  std::chrono::steady_clock::time_point nextUpkeep = {};
  SessionConfig session;
};

// Sets the reward up for `bot`'s channel, before the chat starts: chooses
// the login (the broadcaster's file, else the bot's own `botCred`),
// checks that it is the channel owner's with channel:manage:redemptions,
// finds the reward the file names (reward_id) or makes it (a title this
// program made already is taken up again), saves its id, and fills the
// reward's EventSub session. Nothing on any failure, after one line that
// says why and what to do: the bot then runs without the reward.
std::unique_ptr<ChannelReward> PrepareReward(tuneBot& bot,
                                             const OAuthCred& botCred,
                                             TokenUpkeep& botUpkeep,
                                             const AuthServer& identity,
                                             const HttpServer& apiServer);

// Takes `message` when it is a redemption of the reward: a card dealt
// through the desk on `outlet` (null: the chat is not live), or refunded
// with one cyan line. Duplicates and other rewards' redemptions are taken
// and left alone. False for any other message.
bool TakeRedemption(tuneBot& bot, ChannelReward& reward,
                    const ReplyOutlet* outlet, const EventSubMessage& message);

// A card answered: its redemption, if any, is to be fulfilled.
void CardAnswered(ChannelReward& reward, const Card& card);

// The reward's turn, before every wait: keeps the owner's login alive
// (hourly), refunds the dealt redemptions whose reply the desk dropped or
// could not send, follows the desk's pause with the reward's, and makes
// the calls due. Returns when it wants the next.
std::chrono::steady_clock::time_point RewardTurn(tuneBot& bot,
                                                 ChannelReward& reward);

// At the end of the run: refunds every redemption still dealt, then makes
// the calls left within a few seconds, whatever a stop request says.
void SettleRewardAtEnd(ChannelReward& reward);

}  // namespace chorusdeck
