#include "chat/reply_desk.h"

#include <algorithm>

#include "card/card.h"
#include "chat/bot.h"
#include "chat/connection.h"
#include "chat/cooldown.h"
#include "console/console.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view shownName(const PendingReply& reply) {
  return reply.nick.empty() ? reply.login : reply.nick;
}

// The card is answered: shown, counted and told of.
void answer(tuneBot& bot, const WrittenCard& written) {
  const PendingReply& reply = written.reply;
  ++bot.cardsAnswered;
  printCard("[%s] Card for %s: %s\n", timeStamp(), Visible(shownName(reply)),
            Visible(reply.prompt));
  if (bot.cardListeners.empty()) return;
  Card card;
  card.n = bot.cardsAnswered;
  card.at = written.at;
  card.channel = bot.Channel;
  card.nick = shownName(reply);
  card.login = reply.login;
  card.prompt = reply.prompt;
  for (const CardListener& sink : bot.cardListeners) sink(card);
}

// The one place a reply is written, and so where its card's answer starts.
void sendNow(tuneBot& bot, PendingReply reply, Clock::time_point now) {
  // A refusal from here on is taken to be this message's.
  ConfirmCard(bot);
  const std::string text = DistinctText(bot.replies, reply.text, now);
  const bool thread =
      bot.session.tagsGranted && bot.options.replyMode == ReplyMode::kThread;
  const Status said =
      Say(bot, text, thread ? std::string_view(reply.parentId) : "");
  // Part of the line may have gone out: the slot is taken either way.
  RecordReply(bot.replies, now);
  // A failed write shows up as the next read's failure. The line's end never
  // reached the socket, so the service has no reply and the card stays
  // unanswered.
  if (!said || !reply.card) return;
  RecordAnswered(bot.cooldown, reply.login, bot.Channel, now);
  WrittenCard written{std::move(reply), now, std::chrono::system_clock::now()};
  // Without tags no refusal names its message: the card counts at once.
  if (!bot.session.tagsGranted) {
    answer(bot, written);
    return;
  }
  bot.replies.unconfirmed = std::move(written);
}

size_t waitingCards(const ReplyDesk& guard) {
  return static_cast<size_t>(std::ranges::count_if(
      guard.waiting, [](const PendingReply& w) { return w.card; }));
}

// Sends `reply` at once when the limits allow and nothing waits; otherwise
// queues it.
void sendOrQueue(tuneBot& bot, PendingReply reply) {
  const auto now = Clock::now();
  if (bot.replies.waiting.empty() && NextReplyTime(bot.replies, now) <= now) {
    sendNow(bot, std::move(reply), now);
    return;
  }
  const bool card = reply.card;
  bot.replies.waiting.push_back(std::move(reply));
  if (card) {
    printCyan(
        "[%s] Card reply held back by the chat's send limit (%d "
        "waiting).\n",
        timeStamp(), bot.replies.waiting.size());
  } else {
    printCyan("[%s] Message held back by the chat's send limit (%d waiting).\n",
              timeStamp(), bot.replies.waiting.size());
  }
}

}  // namespace

Clock::time_point NextReplyTime(const ReplyDesk& guard, Clock::time_point now) {
  Clock::time_point next = now;
  if (!guard.sent.empty()) next = std::max(next, guard.sent.back() + kReplyGap);
  if (guard.sent.size() >= kRepliesPerWindow) {
    next = std::max(
        next, guard.sent[guard.sent.size() - kRepliesPerWindow] + kReplyWindow);
  }
  return next;
}

void RecordReply(ReplyDesk& guard, Clock::time_point now) {
  guard.sent.push_back(now);
  while (guard.sent.size() > kRepliesPerWindow) guard.sent.pop_front();
}

std::string DistinctText(ReplyDesk& guard, std::string_view text,
                         Clock::time_point now) {
  // The send limits keep the texts of one window to kRepliesPerWindow; the
  // count bounds the record whatever the clock says.
  while (!guard.recent.empty() &&
         (now - guard.recent.front().at >= kRepeatWindow ||
          guard.recent.size() >= kRepliesPerWindow)) {
    guard.recent.pop_front();
  }
  const auto last =
      std::find_if(guard.recent.rbegin(), guard.recent.rend(),
                   [text](const SentText& sent) { return sent.text == text; });
  const bool mark = last != guard.recent.rend() && !last->marked &&
                    text.size() + kRepeatMark.size() <= kMaxMessageBytes;
  guard.recent.push_back({now, std::string(text), mark});
  std::string sent(text);
  if (mark) sent += kRepeatMark;
  return sent;
}

bool AdmitReply(const tuneBot& bot, std::string_view nick,
                std::string_view name) {
  // One waiting reply per viewer: a viewer who spams cannot take the
  // queue from the others.
  const auto own =
      std::find_if(bot.replies.waiting.begin(), bot.replies.waiting.end(),
                   [nick](const PendingReply& waiting) {
                     return waiting.card && waiting.login == nick;
                   });
  if (own != bot.replies.waiting.end()) {
    printCyan("[%s] Card reply dropped: %s already has one waiting.\n",
              timeStamp(), Visible(name));
    return false;
  }
  const size_t cards = waitingCards(bot.replies);
  if (cards >= kMaxWaitingReplies) {
    printCyan(
        "[%s] Card reply dropped: %d replies already wait for the "
        "chat's send limit.\n",
        timeStamp(), cards);
    return false;
  }
  return true;
}

void SendReply(tuneBot& bot, PendingReply reply) {
  // A reply Say would refuse (a prompt too long for a message) is never
  // sent: silently, without a place in the queue or against the limits.
  if (!ValidateMessage(reply.text)) return;
  sendOrQueue(bot, std::move(reply));
}

void SendNotice(tuneBot& bot, std::string text) {
  if (!ValidateMessage(text)) return;
  for (PendingReply& waiting : bot.replies.waiting) {
    if (!waiting.card) {
      waiting.text = std::move(text);
      return;
    }
  }
  PendingReply notice;
  notice.text = std::move(text);
  notice.card = false;
  sendOrQueue(bot, std::move(notice));
}

void SendDueReplies(tuneBot& bot) {
  if (bot.replies.unconfirmed && *ConfirmTime(bot.replies) <= Clock::now()) {
    ConfirmCard(bot);
  }
  while (!bot.replies.waiting.empty()) {
    const auto now = Clock::now();
    if (NextReplyTime(bot.replies, now) > now) return;
    PendingReply reply = std::move(bot.replies.waiting.front());
    bot.replies.waiting.pop_front();
    sendNow(bot, std::move(reply), now);
  }
}

std::optional<Clock::time_point> ConfirmTime(const ReplyDesk& guard) {
  if (!guard.unconfirmed) return std::nullopt;
  return guard.unconfirmed->written + guard.refusalWindow;
}

void ConfirmCard(tuneBot& bot) {
  if (!bot.replies.unconfirmed) return;
  const WrittenCard written = std::move(*bot.replies.unconfirmed);
  bot.replies.unconfirmed.reset();
  answer(bot, written);
}

void RefusedByService(tuneBot& bot, std::string_view reason,
                      Clock::time_point now) {
  const auto confirm = ConfirmTime(bot.replies);
  if (!confirm || now >= *confirm) {
    printYellow("[%s] The chat service did not post the bot's message: %s.\n",
                timeStamp(), reason);
    return;
  }
  const PendingReply& reply = bot.replies.unconfirmed->reply;
  printYellow("[%s] The chat service did not post the card for %s: %s.\n",
              timeStamp(), Visible(shownName(reply)), reason);
  ForgetAnswered(bot.cooldown, reply.login);
  bot.replies.unconfirmed.reset();
}

}  // namespace chorusdeck
