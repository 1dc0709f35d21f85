// Keeps card replies within the chat service's send limits for an ordinary
// account (one message a second and twenty in thirty seconds in a channel;
// more gets the bot ignored for an hour), whatever the viewers do, keeps a
// repeated reply from being dropped as a duplicate, and counts a card as
// answered once its reply is written and not refused; it also holds the
// viewers' cooldown and the moderators' pause, and tells the card's
// listeners. It sends through the transport's ChatSender and reads the
// clock only through the times it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/card.h"
#include "chat/cooldown.h"
#include "chat/sender.h"

namespace chorusdeck {

using namespace std::chrono_literals;

// A card reply on its way: sent at once, or waiting for the send limits.
struct PendingReply {
  std::string login;     // the viewer who asked (empty for the bot's own)
  std::string prompt;    // the card's prompt, for the card's listeners
  std::string text;      // what is said in the channel
  std::string nick;      // the viewer as shown: a display name; empty: login
  std::string parentId;  // the asking message's id: the reply answers it
  bool card = true;      // false: a message of the bot's own ("Cards paused.")
  std::string redemption = {};  // the channel-point redemption it answers
};

// A message sent lately, for the repeat rule.
struct SentText {
  std::chrono::steady_clock::time_point at;
  std::string text;     // as asked for, without kRepeatMark
  bool marked = false;  // it went out with kRepeatMark
};

// A card whose reply was written while the service may still refuse it.
struct WrittenCard {
  PendingReply reply;
  std::chrono::steady_clock::time_point written;
  std::chrono::system_clock::time_point at;  // for the card's record
};

// The limits, each with a small margin for the network's jitter.
inline constexpr std::chrono::nanoseconds kReplyGap = 1100ms;
inline constexpr std::chrono::nanoseconds kReplyWindow = 31s;
inline constexpr size_t kRepliesPerWindow = 20;

// What the bot says in the chat when a moderator pauses or resumes the
// cards: its only messages that are no card's reply.
inline constexpr std::string_view kPauseNotice = "Cards paused.";
inline constexpr std::string_view kResumeNotice = "Cards are back.";

// Replies held back at most; beyond that a reply is dropped. One message of
// the bot's own may wait beside them.
inline constexpr size_t kMaxWaitingReplies = 5;

// The service drops a message identical to one the account sent less than
// 30 seconds before (here with the same margin as kReplyWindow). A repeat
// goes out with kRepeatMark, a space and U+034F COMBINING GRAPHEME JOINER:
// a different message to the service, the same one to the viewers.
inline constexpr std::chrono::nanoseconds kRepeatWindow = 31s;
inline constexpr std::string_view kRepeatMark = " \xcd\x8f";

// With tags, the service answers a message it did not post with a NOTICE
// within a round trip; a card's reply unrefused this long counts. Below
// kReplyGap, so that at most one card waits for it.
inline constexpr std::chrono::nanoseconds kRefusalWindow = 1s;

// The bot's replies, kept in the bot record: what the limits are checked
// against, the cooldown, the pause and who is told of an answered card.
struct ReplyDesk {
  std::deque<std::chrono::steady_clock::time_point> sent;  // last 20 sends
  std::deque<PendingReply> waiting;  // kMaxWaitingReplies cards, one other
  std::deque<SentText> recent;       // within kRepeatWindow; at most 20
  // Written with the tags granted, not yet answered: see ConfirmCard.
  std::optional<WrittenCard> unconfirmed;
  std::chrono::nanoseconds refusalWindow = kRefusalWindow;
  // The transport takes no message before this (its rate limit's reset).
  std::chrono::steady_clock::time_point heldUntil{};
  CardCooldown cooldown;
  // A moderator's !cardpause, until !cardresume: cards get no reply.
  bool cardsPaused = false;
  bool pauseTold = false;  // the console heard of a card asked while paused
  // Listeners told of every answered card, in order; none by default.
  std::vector<CardListener> cardListeners;
  std::uint64_t cardsAnswered = 0;
};

// The connection the desk's replies go out on, as the desk needs it.
struct ReplyOutlet {
  ChatSender sender;
  std::string_view channel;  // the joined channel, without '#'
  // The service granted the tags: a refusal names the message, so a card
  // counts only once its refusal window has passed.
  bool tagsGranted = false;
  bool thread = false;  // a reply answers the asking message
};

// The earliest time the next reply may go out, given what was sent and
// desk.heldUntil.
std::chrono::steady_clock::time_point NextReplyTime(
    const ReplyDesk& desk, std::chrono::steady_clock::time_point now);

// Records that a reply went out at `now`.
void RecordReply(ReplyDesk& desk, std::chrono::steady_clock::time_point now);

// What to send for `text` at `now`, remembered in desk.recent: `text`
// itself unless a message of the same text went out within kRepeatWindow
// before; then `text` with kRepeatMark if the last of them went without it,
// and without if it had it, so that each differs from the one before. A
// text the mark would make longer than 512 bytes goes as it is.
std::string DistinctText(ReplyDesk& desk, std::string_view text,
                         std::chrono::steady_clock::time_point now);

// True when a reply to `nick`'s card (a login) could be sent or queued now;
// false, saying why in a cyan line that shows the viewer as `name`, when a
// reply to `nick` already waits or the queue is full. Asked before the
// reply is made, so that a card that would be dropped costs no draw.
bool AdmitReply(const ReplyDesk& desk, std::string_view nick,
                std::string_view name);

// True when `login`'s card (shown as `name`) asked for at `now` in
// `channel` gets a reply: not while the cards are paused (the cyan line
// "Cards paused: <name> asked." once a pause), nor within the viewer's
// cooldown (CooldownAllows), nor when AdmitReply refuses it.
bool TakesCard(ReplyDesk& desk, std::string_view channel,
               std::string_view login, std::string_view name,
               std::chrono::steady_clock::time_point now);

// A moderator's !cardpause (`paused`) or !cardresume, `name` being how they
// are shown: a change is said in a cyan line and in the chat (kPauseNotice,
// kResumeNotice, through SendNotice); no change does nothing.
void SetPaused(ReplyDesk& desk, const ReplyOutlet& out, bool paused,
               std::string_view name,
               std::chrono::steady_clock::time_point now);

// Sends the reply to a card that AdmitReply has let in, through out.sender
// at once if the limits allow at `now` and nothing waits; otherwise queues
// it, saying so in a cyan line. A reply Say would refuse is dropped
// silently. It answers the viewer's message (reply.parentId) when
// out.thread, and goes through DistinctText.
//
// Once a reply is written (here, or later by SendDueReplies) the cooldown
// counts from then. Its card is answered at once without the tags, and
// otherwise once ConfirmCard finds it unrefused: the cyan line
// "Card for <name>: <prompt>", desk.cardsAnswered one up and a Card for each
// of desk.cardListeners. A write that fails (it shows up as the next read's
// failure) answers nothing, and a reply still queued never answers; one the
// sender holds (ChatSender::heldUntil) goes back to the queue's front, to
// go out once the hold is over.
void SendReply(ReplyDesk& desk, const ReplyOutlet& out, PendingReply reply,
               std::chrono::steady_clock::time_point now);

// Sends `text`, a message of the bot's own and no card (no history, overlay
// or cooldown), under the same limits: at once or queued. It takes the
// place of another such message still waiting, so that only the latest
// goes out.
void SendNotice(ReplyDesk& desk, const ReplyOutlet& out, std::string text,
                std::chrono::steady_clock::time_point now);

// Sends the queued replies whose time has come at `now`, as SendReply does,
// after ConfirmCard if the refusal window of desk.unconfirmed has passed.
void SendDueReplies(ReplyDesk& desk, const ReplyOutlet& out,
                    std::chrono::steady_clock::time_point now);

// When the refusal window of desk.unconfirmed ends, if there is one.
std::optional<std::chrono::steady_clock::time_point> ConfirmTime(
    const ReplyDesk& desk);

// Counts the card of desk.unconfirmed, if any, as answered now, in
// `channel`.
void ConfirmCard(ReplyDesk& desk, std::string_view channel);

// The service did not post the bot's last message, for `reason` (plain
// words, RefusalReason's): says so in a yellow line. A card still in its
// refusal window is not answered: never told of, its cooldown undone.
void RefusedByService(ReplyDesk& desk, std::string_view reason,
                      std::chrono::steady_clock::time_point now);

}  // namespace chorusdeck
