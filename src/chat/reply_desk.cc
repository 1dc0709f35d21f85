#include "chat/reply_desk.h"

#include <algorithm>

#include "card/card.h"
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
void answer(ReplyDesk& desk, std::string_view channel,
            const WrittenCard& written) {
  const PendingReply& reply = written.reply;
  ++desk.cardsAnswered;
  printCard("[%s] Card for %s: %s\n", timeStamp(), Visible(shownName(reply)),
            Visible(reply.prompt));
  if (desk.cardListeners.empty()) return;
  Card card;
  card.n = desk.cardsAnswered;
  card.at = written.at;
  card.channel = std::string(channel);
  card.nick = shownName(reply);
  card.login = reply.login;
  card.prompt = reply.prompt;
  card.redemption = reply.redemption;
  for (const CardListener& sink : desk.cardListeners) sink(card);
}

// The one place a reply is written, and so where its card's answer starts.
void sendNow(ReplyDesk& desk, const ReplyOutlet& out, PendingReply reply,
             Clock::time_point now) {
  // A refusal from here on is taken to be this message's.
  ConfirmCard(desk, out.channel);
  const std::string text = DistinctText(desk, reply.text, now);
  const Status said =
      out.sender.say(out.sender.link, text,
                     out.thread ? std::string_view(reply.parentId) : "");
  // Part of the line may have gone out: the slot is taken either way.
  RecordReply(desk, now);
  if (!said && out.sender.heldUntil) {
    if (const auto until = out.sender.heldUntil(out.sender.link)) {
      // Not sent, and not lost: first in line once the hold is over, and
      // no repeat of a message the service never had.
      desk.heldUntil = *until;
      desk.recent.pop_back();
      const bool card = reply.card;
      desk.waiting.push_front(std::move(reply));
      printCyan("[%s] %s held back by Twitch's rate limit (%d waiting).\n",
                timeStamp(), card ? "Card reply" : "Message",
                desk.waiting.size());
      return;
    }
  }
  // A failed write shows up as the next read's failure. The line's end never
  // reached the socket, so the service has no reply and the card stays
  // unanswered.
  if (!said || !reply.card) return;
  RecordAnswered(desk.cooldown, reply.login, out.channel, now);
  WrittenCard written{std::move(reply), now, std::chrono::system_clock::now()};
  // Without tags no refusal names its message: the card counts at once.
  if (!out.tagsGranted) {
    answer(desk, out.channel, written);
    return;
  }
  desk.unconfirmed = std::move(written);
}

size_t waitingCards(const ReplyDesk& desk) {
  return static_cast<size_t>(std::ranges::count_if(
      desk.waiting, [](const PendingReply& w) { return w.card; }));
}

// Sends `reply` at once when the limits allow and nothing waits; otherwise
// queues it.
void sendOrQueue(ReplyDesk& desk, const ReplyOutlet& out, PendingReply reply,
                 Clock::time_point now) {
  if (desk.waiting.empty() && NextReplyTime(desk, now) <= now) {
    sendNow(desk, out, std::move(reply), now);
    return;
  }
  const bool card = reply.card;
  desk.waiting.push_back(std::move(reply));
  if (card) {
    printCyan(
        "[%s] Card reply held back by the chat's send limit (%d "
        "waiting).\n",
        timeStamp(), desk.waiting.size());
  } else {
    printCyan("[%s] Message held back by the chat's send limit (%d waiting).\n",
              timeStamp(), desk.waiting.size());
  }
}

}  // namespace

Clock::time_point NextReplyTime(const ReplyDesk& desk, Clock::time_point now) {
  Clock::time_point next = std::max(now, desk.heldUntil);
  if (!desk.sent.empty()) next = std::max(next, desk.sent.back() + kReplyGap);
  if (desk.sent.size() >= kRepliesPerWindow) {
    next = std::max(
        next, desk.sent[desk.sent.size() - kRepliesPerWindow] + kReplyWindow);
  }
  return next;
}

void RecordReply(ReplyDesk& desk, Clock::time_point now) {
  desk.sent.push_back(now);
  while (desk.sent.size() > kRepliesPerWindow) desk.sent.pop_front();
}

std::string DistinctText(ReplyDesk& desk, std::string_view text,
                         Clock::time_point now) {
  // The send limits keep the texts of one window to kRepliesPerWindow; the
  // count bounds the record whatever the clock says.
  while (!desk.recent.empty() &&
         (now - desk.recent.front().at >= kRepeatWindow ||
          desk.recent.size() >= kRepliesPerWindow)) {
    desk.recent.pop_front();
  }
  const auto last =
      std::find_if(desk.recent.rbegin(), desk.recent.rend(),
                   [text](const SentText& sent) { return sent.text == text; });
  const bool mark = last != desk.recent.rend() && !last->marked &&
                    text.size() + kRepeatMark.size() <= kMaxMessageBytes;
  desk.recent.push_back({now, std::string(text), mark});
  std::string sent(text);
  if (mark) sent += kRepeatMark;
  return sent;
}

bool AdmitReply(const ReplyDesk& desk, std::string_view nick,
                std::string_view name) {
  // One waiting reply per viewer: a viewer who spams cannot take the
  // queue from the others.
  const auto own = std::find_if(desk.waiting.begin(), desk.waiting.end(),
                                [nick](const PendingReply& waiting) {
                                  return waiting.card && waiting.login == nick;
                                });
  if (own != desk.waiting.end()) {
    printCyan("[%s] Card reply dropped: %s already has one waiting.\n",
              timeStamp(), Visible(name));
    return false;
  }
  const size_t cards = waitingCards(desk);
  if (cards >= kMaxWaitingReplies) {
    printCyan(
        "[%s] Card reply dropped: %d replies already wait for the "
        "chat's send limit.\n",
        timeStamp(), cards);
    return false;
  }
  return true;
}

bool TakesCard(ReplyDesk& desk, std::string_view channel,
               std::string_view login, std::string_view name,
               Clock::time_point now) {
  if (desk.cardsPaused) {
    if (!desk.pauseTold) {
      desk.pauseTold = true;
      printCyan("[%s] Cards paused: %s asked.\n", timeStamp(), Visible(name));
    }
    return false;
  }
  return CooldownAllows(desk.cooldown, channel, login, name, now) &&
         AdmitReply(desk, login, name);
}

void SetPaused(ReplyDesk& desk, const ReplyOutlet& out, bool paused,
               std::string_view name, Clock::time_point now) {
  if (desk.cardsPaused == paused) return;
  desk.cardsPaused = paused;
  desk.pauseTold = false;
  if (paused) {
    printCyan("[%s] Cards paused by %s.\n", timeStamp(), Visible(name));
    SendNotice(desk, out, std::string(kPauseNotice), now);
  } else {
    printCyan("[%s] Cards resumed by %s.\n", timeStamp(), Visible(name));
    SendNotice(desk, out, std::string(kResumeNotice), now);
  }
}

void SendReply(ReplyDesk& desk, const ReplyOutlet& out, PendingReply reply,
               Clock::time_point now) {
  // A reply Say would refuse (a prompt too long for a message) is never
  // sent: silently, without a place in the queue or against the limits.
  if (!ValidateMessage(reply.text)) return;
  sendOrQueue(desk, out, std::move(reply), now);
}

void SendNotice(ReplyDesk& desk, const ReplyOutlet& out, std::string text,
                Clock::time_point now) {
  if (!ValidateMessage(text)) return;
  for (PendingReply& waiting : desk.waiting) {
    if (!waiting.card) {
      waiting.text = std::move(text);
      return;
    }
  }
  PendingReply notice;
  notice.text = std::move(text);
  notice.card = false;
  sendOrQueue(desk, out, std::move(notice), now);
}

void SendDueReplies(ReplyDesk& desk, const ReplyOutlet& out,
                    Clock::time_point now) {
  if (desk.unconfirmed && *ConfirmTime(desk) <= now) {
    ConfirmCard(desk, out.channel);
  }
  while (!desk.waiting.empty() && NextReplyTime(desk, now) <= now) {
    PendingReply reply = std::move(desk.waiting.front());
    desk.waiting.pop_front();
    sendNow(desk, out, std::move(reply), now);
  }
}

std::optional<Clock::time_point> ConfirmTime(const ReplyDesk& desk) {
  if (!desk.unconfirmed) return std::nullopt;
  return desk.unconfirmed->written + desk.refusalWindow;
}

void ConfirmCard(ReplyDesk& desk, std::string_view channel) {
  if (!desk.unconfirmed) return;
  const WrittenCard written = std::move(*desk.unconfirmed);
  desk.unconfirmed.reset();
  answer(desk, channel, written);
}

void RefusedByService(ReplyDesk& desk, std::string_view reason,
                      Clock::time_point now) {
  const auto confirm = ConfirmTime(desk);
  if (!confirm || now >= *confirm) {
    printYellow("[%s] The chat service did not post the bot's message: %s.\n",
                timeStamp(), reason);
    return;
  }
  const PendingReply& reply = desk.unconfirmed->reply;
  printYellow("[%s] The chat service did not post the card for %s: %s.\n",
              timeStamp(), Visible(shownName(reply)), reason);
  ForgetAnswered(desk.cooldown, reply.login);
  desk.unconfirmed.reset();
}

}  // namespace chorusdeck
