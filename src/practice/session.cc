#include "practice/session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <utility>

#include "chat/handler.h"
#include "console/console.h"
#include "os/os.h"
#include "practice/api_stand_in.h"
#include "practice/bot_process.h"
#include "practice/practice.h"
#include "practice/seat.h"
#include "settings/settings.h"

namespace chorusdeck::practice {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The service's keep-alive interval.
constexpr std::chrono::nanoseconds kKeepAliveEvery = 5min;
// A connection that has not logged in with the run's password by then is
// closed, so that no other local program holds up the bot's.
constexpr std::chrono::nanoseconds kLoginLimit = 10s;
// What the service says to a login it refuses.
constexpr std::string_view kLoginFailed =
    ":tmi.twitch.tv NOTICE * :Login authentication failed";
// A write to the bot that cannot finish this soon means the bot is stuck.
constexpr std::chrono::nanoseconds kWriteLimit = 5s;
// The most one read takes from the bot's connection, into a buffer on the
// stack.
constexpr size_t kMaxBytesPerRead = 64 * 1024;

// What the practice chat knows of the bot's connection and of the input.
struct Chat {
  std::string password;  // the one the bot was given, for this run only
  Connection conn;
  // The connection sent the password: it is the bot's. Until then, nothing
  // but the request for tags is answered.
  bool loggedIn = false;
  Clock::time_point loginBy{};
  LineSplitter fromBot{kMaxInputLineBytes};
  std::string botNick = "Chorusdeck";
  std::string channel;  // the one the bot joined, without '#'
  bool joined = false;  // chat lines are sent only to a joined bot
  Clock::time_point nextKeepAlive{};

  bool tagged = false;  // the bot asked for tags: messages carry them
  // The last messages' ids, and who said what, for a reply to one of them.
  RecentMessages recent;
  std::mt19937_64 ids{std::random_device{}()};

  Typed typed;
};

void dropConnection(Chat& chat) {
  CloseConnection(chat.conn);
  chat.loggedIn = false;
  chat.joined = false;
  chat.tagged = false;
  chat.fromBot = LineSplitter(kMaxInputLineBytes);
}

void sendToBot(Chat& chat, std::string_view line) {
  if (!chat.conn.open()) return;
  std::string bytes(line);
  bytes += "\r\n";
  if (auto ok = WriteAll(chat.conn, bytes, Clock::now() + kWriteLimit); !ok) {
    ChatNote("(could not reach the bot: " + ok.error().message +
             "; connection closed)");
    dropConnection(chat);
  }
}

void speak(Chat& chat, const Speaker& speaker, std::string_view text) {
  const std::string& nick = speaker.login;
  if (chat.tagged) {
    const std::string id = NewMessageId(chat.ids);
    const auto sent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    sendToBot(chat, TaggedChatLineFrom(speaker, chat.channel, id, sent.count(),
                                       text));
    chat.recent.Add(id, nick, text);
  } else {
    sendToBot(chat, ChatLineFrom(nick, chat.channel, text));
  }
  ChatNote("<" + nick + "> " + VisibleText(text));
  Said(chat.typed, nick == chat.channel, text);
}

void speakAs(Chat& chat, const InputAction& action, bool moderator) {
  Speaker speaker;
  speaker.login = action.nick;
  speaker.displayName = action.name;
  speaker.moderator = moderator;
  speaker.owner = action.nick == chat.channel;
  speak(chat, speaker, action.text);
}

void sendKeepAlive(Chat& chat) {
  sendToBot(chat, kKeepAlive);
  ChatNote("(keep-alive sent)");
}

void refuseLogin(Chat& chat) {
  sendToBot(chat, kLoginFailed);
  ChatNote(
      "(a program that is not the bot connected; refused, still waiting for "
      "the bot)");
  dropConnection(chat);
}

void handleBotLine(Chat& chat, const LineSplitter::Piece& piece) {
  if (piece.overlong) {
    ChatNote("(the bot sent a line of over " +
             std::to_string(kMaxInputLineBytes) + " bytes)");
    return;
  }
  const BotLine line = ParseBotLine(piece.text);
  if (!chat.loggedIn && line.kind != BotLineKind::kCapabilities) {
    // Any local program may connect: only the bot knows the password.
    if (line.kind == BotLineKind::kLogin &&
        PasswordMatches(piece.text, chat.password)) {
      chat.loggedIn = true;
      return;
    }
    refuseLogin(chat);
    return;
  }
  switch (line.kind) {
    case BotLineKind::kCapabilities:
      sendToBot(chat, CapabilityGrant(line.text));
      chat.tagged = true;
      ChatNote("(the bot asked for " + VisibleText(line.text) + ": granted)");
      break;
    case BotLineKind::kLogin:
      break;  // the token is not shown
    case BotLineKind::kNick:
      chat.botNick = std::string(line.text);
      for (const std::string& welcome : WelcomeLines(chat.botNick)) {
        sendToBot(chat, welcome);
      }
      break;
    case BotLineKind::kJoin:
      chat.channel = std::string(line.channel);
      for (const std::string& joined : JoinLines(chat.botNick, chat.channel)) {
        sendToBot(chat, joined);
      }
      if (chat.tagged) {
        for (const std::string& state :
             TaggedJoinLines(chat.botNick, chat.channel)) {
          sendToBot(chat, state);
        }
      }
      if (!chat.conn.open()) break;
      chat.joined = true;
      ChatNote("(" + VisibleText(chat.botNick) + " joined #" +
               VisibleText(chat.channel) + ")");
      break;
    case BotLineKind::kPong:
      ChatNote("(keep-alive answered)");
      break;
    case BotLineKind::kMessage:
      ShowBotMessage(chat.recent, chat.botNick, line.text, line.parentId);
      break;
    case BotLineKind::kOther:
      ChatNote("(the bot sent: " + VisibleText(piece.text) + ")");
      break;
  }
}

void readBot(Chat& chat) {
  char buf[kMaxBytesPerRead];
  size_t got = 0;
  const ReadOutcome outcome =
      ReadSome(chat.conn, buf, sizeof buf, Clock::now(), got);
  if (outcome == ReadOutcome::kTimeout) return;
  if (outcome != ReadOutcome::kData) {
    ChatNote("(the bot closed the connection)");
    dropConnection(chat);
    return;
  }
  chat.fromBot.Feed(std::string_view(buf, got));
  while (!chat.fromBot.empty() && chat.conn.open()) {
    handleBotLine(chat, chat.fromBot.Take());
  }
}

void acceptBot(Chat& chat, const Socket& listener) {
  auto client = AcceptConnection(listener.get(), "accept");
  if (!client) return;  // the bot gave up; it dials again
  chat.conn = Connection{};
  chat.conn.socket = std::move(*client);
  chat.fromBot = LineSplitter(kMaxInputLineBytes);
  chat.loggedIn = false;
  chat.joined = false;
  chat.nextKeepAlive = Clock::now() + kKeepAliveEvery;
  chat.loginBy = Clock::now() + kLoginLimit;
}

// Carries out the typed lines while a joined bot can hear them; the rest
// waits for the next connection.
void handleInput(Chat& chat) {
  while (chat.joined) {
    const auto action = NextTyped(chat.typed);
    if (!action) return;
    switch (action->kind) {
      case InputKind::kNothing:
        break;
      case InputKind::kChat:
        speakAs(chat, *action, false);
        break;
      case InputKind::kModerator:
        speakAs(chat, *action, true);
        break;
      case InputKind::kOwner:
        speak(chat, Speaker{chat.channel, "", true, false}, action->text);
        break;
      case InputKind::kPing:
        sendKeepAlive(chat);
        break;
      case InputKind::kDrop:
        dropConnection(chat);
        ChatNote("(connection dropped; the bot reconnects in about a second)");
        break;
      case InputKind::kHelp:
        WriteConsole(SessionHelp());
        break;
      case InputKind::kRedeem:
        Note(kRedeemNeedsReward);
        break;
    }
  }
}

int pollTimeout(const Chat& chat) {
  if (!chat.conn.open()) return -1;
  const Clock::time_point next =
      chat.loggedIn ? chat.nextKeepAlive
                    : std::min(chat.nextKeepAlive, chat.loginBy);
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

}  // namespace

void Note(std::string_view text) { ShowLine(kNotePrefix, text); }

bool RunSession(const Socket& listener, PolledReader& output,
                PolledReader& input, StopRequests& stops, ChildProcess& bot,
                std::string_view password) {
  Chat chat;
  chat.password = std::string(password);
  BotOutput relay;
  while (output.valid() || chat.conn.open()) {
    handleInput(chat);
    enum { kOutput, kStops, kListener, kConn, kInput, kCount };
    int fds[kCount];
    bool ready[kCount] = {};
    fds[kOutput] = output.fd();
    fds[kStops] = stops.fd();
    const bool botAlive = output.valid();
    fds[kListener] = botAlive && !chat.conn.open() ? listener.get() : -1;
    fds[kConn] = chat.conn.socket.get();
    const bool wantInput = botAlive && chat.joined && WantsInput(chat.typed);
    fds[kInput] = wantInput ? input.fd() : -1;

    if (WaitReadable(fds, ready, pollTimeout(chat)) < 0) {
      if (SocketInterrupted()) continue;
      Note(SocketError("poll").message);
      return false;
    }
    if (chat.conn.open() && !chat.loggedIn && Clock::now() >= chat.loginBy) {
      refuseLogin(chat);
    }
    if (chat.conn.open() && Clock::now() >= chat.nextKeepAlive) {
      chat.nextKeepAlive += kKeepAliveEvery;
      sendKeepAlive(chat);
    }
    if (ready[kOutput] && !RelayBot(relay, output)) output.Close();
    if (ready[kStops]) TakeStop(stops, [&bot] { bot.RequestStop(); });
    if (ready[kListener]) acceptBot(chat, listener);
    if (ready[kConn] && chat.conn.open()) readBot(chat);
    if (ready[kInput]) ReadTyped(chat.typed, input);
  }
  return true;
}

}  // namespace chorusdeck::practice
