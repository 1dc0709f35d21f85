/*
 * Turns text into text for the practice chat and leaves the sockets and the console to its
 * callers. A typed line becomes an InputAction, whose fields the line builders can turn into the
 * chat service's wire format. In the other direction, LineSplitter cuts a byte stream into lines
 * and ParseBotLine classifies one as views into it, so the line must outlive the result. State
 * between calls lives only in LineSplitter and in the BotOutput that the caller hands to
 * RelayBotOutput.
 */
#include "practice/practice.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ascii/ascii.h"
#include "chat/handler.h"
#include "chat/reply_desk.h"
#include "console/console.h"
#include "os/terminal.h"
#include "practice/api_stand_in.h"
#include "settings/settings.h"
#include "startup/startup_settings.h"

namespace chorusdeck::practice {
namespace {

// Strips spaces only; tabs stay. The early return is needed because substr throws when its start
// is npos.
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// Splits "word rest" at the first space; rest keeps its inner spaces.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text) {
  // A leading space would give an empty word, so callers pass text that is already trimmed.
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), trimmed(text.substr(space + 1))};
}

// `rest` is appended as it is, so a caller that wants a trailing parameter with spaces supplies
// its ":" itself.
std::string serverLine(std::string_view numeric, std::string_view nick,
                       std::string_view rest) {
  std::string line = ":" + std::string(chatServerName) + " ";
  line.append(numeric).append(" ").append(nick).append(" ").append(rest);
  return line;
}

}  // namespace

// Built during static initialisation, so another source file's static initialisers must not rely
// on either string. ParseBotLine compares the reply byte for byte.
const std::string kKeepAlive = "PING :" + std::string(chatServerName);
const std::string kKeepAliveReply = "PONG :" + std::string(chatServerName);

bool IsLogin(std::string_view nick) {
  // The empty check is needed because all_of is true for an empty range.
  return !nick.empty() && nick.size() <= kMaxLoginBytes &&
         std::all_of(nick.begin(), nick.end(), IsLoginByte);
}

Result<InputAction> ParseInput(std::string_view line) {
  // Dropped before the blank test, so that a lone "\r" counts as an empty line.
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (trimmed(line).empty()) return InputAction{};
  // Tests the untrimmed line: " /ping" with a leading space is a chat message, and a plain message
  // keeps its outer spaces.
  if (!line.starts_with('/')) {
    return InputAction{InputKind::kChat, std::string(kDefaultViewer),
                       std::string(line)};
  }
  // "/as Bob  hi  there " gives the command "/as" and the rest "Bob  hi  there"; the second split
  // then yields "Bob" and "hi  there", with the inner spaces kept.
  const auto [command, rest] = firstWord(trimmed(line));
  const bool redeem = command == "/redeem";
  if (command == "/as" || command == "/mod" || redeem) {
    const auto [nick, text] = firstWord(rest);
    // One comparison covers both forms: /as and /mod fail when the text is empty, /redeem fails
    // when there is any text after the nick.
    if (nick.empty() || text.empty() != redeem) {
      return Fail("Usage: " + std::string(command) +
                  (redeem ? " NICK" : " NICK text"));
    }
    if (!IsLogin(nick)) {
      return Fail("The nick \"" + VisibleText(nick) +
                  "\" may hold only letters, digits and underscore (at most "
                  "25).");
    }
    const std::string login = AsciiLowered(nick);
    const InputKind kind = redeem             ? InputKind::kRedeem
                           : command == "/as" ? InputKind::kChat
                                              : InputKind::kModerator;
    // "Alice" gives the login "alice" and the name "Alice"; "alice" leaves the name empty, and
    // TaggedChatLineFrom then falls back to the login.
    return InputAction{kind, login, std::string(text),
                       nick == login ? std::string() : std::string(nick)};
  }
  if (command == "/owner") {
    if (rest.empty()) return Fail("Usage: /owner text");
    return InputAction{InputKind::kOwner, "", std::string(rest)};
  }
  const std::pair<std::string_view, InputKind> bare[] = {
      {"/ping", InputKind::kPing},
      {"/drop", InputKind::kDrop},
      {"/help", InputKind::kHelp},
  };
  // The whole word must match, so "/pingx" falls through to the unknown command, while "/ping now"
  // gets the usage line.
  for (const auto& [name, kind] : bare) {
    if (command != name) continue;
    if (!rest.empty()) return Fail("Usage: " + std::string(name));
    return InputAction{kind, "", ""};
  }
  return Fail("Unknown command \"" + VisibleText(command) +
              "\"; /help lists the commands.");
}

std::string ChatLineFrom(std::string_view nick, std::string_view channel,
                         std::string_view text) {
  std::string line = ":";
  line.append(nick).append("!").append(nick).append("@").append(nick);
  line.append(".").append(chatServerName).append(" PRIVMSG #");
  line.append(channel).append(" :").append(text);
  return line;
}

std::string PracticeUserId(std::string_view login) {
  // FNV-1a: stable from run to run, unlike std::hash.
  std::uint64_t hash = 14695981039346656037u;
  for (const char c : login) {
    // The cast keeps a byte above 127 from being sign-extended, which would flip the hash's upper
    // bits where char is signed. The unsigned product wraps modulo 2^64, as the hash expects.
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  }
  // The remainder runs from 0 to 899999999, so the id runs from 100000000 to 999999999 and has
  // nine digits. Two logins can share an id, and letter case changes it.
  return std::to_string(100000000 + hash % 900000000);
}

std::string TaggedChatLineFrom(const Speaker& speaker, std::string_view channel,
                               std::string_view id, std::int64_t sentMs,
                               std::string_view text) {
  // The owner's badge wins when both flags are set, but mod and user-type below follow the
  // moderator flag alone.
  const std::string badges = speaker.owner       ? "broadcaster/1"
                             : speaker.moderator ? "moderator/1"
                                                 : "";
  const std::string name =
      speaker.displayName.empty() ? speaker.login : speaker.displayName;
  // Values go in unescaped, so none may hold a space or ";". The space at the end separates the
  // tags from the message that ChatLineFrom appends.
  std::string line = "@badge-info=;badges=" + badges +
                     ";color=;display-name=" + name + ";emotes=;first-msg=0;" +
                     "flags=;id=" + std::string(id) +
                     ";mod=" + (speaker.moderator ? "1" : "0") +
                     ";returning-chatter=0;room-id=" + PracticeUserId(channel) +
                     ";subscriber=0;tmi-sent-ts=" + std::to_string(sentMs) +
                     ";turbo=0;user-id=" + PracticeUserId(speaker.login) +
                     ";user-type=" + (speaker.moderator ? "mod" : "") + " ";
  line += ChatLineFrom(speaker.login, channel, text);
  return line;
}

std::string CapabilityGrant(std::string_view list) {
  return ":" + std::string(chatServerName) + " CAP * ACK :" + std::string(list);
}

std::vector<std::string> WelcomeLines(std::string_view nick) {
  // In IRC, 375, 372 and 376 are the start, body and end of the message of the day, so 376 has to
  // come last.
  const std::string login = AsciiLowered(nick);
  return {
      serverLine("001", login, ":Welcome, GLHF!"),
      serverLine("002", login, ":Your host is " + std::string(chatServerName)),
      serverLine("003", login, ":This server is rather new"),
      serverLine("004", login, ":-"),
      serverLine("375", login, ":-"),
      serverLine("372", login,
                 ":You are in a maze of twisty passages, all alike."),
      serverLine("376", login, ":>"),
  };
}

std::vector<std::string> JoinLines(std::string_view nick,
                                   std::string_view channel) {
  // Only the nick is lowered; the channel is used as given. The names list (353) holds just the
  // bot itself, and 366 closes it.
  const std::string login = AsciiLowered(nick);
  const std::string user =
      login + "!" + login + "@" + login + "." + std::string(chatServerName);
  const std::string host = ":" + login + "." + std::string(chatServerName);
  const std::string room = "#" + std::string(channel);
  return {
      ":" + user + " JOIN " + room,
      host + " 353 " + login + " = " + room + " :" + login,
      host + " 366 " + login + " " + room + " :End of /NAMES list",
  };
}

std::vector<std::string> TaggedJoinLines(std::string_view nick,
                                         std::string_view channel) {
  // The room-id is hashed from the channel's spelling, so it equals the one in TaggedChatLineFrom
  // only when both get the same spelling.
  const std::string room = "#" + std::string(channel);
  return {
      "@badge-info=;badges=;color=;display-name=" + std::string(nick) +
          ";emote-sets=0;mod=0;subscriber=0;user-type= :" +
          std::string(chatServerName) + " USERSTATE " + room,
      "@emote-only=0;followers-only=-1;r9k=0;room-id=" +
          PracticeUserId(channel) + ";slow=0;subs-only=0 :" +
          std::string(chatServerName) + " ROOMSTATE " + room,
  };
}

bool PasswordMatches(std::string_view line, std::string_view password) {
  constexpr std::string_view kPass = "PASS ";
  // The prefix is tested first because substr would throw on a line shorter than it.
  return line.starts_with(kPass) &&
         SecretMatches(line.substr(kPass.size()), password);
}

BotLine ParseBotLine(std::string_view line) {
  BotLine parsed;
  constexpr std::string_view kParent = "@reply-parent-msg-id=";
  // The rest after the tag is parsed by a recursive call, and only a message may carry the tag:
  // "@reply-parent-msg-id=abc PRIVMSG #room :hi" gives the message "hi" with parentId "abc", while
  // a tagged JOIN becomes kOther.
  if (line.starts_with(kParent)) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return parsed;
    parsed = ParseBotLine(line.substr(space + 1));
    if (parsed.kind != BotLineKind::kMessage) return BotLine{};
    parsed.parentId = line.substr(kParent.size(), space - kParent.size());
    return parsed;
  }
  if (line.starts_with("CAP REQ :")) {
    parsed.kind = BotLineKind::kCapabilities;
    parsed.text = line.substr(9);
  } else if (line.starts_with("PASS ")) {
    // No text is set; the password is checked on the line itself by PasswordMatches.
    parsed.kind = BotLineKind::kLogin;
  } else if (line.starts_with("NICK ")) {
    parsed.kind = BotLineKind::kNick;
    parsed.text = line.substr(5);
  } else if (line.starts_with("JOIN #")) {
    parsed.kind = BotLineKind::kJoin;
    parsed.channel = line.substr(6);
  } else if (line == kKeepAliveReply) {
    parsed.kind = BotLineKind::kPong;
  } else if (line.starts_with("PRIVMSG #")) {
    const std::string_view rest = line.substr(9);
    // The first " :" ends the channel, so later ones stay in the message. Without one the line
    // remains kOther.
    const size_t colon = rest.find(" :");
    if (colon != std::string_view::npos) {
      parsed.kind = BotLineKind::kMessage;
      parsed.channel = rest.substr(0, colon);
      parsed.text = rest.substr(colon + 2);
    }
  }
  return parsed;
}

void LineSplitter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t newline = bytes.find('\n');
    const std::string_view part = bytes.substr(0, newline);
    // The min keeps the unsigned subtraction from wrapping. With a limit of 4, up to 5 bytes are
    // stored: "abcdef" keeps "abcde" and is marked overlong, and endLine cuts it to "abcd".
    const size_t room = limit_ + 1 - std::min(partial_.size(), limit_ + 1);
    partial_.append(part.substr(0, room));
    if (part.size() > room) overlong_ = true;
    // The unfinished part stays in partial_ for the next Feed or for Finish.
    if (newline == std::string_view::npos) return;
    endLine();
    bytes.remove_prefix(newline + 1);
  }
}

void LineSplitter::Finish() {
  // A stream that ended in "\n" adds no extra empty line here, though Feed does queue empty lines
  // within the stream.
  if (!partial_.empty() || overlong_) endLine();
}

LineSplitter::Piece LineSplitter::Take() {
  Piece piece = std::move(lines_.front());
  lines_.pop_front();
  return piece;
}

void LineSplitter::endLine() {
  // Stripped before the length check, so a line of exactly limit_ bytes followed by "\r\n" is kept
  // whole and not marked overlong.
  if (!overlong_ && partial_.ends_with('\r')) partial_.pop_back();
  if (partial_.size() > limit_) {
    partial_.resize(limit_);
    overlong_ = true;
  }
  lines_.push_back(Piece{std::move(partial_), overlong_});
  // A moved-from string has an unspecified value, so it is cleared before the next line uses it.
  partial_.clear();
  overlong_ = false;
}

std::string BotMessageLine(std::string_view nick, std::string_view text,
                           bool colours) {
  std::string_view words = text;
  // The mark is removed only for the comparison; the line shown below still carries it.
  if (words.ends_with(kRepeatMark)) words.remove_suffix(kRepeatMark.size());
  const bool card = words != kPauseNotice && words != kResumeNotice;
  std::string line;
  if (colours && card) line += kCardStyle;
  line += '<';
  AppendVisibleText(line, nick);
  line += "> ";
  AppendVisibleText(line, text);
  if (colours && card) line += kColourEnd;
  return line;
}

std::string RelayBotOutput(BotOutput& relay, std::string_view bytes, bool end) {
  relay.pending.append(bytes);
  std::string out;
  std::string_view rest = relay.pending;
  while (!rest.empty()) {
    // The reset closes the line before; shown ahead of the next prefix.
    if (!relay.midLine && rest.starts_with(kColourEnd)) {
      out.append(kColourEnd);
      rest.remove_prefix(kColourEnd.size());
      continue;
    }
    const size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) {
      if (!end && rest.size() < kMaxRelayLineBytes) break;
      if (!relay.midLine) out.append(kBotPrefix);
      out.append(rest);
      rest = {};
      // After a forced flush the line's continuation gets no second prefix; the next "\n" clears
      // the flag.
      relay.midLine = !end;
      if (end) out.push_back('\n');
      break;
    }
    if (!relay.midLine) out.append(kBotPrefix);
    out.append(rest.substr(0, newline + 1));
    rest.remove_prefix(newline + 1);
    relay.midLine = false;
  }
  // `rest` is a view into `pending`, so `pending` may change only here, after the last use of the
  // view's bytes. With 100 bytes pending and 12 left over, the first 88 go.
  relay.pending.erase(0, relay.pending.size() - rest.size());
  return out;
}

std::string CommandsText() {
  std::string text(kCommands);
  constexpr std::string_view kKeys = "(Ctrl-D)";
  if (const size_t at = text.find(kKeys); at != std::string::npos) {
    text.replace(at, kKeys.size(), "(" + std::string(kEndOfInputKeys) + ")");
  }
  return text;
}

std::string SettingsText(std::span<const std::string_view> replaced) {
  // "A, B and C"
  const auto listed = [](const std::vector<std::string_view>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
      // Three names give "A, B and C", two give "A and B", and one stands alone.
      text += i == 0 ? "" : i + 1 == names.size() ? " and " : ", ";
      text += names[i];
    }
    return text;
  };
  std::vector<std::string_view> passed;
  for (const Setting& setting : ChorusdeckSettingsForHelp()) {
    if (std::ranges::find(replaced, setting.variable) == replaced.end()) {
      passed.push_back(setting.variable);
    }
  }
  const std::vector<std::string_view> set(replaced.begin(), replaced.end());
  // Only this sentence is wrapped; kTrySettings is already laid out in lines and is appended
  // unchanged.
  return FillLines("", 0,
                   "The practice chat sets " + listed(set) +
                       " itself (and a note says so when it replaces yours); "
                       "the bot's other settings pass through from the "
                       "environment: " +
                       listed(passed) + ".") +
         std::string(kTrySettings);
}

}  // namespace chorusdeck::practice
