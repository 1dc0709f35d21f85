#include "practice/session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <utility>

#include "chat/handler.h"
#include "console/console.h"
#include "os/os.h"
#include "practice/bot_process.h"
#include "practice/practice.h"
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
// The most one read takes from the bot's connection, from its console
// output or from the typed input, into a buffer on the stack.
constexpr size_t kMaxBytesPerRead = 64 * 1024;

void show(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line.append(text);
  line.push_back('\n');
  WriteConsole(line);
}

void chatNote(std::string_view text) { show(kChatPrefix, text); }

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
  std::deque<std::pair<std::string, std::string>> recent;
  std::mt19937_64 ids{std::random_device{}()};

  LineSplitter typed{kMaxInputLineBytes};
  bool inputEnded = false;  // standard input reached its end
  bool endHandled = false;
  bool shutdownSent = false;  // the owner's !tbdown has gone out
};

// The messages whose ids a reply may name.
constexpr size_t kRecentMessages = 32;

void dropConnection(Chat& chat) {
  CloseConnection(chat.conn);
  chat.loggedIn = false;
  chat.joined = false;
  chat.tagged = false;
  chat.fromBot = LineSplitter(kMaxInputLineBytes);
}

// A message id in the service's form (a version 4 UUID).
std::string newMessageId(Chat& chat) {
  const std::uint64_t high = chat.ids();
  const std::uint64_t low = chat.ids();
  char id[37];
  std::snprintf(id, sizeof id, "%08x-%04x-4%03x-%04x-%012llx",
                static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xffff),
                static_cast<unsigned>(high & 0xfff),
                static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3fff)),
                static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return id;
}

void sendToBot(Chat& chat, std::string_view line) {
  if (!chat.conn.open()) return;
  std::string bytes(line);
  bytes += "\r\n";
  if (auto ok = WriteAll(chat.conn, bytes, Clock::now() + kWriteLimit); !ok) {
    chatNote("(could not reach the bot: " + ok.error().message +
             "; connection closed)");
    dropConnection(chat);
  }
}

void speak(Chat& chat, const Speaker& speaker, std::string_view text) {
  const std::string& nick = speaker.login;
  if (chat.tagged) {
    const std::string id = newMessageId(chat);
    const auto sent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    sendToBot(chat, TaggedChatLineFrom(speaker, chat.channel, id, sent.count(),
                                       text));
    chat.recent.emplace_back(id, nick + ": " + VisibleText(text));
    if (chat.recent.size() > kRecentMessages) chat.recent.pop_front();
  } else {
    sendToBot(chat, ChatLineFrom(nick, chat.channel, text));
  }
  chatNote("<" + nick + "> " + VisibleText(text));
  const auto cmd = ParseCommand(text);
  if (nick == chat.channel && cmd && SameCommand(*cmd, "tbdown")) {
    chat.shutdownSent = true;
  }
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
  chatNote("(keep-alive sent)");
}

void refuseLogin(Chat& chat) {
  sendToBot(chat, kLoginFailed);
  chatNote(
      "(a program that is not the bot connected; refused, still waiting for "
      "the bot)");
  dropConnection(chat);
}

void handleBotLine(Chat& chat, const LineSplitter::Piece& piece) {
  if (piece.overlong) {
    chatNote("(the bot sent a line of over " +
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
      chatNote("(the bot asked for " + VisibleText(line.text) + ": granted)");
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
      chatNote("(" + VisibleText(chat.botNick) + " joined #" +
               VisibleText(chat.channel) + ")");
      break;
    case BotLineKind::kPong:
      chatNote("(keep-alive answered)");
      break;
    case BotLineKind::kMessage:
      // As the chat shows a reply: the message it answers above it.
      if (!line.parentId.empty()) {
        const auto answered = std::find_if(
            chat.recent.begin(), chat.recent.end(),
            [&line](const auto& m) { return m.first == line.parentId; });
        chatNote(answered == chat.recent.end()
                     ? "(replying to an earlier message)"
                     : "(replying to " + answered->second + ")");
      }
      chatNote(BotMessageLine(chat.botNick, line.text, ConsoleColours()));
      break;
    case BotLineKind::kOther:
      chatNote("(the bot sent: " + VisibleText(piece.text) + ")");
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
    chatNote("(the bot closed the connection)");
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
  while (chat.joined && !chat.typed.empty()) {
    const LineSplitter::Piece piece = chat.typed.Take();
    if (piece.overlong) {
      Note("That line is longer than " + std::to_string(kMaxInputLineBytes) +
           " bytes; not sent.");
      continue;
    }
    const auto action = ParseInput(piece.text);
    if (!action) {
      Note(action.error().message);
      continue;
    }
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
        chatNote("(connection dropped; the bot reconnects in about a second)");
        break;
      case InputKind::kHelp:
        WriteConsole(SessionHelp());
        break;
    }
  }
  if (chat.joined && chat.typed.empty() && chat.inputEnded &&
      !chat.endHandled) {
    chat.endHandled = true;
    if (!chat.shutdownSent) {
      Note("End of input: sending the owner's !tbdown for you.");
      speak(chat, Speaker{chat.channel, "", true, false}, "!tbdown");
    }
  }
}

void readInput(Chat& chat, PolledReader& input) {
  char buf[kMaxBytesPerRead];
  const long n = input.Read(buf, sizeof buf);
  if (n < 0) return;
  if (n > 0) {
    chat.typed.Feed(std::string_view(buf, static_cast<size_t>(n)));
    return;
  }
  chat.typed.Finish();
  chat.inputEnded = true;
}

// Shows what the bot printed; false once its output has ended.
bool relayBot(BotOutput& relay, PolledReader& output) {
  char buf[kMaxBytesPerRead];
  const long n = output.Read(buf, sizeof buf);
  if (n < 0) return true;
  const bool end = n == 0;
  WriteConsole(RelayBotOutput(
      relay, std::string_view(buf, end ? 0 : static_cast<size_t>(n)), end));
  return !end;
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

void Note(std::string_view text) { show(kNotePrefix, text); }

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
    const bool wantInput =
        botAlive && chat.joined && chat.typed.empty() && !chat.inputEnded;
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
    if (ready[kOutput] && !relayBot(relay, output)) output.Close();
    if (ready[kStops]) {
      if (const int number = stops.Take(); number != 0) {
        Note("Signal " + std::to_string(number) + ": stopping the bot.");
        bot.RequestStop();
      }
    }
    if (ready[kListener]) acceptBot(chat, listener);
    if (ready[kConn] && chat.conn.open()) readBot(chat);
    if (ready[kInput]) readInput(chat, input);
  }
  return true;
}

}  // namespace chorusdeck::practice
