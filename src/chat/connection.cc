#include "chat/connection.h"

#include <algorithm>

#include "backoff/backoff.h"
#include "chat/handler.h"
#include "chat/tags.h"
#include "console/console.h"
#include "os/os.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kKeepAliveReply = "PONG :" + std::string(chatServerName);

tuneBot& botOf(void* link) { return *static_cast<tuneBot*>(link); }

}  // namespace

Status SendLine(tuneBot& bot, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line += text;
  line += "\r\n";
  // A write that cannot finish within the idle limit means a dead peer.
  return WriteAll(bot.conn, line, Clock::now() + bot.options.IdleLimit);
}

std::chrono::nanoseconds RetryWait(int failures) {
  // The first failure is retried at once; the pauses start with the second.
  return Backoff(kRetryFirstWait, kRetryMaxWait, failures - 1);
}

void Connect(tuneBot& bot) {
  std::string lastReason;
  for (;;) {
    if (StopRequested(bot.stopFd)) return;
    printYellow("[%s] Connecting to %s...\n", timeStamp(), bot.Server);
    auto conn = Dial(bot.Server, bot.Port, bot.options.UseTls,
                     bot.options.DialLimit, bot.stopFd);
    if (conn) {
      bot.conn = std::move(*conn);
      bot.connectFailures = 0;
      printYellow("[%s] Connected to %s!\n", timeStamp(), bot.Server);
      bot.startTime = Clock::now();
      return;
    }
    if (StopRequested(bot.stopFd)) return;  // cut short, not failed
    printYellow("[%s] Cannot connect to %s, retrying.\n", timeStamp(),
                bot.Server);
    // The reason once per run of identical failures: enough to act on
    // (a name that does not resolve, a certificate that does not verify).
    if (conn.error().message != lastReason) {
      lastReason = conn.error().message;
      printPlain(VisibleText(lastReason));
    }
    ++bot.connectFailures;
    Pause(bot.stopFd, RetryWait(bot.connectFailures));  // a stop: see the top
  }
}

void JoinChannel(tuneBot& bot) {
  printYellow("[%s] Joining #%s...\n", timeStamp(), bot.Channel);
  const std::string password =
      bot.Credentials ? bot.Credentials->Password : std::string();
  bot.session = ChatSession{};  // a login starts the connection's state anew
  // Write errors are ignored: a broken connection shows up as the next
  // read's failure. The request goes first and the rest does not wait for
  // its answer, so a server that never answers changes nothing.
  (void)SendLine(bot, kCapabilityRequest);
  (void)SendLine(bot, "PASS " + password);
  (void)SendLine(bot, "NICK " + bot.Name);
  (void)SendLine(bot, "JOIN #" + bot.Channel);
  bot.session.joinUnconfirmedSince = Clock::now();
}

Status ValidateMessage(std::string_view msg) {
  if (msg.empty()) return Fail("BasicBot.Say: msg was empty.");
  if (msg.size() > kMaxMessageBytes) {
    return Fail("BasicBot.Say: msg exceeded 512 bytes");
  }
  // One message is one line: a CR, LF or NUL would end it early and let
  // the rest reach the server as a command of its own.
  if (msg.find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string_view::npos) {
    return Fail("BasicBot.Say: msg contains a line break or NUL.");
  }
  return {};
}

Status Say(tuneBot& bot, std::string_view msg, std::string_view parentId) {
  if (auto ok = ValidateMessage(msg); !ok) return ok;
  std::string line;
  if (!parentId.empty()) {
    // The id came from outside: one that could end the tag or the line is
    // never sent.
    if (!IsMessageId(parentId)) {
      return Fail("BasicBot.Say: the parent message id is no message id.");
    }
    line = "@reply-parent-msg-id=";
    line += parentId;
    line += ' ';
  }
  line += "PRIVMSG #" + bot.Channel + " :";
  line += msg;
  return SendLine(bot, line);
}

ChatSender IrcSender(tuneBot& bot) {
  return {&bot,
          [](void* link, std::string_view text, std::string_view parentId) {
            return Say(botOf(link), text, parentId);
          },
          [](void* link) { return SendLine(botOf(link), kKeepAliveReply); }};
}

ReplyOutlet IrcOutlet(tuneBot& bot) {
  const bool tags = bot.session.tagsGranted;
  return {IrcSender(bot), bot.Channel, tags,
          tags && bot.options.replyMode == ReplyMode::kThread};
}

void Disconnect(tuneBot& bot) {
  CloseConnection(bot.conn);
  const std::chrono::duration<double> upTime = Clock::now() - bot.startTime;
  printYellow("[%s] Closed connection from %s! | Live for: %fs\n", timeStamp(),
              bot.Server, upTime.count());
}

void ShutDown(tuneBot& bot) {
  // Cards only: a waiting "Cards paused." is the bot's own word, no reply.
  const auto unsent = std::ranges::count_if(
      bot.replies.waiting, [](const PendingReply& r) { return r.card; });
  if (unsent == 1) {
    printCyan("[%s] 1 waiting card reply was not sent.\n", timeStamp());
  } else if (unsent > 1) {
    printCyan("[%s] %d waiting card replies were not sent.\n", timeStamp(),
              unsent);
  }
  bot.replies.waiting.clear();
  if (bot.conn.open()) Disconnect(bot);
}

void StopOnRequest(tuneBot& bot) {
  bot.stopSignal = StopSignalOf(bot.stopFd);
  printCyan("[%s] Stop requested (%s).\n", timeStamp(),
            SignalName(bot.stopSignal));
  ShutDown(bot);
}

}  // namespace chorusdeck
