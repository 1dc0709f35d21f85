#include "chat/reply_guard.h"

#include <algorithm>

#include "chat/connection.h"
#include "console/console.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

void sendNow(tuneBot& bot, const std::string& reply, Clock::time_point now) {
  // A failed write shows up as the next read's failure.
  (void)Say(bot, reply);
  RecordReply(bot.replies, now);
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

bool SendReply(tuneBot& bot, std::string_view nick, std::string reply) {
  // A reply Say would refuse (a prompt too long for a message) is never
  // sent: silently, without a place in the queue or against the limits.
  if (!ValidateMessage(reply)) return false;
  const auto now = Clock::now();
  if (bot.replies.waiting.empty() && NextReplyTime(bot.replies, now) <= now) {
    sendNow(bot, reply, now);
    return true;
  }
  bot.replies.waiting.push_back({std::string(nick), std::move(reply)});
  printCyan(
      "[%s] Card reply held back by the chat's send limit (%d "
      "waiting).\n",
      timeStamp(), bot.replies.waiting.size());
  return true;
}

void SendDueReplies(tuneBot& bot) {
  while (!bot.replies.waiting.empty()) {
    const auto now = Clock::now();
    if (NextReplyTime(bot.replies, now) > now) return;
    const PendingReply reply = std::move(bot.replies.waiting.front());
    bot.replies.waiting.pop_front();
    sendNow(bot, reply.text, now);
  }
}

}  // namespace chorusdeck
