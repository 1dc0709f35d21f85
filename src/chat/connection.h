// The bot's link to the chat service: connect, log in and join, post a chat
// message, disconnect. Every line sent is text + "\r\n" in a write of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "chat/bot.h"
#include "chat/reply_desk.h"
#include "chat/sender.h"
#include "error.h"

namespace chorusdeck {

// Consecutive failed attempts wait this long before the next one, doubling
// up to the cap (the first retry after a failure is at once).
inline constexpr std::chrono::nanoseconds kRetryFirstWait = 1s;
inline constexpr std::chrono::nanoseconds kRetryMaxWait = 30s;

// The longest message Say sends.
inline constexpr size_t kMaxMessageBytes = 512;

// What JoinChannel asks the service for before the login: tags on its lines
// (message ids, badges, display names) and its moderation commands
// (CLEARCHAT, USERNOTICE, ...). A server that does not know CAP ignores it.
inline constexpr std::string_view kCapabilityRequest =
    "CAP REQ :twitch.tv/tags twitch.tv/commands";

// The wait before attempt n+1 after `failures` consecutive failures.
std::chrono::nanoseconds RetryWait(int failures);

// Sends `text` and "\r\n" in one write, given up on after bot.options.IdleLimit
// (a dead peer). The one way a line reaches the chat service. Fails with
// the write's error.
[[nodiscard]] Status SendLine(tuneBot& bot, std::string_view text);

// Dials bot.Server:bot.Port (TLS unless bot.options.UseTls is false) until a
// connection stands, printing "Connecting to" / "Cannot connect to" lines,
// then "Connected to"; sets bot.conn and bot.startTime. Never fails, but
// returns at once, printing nothing more and bot.conn closed, on a stop
// request (bot.stopFd), be it during an attempt or the pause between two.
void Connect(tuneBot& bot);

// Prints the "Joining" line and sends kCapabilityRequest, the login, nick and
// join lines, ignoring write errors. Starts bot.session anew: the tags are
// not granted until the service grants them, the join not confirmed until
// it confirms it (HandleChat prints "Joined" then), counting
// bot.session.joinUnconfirmedSince from now. Waits for no answer.
void JoinChannel(tuneBot& bot);

// Checks what Say would refuse: "BasicBot.Say: msg was empty.", "BasicBot.Say:
// msg exceeded 512 bytes" or "BasicBot.Say: msg contains a line break or NUL."
[[nodiscard]] Status ValidateMessage(std::string_view msg);

// Posts msg to the channel; with a `parentId`, as a reply to that message
// ("@reply-parent-msg-id=<id> PRIVMSG ..."). Fails as ValidateMessage says,
// or with "BasicBot.Say: the parent message id is no message id." for a
// parentId that is not IsMessageId, and sends nothing; otherwise returns
// the error of the write, if any.
[[nodiscard]] Status Say(tuneBot& bot, std::string_view msg,
                         std::string_view parentId = {});

// The IRC transport's sender over bot.conn: Say, and "PONG :tmi.twitch.tv"
// for the keep-alive. Valid while `bot` is.
ChatSender IrcSender(tuneBot& bot);

// The reply desk's outlet on bot's connection: IrcSender, and replies
// threaded when the tags are granted and bot.options.replyMode is kThread.
ReplyOutlet IrcOutlet(tuneBot& bot);

// True while a transport's connection stands: IRC's socket, or the
// EventSub chat live.
inline bool ChatConnected(const tuneBot& bot) {
  return bot.eventSubOutlet != nullptr || bot.conn.open();
}

// The outlet of the transport connected now, for work that comes from
// no chat message (the dock's): EventSub's while it is live, else
// IrcOutlet.
inline ReplyOutlet LiveOutlet(tuneBot& bot) {
  return bot.eventSubOutlet ? *bot.eventSubOutlet : IrcOutlet(bot);
}

// Closes bot.conn and prints the "Closed connection" line with the
// connection's uptime.
void Disconnect(tuneBot& bot);

// Ends the run for good, whatever asked for it: says in one cyan line how
// many card replies still wait and will not be sent (nothing when none
// wait), then Disconnects when connected.
void ShutDown(tuneBot& bot);

// The stop request on bot.stopFd: the cyan "Stop requested (SIGINT)." line,
// with the signal it names (kept in bot.stopSignal), then ShutDown.
void StopOnRequest(tuneBot& bot);

}  // namespace chorusdeck
