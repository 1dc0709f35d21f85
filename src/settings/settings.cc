/*
 * Turns environment variables into checked values, lays out the help that describes them and
 * chooses the credentials files. A Setting row serves both uses: ApplySettings hands the
 * variable's text to the row's apply, which may wrap one of the parsers here through ParsedInto,
 * while SettingsHelp and BriefSettingsHelp print the same row's words through FillLines. The
 * parsers keep no state: they return the value, or one line that quotes it and says what was
 * expected. The credentials rows have no apply, as CredentialsPath and BroadcasterCredentialsPath
 * read those variables themselves, the second starting from the result of the first.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cstdlib>

#include "ascii/ascii.h"
#include "console/console.h"
#include "os/files.h"

namespace chorusdeck {
namespace {

// The limit of five digits comes before the arithmetic, so the value stays at or below 99999 and
// cannot overflow. Leading zeros pass: "00080" counts as 80, and callers keep the text as written.
bool isPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Tests single bytes only, not the shape of a name: spaces, controls and non-ASCII bytes fail, and
// '/' and '@' keep out a path or a user part. Colons and brackets pass, so callers must deal with
// those.
bool isHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '/' || c == '@') return false;
  }
  return true;
}

// The checks run from the most specific to the most general, so that "#name" gets the hint about
// '#' and not the general line about letters and digits.
Result<std::string> parseLogin(std::string_view name, std::string_view value) {
  const std::string what = std::string(name) + ": " + QuotedValue(value);
  if (value.empty()) return Fail(what + " is empty.");
  if (value.starts_with('#')) {
    return Fail(what + " starts with '#'; give the name without it.");
  }
  if (value.size() > kMaxLoginBytes) {
    // The number is spelled out here, so this text has to change together with kMaxLoginBytes.
    return Fail(what + " is longer than 25 characters.");
  }
  for (const char c : value) {
    if (!IsLoginByte(c)) {
      return Fail(what +
                  " may hold only letters, digits and underscore (a Twitch "
                  "login name).");
    }
  }
  return std::string(value);
}

// A file is at `path` unless looking it up finds nothing there; any other
// failure is left for the reader of the file to report.
bool notMissing(const std::string& path) {
  // The result has two layers: a failed lookup counts as present, and only a lookup that succeeds
  // with nothing in it counts as missing.
  const auto info = InfoOf(path, "");
  return !info || info->has_value();
}

// A byte VisibleText would escape: a C0 control, DEL or a C1 control.
bool hasControlByte(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a platform with signed char would see every byte from 0x80 up as negative,
    // thus below 0x20, and refuse any UTF-8 text.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

void trimEnd(std::string& text) {
  while (text.ends_with(' ')) text.pop_back();
}

}  // namespace

std::string QuotedValue(std::string_view value) {
  return "\"" + VisibleText(value) + "\"";
}

std::string_view EnvValue(std::string_view name) {
  // getenv needs a terminated string, which a view does not promise, hence the copy of the name.
  // The returned view points into the environment itself and holds only until that variable is
  // changed.
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string_view(value) : std::string_view();
}

// Rows applied before a failing one keep their effect, since nothing is rolled back.
Status ApplySettings(std::span<const Setting> settings) {
  for (const Setting& setting : settings) {
    if (!setting.apply) continue;
    const std::string_view value = EnvValue(setting.variable);
    // Because empty values stop here, an apply never sees one from this loop, and the destination
    // keeps the default it came with.
    if (value.empty()) continue;
    if (auto applied = setting.apply(value); !applied) return applied;
  }
  return {};
}

// The text is copied because the view may point into the environment, while the destination lives
// on its own.
std::function<Status(std::string_view)> TextInto(std::string& destination) {
  return [&destination](std::string_view value) -> Status {
    destination = std::string(value);
    return {};
  };
}

// Works on its own copy of the rows. ApplySettings would skip each of them afterwards, so the
// result is of use for printing only.
std::vector<Setting> ForHelp(std::vector<Setting> settings) {
  for (Setting& setting : settings) setting.apply = nullptr;
  return settings;
}

// Takes one word at a time and decides before adding it whether it still fits. lineStart marks
// where the current line begins in the text, so the column is the distance from there, counted in
// bytes.
std::string FillLines(std::string_view first, size_t indent,
                      std::string_view words) {
  std::string text(first);
  size_t lineStart = 0;
  bool lineHasWord = false;
  while (!words.empty()) {
    // For the last word find returns npos, which min turns into the rest of the text.
    const size_t end = std::min(words.find(' '), words.size());
    const std::string_view word = words.substr(0, end);
    // Steps over the word and its space, but not past the end, which remove_prefix does not allow.
    // Two spaces in a row give an empty word, skipped below, so runs of spaces shrink to one.
    words.remove_prefix(std::min(end + 1, words.size()));
    if (word.empty()) continue;
    const size_t column = text.size() - lineStart;
    // The joining space counts too: at column 75, after a word, a word of 4 bytes needs 5 and ends
    // exactly at 80, while one of 5 bytes moves to the next line.
    const size_t needed = (lineHasWord ? 1 : 0) + word.size();
    // A fresh line takes its first word, however long.
    if (column + needed > kHelpWidth && (lineHasWord || column > indent)) {
      // When the lead alone passes the indent and the first word does not fit, the line still ends
      // in the lead's padding, which is cut here.
      trimEnd(text);
      text += '\n';
      lineStart = text.size();
      text.append(indent, ' ');
      lineHasWord = false;
    }
    if (lineHasWord) text += ' ';
    text += word;
    lineHasWord = true;
  }
  trimEnd(text);
  return text + '\n';
}

std::string SettingsHelp(std::span<const Setting> settings) {
  std::string text;
  for (const Setting& setting : settings) {
    std::string lead = "  " + std::string(setting.variable);
    if (!setting.value.empty()) lead += "=" + std::string(setting.value);
    // Strictly less, so that at least one space parts the term from its help. "
    // SSL_CERT_FILE=FILE" has 20 bytes and is padded to 22; "  CHORUSDECK_AUTH_SERVER=URL" has 28
    // and takes its own line.
    if (lead.size() < kHelpColumn) {
      lead.resize(kHelpColumn, ' ');
    } else {
      text += lead + "\n";
      // The help then starts on the next line behind blank padding, in the same column as for
      // short names.
      lead.assign(kHelpColumn, ' ');
    }
    text += FillLines(lead, kHelpColumn, setting.help);
  }
  return text;
}

std::string BriefSettingsHelp(std::span<const Setting> settings) {
  std::string text;
  for (const Setting& setting : settings) {
    if (setting.brief.empty()) continue;
    std::string lead = "  " + std::string(setting.variable);
    // Unlike in SettingsHelp, a long variable keeps its brief on the same line, two spaces after
    // it.
    lead.resize(lead.size() < kHelpColumn ? kHelpColumn : lead.size() + 2, ' ');
    text += FillLines(lead, kHelpColumn, setting.brief);
  }
  return text;
}

std::string HelpText(const ProgramHelp& help, bool all,
                     std::span<const Setting> settings) {
  // The paths are replaced in the joined text, so the program's own texts and the rows are treated
  // alike.
  const std::string text =
      all ? std::string(help.all) + SettingsHelp(settings) +
                std::string(help.allEnd)
          : std::string(help.brief) + BriefSettingsHelp(settings) +
                std::string(help.briefEnd);
  return WithLocalPaths(text, kPosixFileSystem);
}

// The apply refers to the destination, so the row must not be applied after that object is gone.
// The initialisers here and in the other rows must follow the order of Setting's members, as C++
// requires.
Setting AuthServerSetting(AuthServer& destination) {
  return {.variable = "CHORUSDECK_AUTH_SERVER",
          .apply = ParsedInto(ParseAuthServer, destination),
          .value = "URL",
          .help =
              "the identity service that logs the bot in and keeps the "
              "login alive: https://host[:port], or "
              "http://127.0.0.1:port (plain text, for a local service); "
              "default https://id.twitch.tv"};
}

Setting TrustStoreSetting() {
  return {.variable = "SSL_CERT_FILE",
          .value = "FILE",
          .help =
              "the trusted certificates for the TLS certificate "
              "checks, in place of the system's CA bundle (optional)"};
}

Setting ColourSetting() {
  // The value itself is ignored: NO_COLOR=0 turns the colours off as well. Nothing here turns them
  // on again.
  return {.variable = "NO_COLOR",
          .apply = [](std::string_view) -> Status {
            SetConsoleColours(false);
            return {};
          },
          .help = "set and not empty: the log without colour sequences"};
}

// Strips the scheme, splits host from port, then checks both parts. Every failure returns the same
// line, which is why it is built first.
Result<Endpoint> ParseEndpoint(std::string_view value) {
  const std::string expected =
      "CHORUSDECK_SERVER: " + QuotedValue(value) +
      " is not an endpoint; expected host:port (TLS) or irc://host:port "
      "(plain text), such as irc.chat.twitch.tv:6697 or irc://127.0.0.1:6667.";
  Endpoint endpoint;
  std::string_view rest = value;
  if (rest.starts_with("irc://")) {
    endpoint.tls = false;
    rest.remove_prefix(6);
  } else if (rest.find("://") != std::string_view::npos) {
    return Fail(expected);
  }
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    // For "[::1]:6697" the match is at 4, which gives the host "::1" without its brackets and the
    // port "6697". A bracketed host without a port finds no match and fails.
    const size_t close = rest.find("]:");
    if (close == std::string_view::npos) return Fail(expected);
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Fail(expected);
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // In "::1:6697" nothing tells where the address ends and the port begins, so a host with
    // colons must come in brackets.
    if (host.find(':') != std::string_view::npos) return Fail(expected);
  }
  if (!isHost(host) || !isPort(port)) return Fail(expected);
  endpoint.host = std::string(host);
  endpoint.port = std::string(port);
  return endpoint;
}

Result<std::string> ParseChannel(std::string_view value) {
  return ParseChannelFrom("CHORUSDECK_CHANNEL", value);
}

Result<std::string> ParseNick(std::string_view value) {
  return ParseNickFrom("CHORUSDECK_NICK", value);
}

Result<std::string> ParseChannelFrom(std::string_view what,
                                     std::string_view value) {
  auto channel = parseLogin(what, value);
  // Lowering comes after the check, when only ASCII letters, digits and underscores are left, so
  // the ASCII mapping covers the whole name.
  if (channel) *channel = AsciiLowered(*channel);
  return channel;
}

Result<std::string> ParseNickFrom(std::string_view what,
                                  std::string_view value) {
  return parseLogin(what, value);
}

Result<AuthServer> ParseAuthServer(std::string_view value) {
  const Error expected{
      "CHORUSDECK_AUTH_SERVER: \"" + VisibleText(value) +
      "\" is not an identity service; expected https://host[:port], or "
      "http://127.0.0.1:port (plain text, for a local service)."};
  AuthServer server;
  std::string_view rest = value;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://127.0.0.1:")) {
    server.tls = false;
    rest.remove_prefix(7);
  } else {
    return std::unexpected(expected);
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  // The last colon starts the port unless the text ends in ']': in "[::1]" that colon belongs to
  // the address. "[::1]:8443" still splits into "[::1]" and "8443".
  if (const size_t colon = rest.rfind(':');
      colon != std::string_view::npos && !rest.ends_with(']')) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!isPort(port)) return std::unexpected(expected);
  } else if (!server.tls) {
    return std::unexpected(expected);
  }
  // No user part, path, query or fragment: a host and a port only.
  if (!isHost(host) || host.find_first_of("?#\\") != std::string_view::npos) {
    return std::unexpected(expected);
  }
  if (host.front() != '[' && host.find(':') != std::string_view::npos) {
    return std::unexpected(expected);
  }
  // Rebuilt from the checked rest, so the base has no slash at its end. An IPv6 address keeps its
  // brackets here, unlike in Endpoint.
  server.base =
      std::string(server.tls ? "https://" : "http://") + std::string(rest);
  return server;
}

Result<std::chrono::seconds> ParseCooldown(std::string_view value) {
  const auto bad = [value] {
    return Fail("CHORUSDECK_COOLDOWN: \"" + VisibleText(value) +
                "\" is not a whole number of seconds from 0 to 3600.");
  };
  if (value.empty()) return bad();
  long long seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return bad();
    seconds = seconds * 10 + (c - '0');
    // Checked after every digit and not once at the end: the number never grows past 36009,
    // however long the input, so it cannot overflow. Leading zeros are accepted.
    if (seconds > kMaxCooldown.count()) return bad();
  }
  return std::chrono::seconds(seconds);
}

Result<std::string> ParseReplyTemplate(std::string_view value) {
  const auto bad = [value](std::string_view problem) {
    return Fail("CHORUSDECK_REPLY_TEXT: " + QuotedValue(value) +
                std::string(problem) +
                "; it takes the reply on one line, with {prompt} where the "
                "prompt goes and {nick} for the viewer's name if wanted, such "
                "as \"Your prompt is : {prompt}\".");
  };
  // Above all this refuses CR and LF, which would end an IRC line in the middle of the reply.
  if (hasControlByte(value)) return bad(" holds a control byte");
  if (value.find(kPromptPlaceholder) == std::string_view::npos) {
    return bad(" holds no {prompt}");
  }
  // Nicks are never empty, prompts may be.
  if (FillReply(value, "", "n").size() > kMaxReplyBytes) {
    return bad(" makes replies over 512 bytes even before the prompt goes in");
  }
  return std::string(value);
}

// Copies up to each '{' and then decides what stands there. Inserted text goes straight to the
// reply and is not searched again: "{nick}: {prompt}" with the nick "ann" and the prompt "{nick}"
// gives "ann: {nick}".
std::string FillReply(std::string_view replyTemplate, std::string_view prompt,
                      std::string_view nick) {
  std::string reply;
  reply.reserve(replyTemplate.size() + prompt.size());
  std::string_view rest = replyTemplate;
  for (size_t open; (open = rest.find('{')) != std::string_view::npos;) {
    reply += rest.substr(0, open);
    rest.remove_prefix(open);
    if (rest.starts_with(kPromptPlaceholder)) {
      reply += prompt;
      rest.remove_prefix(kPromptPlaceholder.size());
    } else if (rest.starts_with(kNickPlaceholder)) {
      reply += nick;
      rest.remove_prefix(kNickPlaceholder.size());
    } else {
      // Only the brace is consumed, so a placeholder right after it is still found: "{{prompt}"
      // becomes '{' and the prompt. Each pass removes at least one byte, so the loop ends.
      reply += '{';
      rest.remove_prefix(1);
    }
  }
  reply += rest;
  return reply;
}

// Stops at the first bad word and returns no partial list. Duplicates are kept, and so is the
// letter case.
Result<std::vector<std::string>> ParseCardCommands(std::string_view value) {
  const auto bad = [value](std::string_view problem) {
    return Fail("CHORUSDECK_CARD_COMMANDS: " + QuotedValue(value) +
                std::string(problem) +
                "; it takes command words without '!' separated by commas, "
                "such as card,prompt,karte: letters, digits and underscore, "
                "at most 25 each, and not tbdown, cardpause or cardresume.");
  };
  if (value.empty()) return bad(" is empty");
  std::vector<std::string> words;
  for (std::string_view rest = value;;) {
    const size_t comma = rest.find(',');
    // Without a comma, substr takes all that is left, which is the last word. After "card," the
    // rest is empty, so a comma at the end is reported as an empty word.
    const std::string_view word = rest.substr(0, comma);
    if (word.empty()) return bad(" holds an empty word");
    if (word.starts_with('!')) {
      return bad(" holds " + QuotedValue(word) + "; give it without '!'");
    }
    if (word.size() > kMaxLoginBytes ||
        !std::ranges::all_of(word, [](char c) { return IsLoginByte(c); })) {
      return bad(" holds " + QuotedValue(word) + ", not a command word");
    }
    // Compared in any letter case, so "TBDown" is refused like "tbdown" and cannot be taken over
    // as a card command.
    if (SameCommand(word, "tbdown")) {
      return bad(" holds " + QuotedValue(word) +
                 ", the owner's shutdown command");
    }
    if (SameCommand(word, "cardpause") || SameCommand(word, "cardresume")) {
      return bad(" holds " + QuotedValue(word) + ", the moderators' pause");
    }
    words.emplace_back(word);
    if (comma == std::string_view::npos) return words;
    rest.remove_prefix(comma + 1);
  }
}

// Matches the exact text, so "Thread" or a value with a space after it fails. The default is not
// set here; it is what the destination holds when the variable is unset.
Result<ReplyMode> ParseReplyMode(std::string_view value) {
  if (value == "thread") return ReplyMode::kThread;
  if (value == "plain") return ReplyMode::kPlain;
  return Fail("CHORUSDECK_REPLY: " + QuotedValue(value) +
              " is not a way to reply; expected thread (a card's reply "
              "answers the viewer's message, the default) or plain (a "
              "message of its own).");
}

Result<SharedChat> ParseSharedChat(std::string_view value) {
  if (value == "own") return SharedChat::kOwn;
  if (value == "all") return SharedChat::kAll;
  return Fail("CHORUSDECK_SHARED_CHAT: " + QuotedValue(value) +
              " is neither own nor all; expected own (cards for this "
              "channel's viewers only, the default) or all (for the viewers "
              "of every channel in a Shared Chat).");
}

// Takes these two texts alone; "true", "yes" and "01" all fail.
Result<bool> ParseShowTags(std::string_view value) {
  if (value == "1") return true;
  if (value == "0") return false;
  return Fail("CHORUSDECK_SHOW_TAGS: " + QuotedValue(value) +
              " is neither 1 nor 0; expected 1 (the console shows received "
              "lines with their tags) or 0 (without them, the default).");
}

CredentialsChoice ChooseCredentials(
    CredentialsUse use, std::string_view oauthJson, std::string_view home,
    const std::function<bool(const std::string& path)>& exists) {
  const bool reading = use == CredentialsUse::kRead;
  CredentialsChoice choice;
  if (!oauthJson.empty()) {
    choice.path = std::string(oauthJson);
    // A file named explicitly ends the search: when it is missing the path becomes empty, and the
    // other places are not tried. That way a mistyped name does not lead to another login.
    if (reading && !exists(choice.path)) choice.path.clear();
    return choice;
  }
  // Writing needs a home directory to write into. Reading goes on even without one and may still
  // reach the system's file.
  if (!reading && home.empty()) return choice;
  std::string user = JoinPath(JoinPath(home, ".twitch"), "oauth.json");
  // When writing, the first test decides alone, so exists is not called and the file need not be
  // there yet.
  if (!reading || exists(user)) {
    choice.path = std::move(user);
    choice.inHome = true;
    return choice;
  }
  // Set before the system's place is looked up, so it is filled even when no file is found at all
  // and the path stays empty.
  choice.passedOver = std::move(user);
  if (exists(kSystemCredentials)) choice.path = kSystemCredentials;
  return choice;
}

CredentialsChoice CredentialsPath(CredentialsUse use) {
  return ChooseCredentials(use, EnvValue("TWITCH_OAUTH_JSON"), HomeDirectory(),
                           notMissing);
}

// Documentation only: no row has an apply, so ApplySettings passes them over. The wording follows
// the use, because reading has a further place to try and writing does not.
std::vector<Setting> CredentialsSettings(CredentialsUse use) {
  const bool reading = use == CredentialsUse::kRead;
  return {
      {.variable = "TWITCH_OAUTH_JSON",
       .value = "FILE",
       .help = reading ? "the credentials file, in place of the places below"
                       : "the credentials file to write, in place of "
                         "$HOME/.twitch/oauth.json (whose directory is made "
                         "with mode 0700)",
       .brief = reading ? "the credentials file (default ~/.twitch/oauth.json)"
                        : "the file to write (default ~/.twitch/oauth.json)"},
      {.variable = HomeVariable(),
       .value = "DIR",
       .help = "the user's home directory, which holds the per-user "
               "credentials file"},
  };
}

// Does not look whether the file exists, even for reading, so the path may name nothing. An
// explicit value leaves inHome false.
CredentialsChoice ChooseBroadcasterCredentials(std::string_view broadcasterJson,
                                               const CredentialsChoice& bot) {
  CredentialsChoice choice;
  if (!broadcasterJson.empty()) {
    choice.path = std::string(broadcasterJson);
    return choice;
  }
  if (bot.path.empty()) return choice;
  // Keeps the separator: "/etc/twitch/oauth.json" gives "/etc/twitch/broadcaster.json". A bare
  // "oauth.json" has none and gives "broadcaster.json", relative to the working directory.
  const size_t slash = LastSeparator(bot.path);
  choice.path = (slash == std::string::npos ? std::string()
                                            : bot.path.substr(0, slash + 1)) +
                std::string(kBroadcasterFileName);
  choice.inHome = bot.inHome;
  return choice;
}

// When reading, the default place depends on the bot's file being found: without it the path is
// empty unless the variable is set.
CredentialsChoice BroadcasterCredentialsPath(CredentialsUse use) {
  return ChooseBroadcasterCredentials(EnvValue("TWITCH_BROADCASTER_OAUTH_JSON"),
                                      CredentialsPath(use));
}

Setting BroadcasterCredentialsSetting(CredentialsUse use) {
  return {.variable = "TWITCH_BROADCASTER_OAUTH_JSON",
          .value = "FILE",
          .help = use == CredentialsUse::kRead
                      ? "the broadcaster's credentials file (the channel "
                        "owner's login, for the channel-point reward), in "
                        "place of broadcaster.json beside the credentials "
                        "file"
                      : "the broadcaster's credentials file that "
                        "--broadcaster writes, in place of broadcaster.json "
                        "beside the bot's file ($HOME/.twitch/"
                        "broadcaster.json)"};
}

std::string WithLocalPaths(std::string_view help, bool posix) {
  std::string text(help);
  if (posix) return text;
  // Matching is literal, so a help text must spell a path exactly as in the left column, and a new
  // path needs a row here.
  static constexpr std::pair<std::string_view, std::string_view> kPaths[] = {
      {"$HOME/.twitch/oauth.json", "%USERPROFILE%\\.twitch\\oauth.json"},
      {"~/.twitch/oauth.json", "%USERPROFILE%\\.twitch\\oauth.json"},
      {"$HOME/.twitch/broadcaster.json",
       "%USERPROFILE%\\.twitch\\broadcaster.json"},
      {"~/.twitch/broadcaster.json",
       "%USERPROFILE%\\.twitch\\broadcaster.json"},
      {"/etc/twitch/oauth.json", "%ProgramData%\\twitch\\oauth.json"},
      {"/etc/chorusdeck/strings.json",
       "%ProgramData%\\Chorusdeck\\strings.json"},
      {"$XDG_RUNTIME_DIR/chorusdeck (else ~/.local/state/chorusdeck)",
       "%LOCALAPPDATA%\\Chorusdeck"},
  };
  for (const auto& [from, to] : kPaths) {
    // The search resumes behind the inserted text, so a replacement is not scanned again for the
    // same path.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

}  // namespace chorusdeck
