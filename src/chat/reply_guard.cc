#include "chat/reply_guard.h"

#include <algorithm>

#include "chat/card.h"
#include "chat/connection.h"
#include "chat/cooldown.h"
#include "console/console.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// The one place a card reply is written, and so where its card counts as
// answered.
void sendNow(tuneBot& bot, const PendingReply& reply, Clock::time_point now) {
  const Status said = Say(bot, reply.text);
  // Part of the line may have gone out: the slot is taken either way.
  RecordReply(bot.replies, now);
  // A failed write shows up as the next read's failure. The line's end never
  // reached the socket, so the service has no reply and the card stays
  // unanswered.
  if (!said) return;
  RecordAnswered(bot.cooldown, reply.nick, bot.Channel, now);
  ++bot.cardsAnswered;
  printCyan("[%s] Card for %s: %s\n", timeStamp(), Visible(reply.nick),
            Visible(reply.prompt));
  if (bot.cardListeners.empty()) return;
  Card card;
  card.n = bot.cardsAnswered;
  card.at = std::chrono::system_clock::now();
  card.channel = bot.Channel;
  card.nick = reply.nick;
  card.prompt = reply.prompt;
  for (const CardListener& sink : bot.cardListeners) sink(card);
}

}  // namespace

Clock::time_point NextReplyTime(const ReplyGuard& guard,
                                Clock::time_point now) {
  Clock::time_point next = now;
  if (!guard.sent.empty()) next = std::max(next, guard.sent.back() + kReplyGap);
  if (guard.sent.size() >= kRepliesPerWindow) {
    next = std::max(
        next, guard.sent[guard.sent.size() - kRepliesPerWindow] + kReplyWindow);
  }
  return next;
}

void RecordReply(ReplyGuard& guard, Clock::time_point now) {
  guard.sent.push_back(now);
  while (guard.sent.size() > kRepliesPerWindow) guard.sent.pop_front();
}

bool AdmitReply(const tuneBot& bot, std::string_view nick) {
  // One waiting reply per viewer: a viewer who spams cannot take the
  // queue from the others.
  const auto own = std::find_if(
      bot.replies.waiting.begin(), bot.replies.waiting.end(),
      [nick](const PendingReply& waiting) { return waiting.nick == nick; });
  if (own != bot.replies.waiting.end()) {
    printCyan("[%s] Card reply dropped: %s already has one waiting.\n",
              timeStamp(), Visible(nick));
    return false;
  }
  if (bot.replies.waiting.size() >= kMaxWaitingReplies) {
    printCyan(
        "[%s] Card reply dropped: %d replies already wait for the "
        "chat's send limit.\n",
        timeStamp(), bot.replies.waiting.size());
    return false;
  }
  return true;
}

void SendReply(tuneBot& bot, PendingReply reply) {
  // A reply Say would refuse (a prompt too long for a message) is never
  // sent: silently, without a place in the queue or against the limits.
  if (!ValidateMessage(reply.text)) return;
  const auto now = Clock::now();
  if (bot.replies.waiting.empty() && NextReplyTime(bot.replies, now) <= now) {
    sendNow(bot, reply, now);
    return;
  }
  bot.replies.waiting.push_back(std::move(reply));
  printCyan(
      "[%s] Card reply held back by the chat's send limit (%d "
      "waiting).\n",
      timeStamp(), bot.replies.waiting.size());
}

void SendDueReplies(tuneBot& bot) {
  while (!bot.replies.waiting.empty()) {
    const auto now = Clock::now();
    if (NextReplyTime(bot.replies, now) > now) return;
    const PendingReply reply = std::move(bot.replies.waiting.front());
    bot.replies.waiting.pop_front();
    sendNow(bot, reply, now);
  }
}

}  // namespace chorusdeck
