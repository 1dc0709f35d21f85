#include "chat/handler.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>

#include "chat/connection.h"
#include "chat/cooldown.h"
#include "chat/line_reader.h"
#include "chat/reply_guard.h"
#include "console/console.h"
#include "deck/deck.h"
#include "settings/settings.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

std::string escapeDots(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// Latin-1: the lines are bytes, so '.' takes any byte but '\n' and a text
// that is not valid UTF-8 still matches.
RE2::Options byteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const std::string kKeepAlive = "PING :" + std::string(chatServerName);
const std::string kKeepAliveReply = "PONG :" + std::string(chatServerName);
const std::string kLoginFailed = ":" + std::string(chatServerName) +
                                 " NOTICE * :Login authentication failed";
const std::string kBadAuth =
    ":" + std::string(chatServerName) + " NOTICE * :Improperly formatted auth";
const std::string kReconnect = ":" + std::string(chatServerName) + " RECONNECT";

// What MsgRegex takes between the host and the channel, spelt out so that
// the compiler compares it in place.
constexpr std::string_view kMsgType = "PRIVMSG";
constexpr std::string_view kMsgMiddle = ".tmi.twitch.tv PRIVMSG #";
static_assert(kMsgMiddle.substr(1, chatServerName.size()) == chatServerName &&
              kMsgMiddle.substr(1 + chatServerName.size()) == " PRIVMSG #" &&
              kMsgMiddle.substr(2 + chatServerName.size(), 7) == kMsgType);

// The pattern's \w, as a table: the recogniser asks it for every byte of the
// names.
constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = IsLoginByte(static_cast<char>(c));
  return table;
}();

// The end of the run of word bytes starting at `from`.
size_t wordEnd(std::string_view line, size_t from) {
  while (from < line.size() &&
         kWordBytes[static_cast<unsigned char>(line[from])]) {
    ++from;
  }
  return from;
}

// True when `line` holds `c` at `at`.
bool holds(std::string_view line, size_t at, char c) {
  return at < line.size() && line[at] == c;
}

const std::string kReadFailure =
    "bb.Bot.HandleChat: Failed to read line from channel. Disconnected.";

// Shows a line too long to keep: its start, cut on a character boundary.
void echoOverlong(const Line& line) {
  size_t cut = std::min(line.text.size(), kShownOverlongBytes);
  while (cut > 0 && cut < line.text.size() &&
         (static_cast<unsigned char>(line.text[cut]) & 0xc0) == 0x80) {
    --cut;
  }
  printYellow("[%s] %s... (line of %d bytes, shortened)\n", timeStamp(),
              VisibleText(line.text.substr(0, cut)), line.length);
}

void explainRejectedLogin(const tuneBot& bot) {
  printPlain(
      "The chat service refused the login. In the credentials file",
      VisibleText(bot.PrivatePath),
      "the \"password\" member must be the text \"oauth:\" followed by a user "
      "access token with the chat:read and chat:edit scopes. Run "
      "chorusdeck-login --client-id <id> to log in again.");
}

// A card the cooldown or the reply guard's queue refuses gets its refusal
// line alone and draws nothing, so a dealt deck loses no prompt to it. An
// admitted one is announced, drawn and handed to the reply guard, which
// counts it as answered once its reply is written.
void answerCard(tuneBot& bot, std::string_view nick) {
  if (!CooldownAllows(bot, nick, Clock::now()) || !AdmitReply(bot, nick)) {
    return;
  }
  printCyan("[%s] Card asked for!\n", timeStamp());
  const std::string& prompt = DrawPrompt();
  SendReply(
      bot, {std::string(nick), prompt, FillReply(bot.replyText, prompt, nick)});
}

// The template's bound is the one Say keeps.
static_assert(kMaxReplyBytes == kMaxMessageBytes);

// True when `cmd` is one of the bot's card words, in any letter case.
bool asksForCard(const tuneBot& bot, std::string_view cmd) {
  return std::ranges::any_of(bot.cardCommands, [cmd](const std::string& word) {
    return SameCommand(cmd, word);
  });
}

}  // namespace

const RE2 MsgRegex("^:(\\w+)!\\w+@\\w+\\." + escapeDots(chatServerName) +
                       " (PRIVMSG) #\\w+(?: :(.*))?$",
                   byteOptions());
const RE2 CmdRegex("^ *!(\\w+)\\s?(\\w+)?", byteOptions());

bool IsKeepAlive(std::string_view line) { return line == kKeepAlive; }

std::optional<ChatMessage> ParseChatLine(std::string_view line) {
  // MsgRegex by hand, one pass from the left: each \w+ of the pattern is
  // followed by a byte that is no word byte ('!', '@', '.', ' ' or the end),
  // so it takes its whole run of word bytes, and no other split of the line
  // can match. The fuzzer checks this against the pattern itself.
  if (!holds(line, 0, ':')) return std::nullopt;
  const size_t nickEnd = wordEnd(line, 1);
  if (nickEnd == 1 || !holds(line, nickEnd, '!')) return std::nullopt;
  const size_t userEnd = wordEnd(line, nickEnd + 1);
  if (userEnd == nickEnd + 1 || !holds(line, userEnd, '@')) {
    return std::nullopt;
  }
  const size_t hostEnd = wordEnd(line, userEnd + 1);
  if (hostEnd == userEnd + 1 || line.size() - hostEnd < kMsgMiddle.size() ||
      std::memcmp(line.data() + hostEnd, kMsgMiddle.data(),
                  kMsgMiddle.size()) != 0) {
    return std::nullopt;
  }
  const size_t channel = hostEnd + kMsgMiddle.size();
  const size_t channelEnd = wordEnd(line, channel);
  if (channelEnd == channel) return std::nullopt;
  // The parts are views of the line where the match put them (all within
  // it, as the checks above found).
  ChatMessage m;
  m.userName = std::string_view(line.data() + 1, nickEnd - 1);
  m.msgType = std::string_view(line.data() + channel - kMsgType.size() - 2,
                               kMsgType.size());
  if (channelEnd == line.size()) return m;
  // " :" and the text, which '.' and '$' take whole unless it holds a line
  // feed.
  if (!holds(line, channelEnd, ' ') || !holds(line, channelEnd + 1, ':')) {
    return std::nullopt;
  }
  m.msg = std::string_view(line.data() + channelEnd + 2,
                           line.size() - channelEnd - 2);
  if (std::memchr(m.msg.data(), '\n', m.msg.size()) != nullptr) {
    return std::nullopt;
  }
  return m;
}

std::optional<std::string_view> ParseCommand(std::string_view msg) {
  // CmdRegex by hand: spaces, '!', then a run of word bytes, which \w+
  // takes whole. What the pattern has after it is optional, so it matches
  // whenever the run holds a byte. fuzz_command checks this against the
  // pattern itself.
  const size_t bang = msg.find_first_not_of(' ');
  if (bang == std::string_view::npos || msg[bang] != '!') return std::nullopt;
  size_t end = bang + 1;
  while (end < msg.size() && IsLoginByte(msg[end])) ++end;
  if (end == bang + 1) return std::nullopt;
  return msg.substr(bang + 1, end - bang - 1);
}

bool IsLoginRejection(std::string_view line) {
  return line == kLoginFailed || line == kBadAuth;
}

bool IsReconnectRequest(std::string_view line) { return line == kReconnect; }

Status HandleChat(tuneBot& bot) {
  printYellow("[%s] Watching #%s...\n", timeStamp(), bot.Channel);
  LineReader reader(bot.conn);
  for (;;) {
    SendDueReplies(bot);
    const auto idleDeadline = reader.lastArrival() + bot.IdleLimit;
    auto deadline = idleDeadline;
    if (!bot.replies.waiting.empty()) {
      deadline = std::min(deadline, NextReplyTime(bot.replies, Clock::now()));
    }
    Line line;
    const ReadOutcome outcome = reader.Next(line, deadline);
    if (outcome == ReadOutcome::kTimeout) {
      if (Clock::now() < reader.lastArrival() + bot.IdleLimit) continue;
      printYellow(
          "[%s] Nothing heard from %s for %ds.\n", timeStamp(), bot.Server,
          std::chrono::duration_cast<std::chrono::seconds>(bot.IdleLimit)
              .count());
    }
    if (outcome != ReadOutcome::kData) {
      Disconnect(bot);
      return Fail(kReadFailure);
    }
    if (line.overlong()) {
      echoOverlong(line);
    } else {
      // One scan of the line: with nothing to escape in it, its parts go
      // into the console lines as they are.
      const bool plain = IsPlainText(line.text);
      const auto shown = [plain](std::string_view text) {
        return plain ? Operand(text) : Operand(Visible(text));
      };
      printYellow("[%s] %s\n", timeStamp(), shown(line.text));
      if (IsKeepAlive(line.text)) {
        // A failed write shows up as the next read's failure.
        (void)SendLine(bot, kKeepAliveReply);
        continue;
      }
      if (IsReconnectRequest(line.text)) {
        // The chat read until the service closes would be lost: leave now.
        printYellow("[%s] The chat service asked for a reconnect.\n",
                    timeStamp());
        Disconnect(bot);
        return Fail(kReadFailure);
      }
      if (IsLoginRejection(line.text)) {
        bot.loginRejected = true;
        explainRejectedLogin(bot);
      }
      if (const auto chat = ParseChatLine(line.text)) {
        printGreen("[%s] %s: %s\n", timeStamp(), shown(chat->userName),
                   shown(chat->msg));
        if (const auto cmd = ParseCommand(chat->msg)) {
          if (asksForCard(bot, *cmd)) answerCard(bot, chat->userName);
          if (chat->userName == bot.Channel && SameCommand(*cmd, "tbdown")) {
            printCyan("[%s] Shutdown command received. Shutting down now...\n",
                      timeStamp());
            Disconnect(bot);
            return {};
          }
        }
      }
    }
    if (bot.MsgRate > std::chrono::nanoseconds(0)) {
      std::this_thread::sleep_for(bot.MsgRate);
    }
  }
}

}  // namespace chorusdeck
