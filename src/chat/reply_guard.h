// Keeps card replies within the chat service's send limits for an ordinary
// account (one message a second and twenty in thirty seconds in a channel;
// more gets the bot ignored for an hour), whatever the viewers do, and
// counts a card as answered once its reply is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace chorusdeck {

using namespace std::chrono_literals;

struct tuneBot;

// A card reply on its way: sent at once, or waiting for the send limits.
struct PendingReply {
  std::string nick;    // the viewer who asked
  std::string prompt;  // the card's prompt, for the card's listeners
  std::string text;    // what is said in the channel
};

// What the limits are checked against, kept in the bot record.
struct ReplyGuard {
  std::deque<std::chrono::steady_clock::time_point> sent;  // last 20 sends
  std::deque<PendingReply> waiting;  // at most kMaxWaitingReplies
};

// The limits, each with a small margin for the network's jitter.
inline constexpr std::chrono::nanoseconds kReplyGap = 1100ms;
inline constexpr std::chrono::nanoseconds kReplyWindow = 31s;
inline constexpr size_t kRepliesPerWindow = 20;

// Replies held back at most; beyond that a reply is dropped.
inline constexpr size_t kMaxWaitingReplies = 5;

// The earliest time the next reply may go out, given what was sent.
std::chrono::steady_clock::time_point NextReplyTime(
    const ReplyGuard& guard, std::chrono::steady_clock::time_point now);

// Records that a reply went out at `now`.
void RecordReply(ReplyGuard& guard, std::chrono::steady_clock::time_point now);

// True when a reply to `nick`'s card could be sent or queued now; false,
// saying why in a cyan line, when a reply to `nick` already waits or the
// queue is full. Asked before the reply is made, so that a card that would
// be dropped costs no draw.
bool AdmitReply(const tuneBot& bot, std::string_view nick);

// Sends the reply to a card that AdmitReply has let in, with Say at once if
// the limits allow and nothing waits; otherwise queues it, saying so in a
// cyan line. A reply Say would refuse is dropped silently.
//
// Once a reply is written (here, or later by SendDueReplies) its card is
// answered: the cyan line "Card for <nick>: <prompt>", the cooldown counted
// from then, bot.cardsAnswered one up and a Card for each of
// bot.cardListeners. A write that fails (it shows up as the next read's
// failure) answers nothing, and a reply still queued never answers.
void SendReply(tuneBot& bot, PendingReply reply);

// Sends the queued replies whose time has come, as SendReply does.
void SendDueReplies(tuneBot& bot);

}  // namespace chorusdeck
