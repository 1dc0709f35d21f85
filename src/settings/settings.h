// Settings from the environment: parsers, tables, where the credentials are.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii/ascii.h"
#include "auth/identity.h"
#include "error.h"
#include "os/files.h"

namespace chorusdeck {

// The longest Twitch login name (a channel or a nick), in bytes.
inline constexpr size_t kMaxLoginBytes = 25;

// True for a byte a Twitch login name may hold: an ASCII letter, digit or
// underscore. These are also the bytes of a command's word ("!card").
constexpr bool IsLoginByte(char c);

// True when `word` is `command` in any ASCII letter case ("Card" is
// "card"): how the words of commands compare.
constexpr bool SameCommand(std::string_view word, std::string_view command);

// The value of the environment variable `name`; empty when it is unset.
std::string_view EnvValue(std::string_view name);

// `value` in double quotes with its control bytes made visible, for a line
// that says what is wrong with a setting.
std::string QuotedValue(std::string_view value);

// One setting read from the environment: the variable, what its value is
// for, and its help. Each module gives its rows from a function; a program
// joins them, applies them once and prints its help from the same rows.
struct Setting {
  std::string_view variable = {};
  // Parses the value and stores it. Fails with the line of what is wrong
  // with the value, naming the variable, storing nothing. Empty for a
  // variable another part reads (the TLS library, the search for the
  // credentials file), which the row only documents.
  std::function<Status(std::string_view value)> apply = {};
  // The value's form, such as "SECONDS" or "on|off"; empty for a variable
  // that counts as set or not.
  std::string_view value = {};
  // What the variable does, one paragraph for --help-all and the manual.
  std::string_view help = {};
  // One line for the short --help; empty: not among the settings used most.
  std::string_view brief = {};
};

// An apply that stores what `parse` (std::string_view to Result<T>) makes of
// the value in `destination`, which must outlive it. Fails with the error
// `parse` returns, leaving `destination` as it was.
template <typename T, typename Parse>
std::function<Status(std::string_view)> ParsedInto(Parse parse, T& destination);

// An apply that stores the value as it is in `destination`, which must
// outlive it. Never fails.
std::function<Status(std::string_view)> TextInto(std::string& destination);

// Applies, in table order, each of `settings` whose variable is set and not
// empty; an unset or empty variable leaves its destination alone, as does a
// row without an apply. Fails with the error of the first that fails; those
// after it are not read.
[[nodiscard]] Status ApplySettings(std::span<const Setting> settings);

// `settings` for a help alone: without their applies, which may not
// outlive the destinations they were made for.
std::vector<Setting> ForHelp(std::vector<Setting> settings);

// The column the help of a setting starts in, and the width of a help line.
inline constexpr size_t kHelpColumn = 22;
inline constexpr size_t kHelpWidth = 80;

// `first`, the start of the first line, and then `words` (separated by
// spaces) filled into lines of at most kHelpWidth columns, each ended by
// "\n"; every line after the first starts with `indent` spaces. A word too
// long for a line stands alone on one; no line ends with a space.
std::string FillLines(std::string_view first, size_t indent,
                      std::string_view words);

// The help's entries for `settings`, in their order: two spaces, the
// variable (and "=" and its value's form), and its help from kHelpColumn
// on, wrapped by FillLines. A variable that reaches kHelpColumn stands on
// a line of its own, so that each entry reads as a term and its text (as
// help2man reads it, too).
std::string SettingsHelp(std::span<const Setting> settings);

// The short help's list: for each of `settings` with a brief, a line of two
// spaces, the variable padded to kHelpColumn (or two spaces after it when
// it reaches that far) and the brief.
std::string BriefSettingsHelp(std::span<const Setting> settings);

// A program's help texts around its lists of settings.
struct ProgramHelp {
  std::string_view brief;     // --help, before BriefSettingsHelp
  std::string_view briefEnd;  // after it
  std::string_view all;       // --help-all, before SettingsHelp
  std::string_view allEnd;    // after it
};

// The help --help (`all` false) or --help-all prints: its texts of `help`
// around the list of `settings`, with the paths as this system has them
// (WithLocalPaths).
std::string HelpText(const ProgramHelp& help, bool all,
                     std::span<const Setting> settings);

// CHORUSDECK_AUTH_SERVER into `destination` (ParseAuthServer), as the bot
// and the login tool read it.
Setting AuthServerSetting(AuthServer& destination);

// The row that documents SSL_CERT_FILE, which the TLS library reads.
Setting TrustStoreSetting();

// NO_COLOR: set and not empty, it turns the console's colours off
// (SetConsoleColours).
Setting ColourSetting();

struct Endpoint {
  std::string host;
  std::string port;
  bool tls = true;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Parses CHORUSDECK_SERVER: "host:port" (TLS) or "irc://host:port" (plain
// text); a host that holds ':' (IPv6) is written in brackets. Fails with a
// line naming the variable, the value and what is expected.
[[nodiscard]] Result<Endpoint> ParseEndpoint(std::string_view value);

// Parses CHORUSDECK_CHANNEL: a login, at most kMaxLoginBytes bytes that are
// all IsLoginByte, without a '#'. Returns it in lower case, as the service
// names channels. Fails with a line naming the variable, the value and what
// is wrong with it.
[[nodiscard]] Result<std::string> ParseChannel(std::string_view value);

// Parses CHORUSDECK_NICK: a login as for ParseChannel, returned as it is.
// Fails as ParseChannel does, naming CHORUSDECK_NICK.
[[nodiscard]] Result<std::string> ParseNick(std::string_view value);

// ParseChannel and ParseNick for a name from elsewhere (a file, an
// argument): the line of what is wrong names `what` where they name their
// variable.
[[nodiscard]] Result<std::string> ParseChannelFrom(std::string_view what,
                                                   std::string_view value);
[[nodiscard]] Result<std::string> ParseNickFrom(std::string_view what,
                                                std::string_view value);

// Parses CHORUSDECK_AUTH_SERVER: "https://host[:port]", or
// "http://127.0.0.1:port" (plain text, for a local service). Fails with a
// line naming the variable, the value and what is expected.
[[nodiscard]] Result<AuthServer> ParseAuthServer(std::string_view value);

// The longest cooldown between a viewer's cards (see chat/cooldown.h).
inline constexpr std::chrono::seconds kMaxCooldown{3600};

// Parses CHORUSDECK_COOLDOWN: whole seconds from 0 to kMaxCooldown, decimal
// digits only. Fails with a line naming the variable, the value and what it
// takes.
[[nodiscard]] Result<std::chrono::seconds> ParseCooldown(
    std::string_view value);

// The longest reply a template may make: the longest chat message.
inline constexpr size_t kMaxReplyBytes = 512;

// What a reply template's placeholders stand for.
inline constexpr std::string_view kPromptPlaceholder = "{prompt}";
inline constexpr std::string_view kNickPlaceholder = "{nick}";

// Parses CHORUSDECK_REPLY_TEXT, the template of a card's reply: text with
// kPromptPlaceholder at least once (kNickPlaceholder as often as wanted),
// no control byte (no CR, LF, NUL, tab, DEL or C1 control), and not so long
// that even with an empty prompt and a one-letter nick its reply exceeds
// kMaxReplyBytes (a reply made too long by its prompt is refused when it
// is sent). Returns it as it is. Fails with a line naming the variable, the
// value and what it takes.
[[nodiscard]] Result<std::string> ParseReplyTemplate(std::string_view value);

// The reply `replyTemplate` makes for `prompt` and `nick`: each
// placeholder replaced, in one pass, so that a prompt or nick holding a
// placeholder stays as it is. Any other text, '{' included, is kept.
std::string FillReply(std::string_view replyTemplate, std::string_view prompt,
                      std::string_view nick);

// Parses CHORUSDECK_CARD_COMMANDS: the command words that ask for a card,
// separated by commas, each without its '!' ("card,prompt,karte"): at most
// kMaxLoginBytes bytes that are all IsLoginByte, and not "tbdown",
// "cardpause" or "cardresume" in any letter case (the owner's shutdown, the
// moderators' pause). Returns the words as they are. Fails with a line
// naming the variable, the value and what it takes.
[[nodiscard]] Result<std::vector<std::string>> ParseCardCommands(
    std::string_view value);

// How a card's reply is posted.
enum class ReplyMode {
  kThread,  // as a reply to the viewer's message, when the service named it
  kPlain,   // as a message of its own, for a text-to-speech that would read
            // the message replied to aloud
};

// Parses CHORUSDECK_REPLY: "thread" or "plain". Fails with a line naming
// the variable, the value and what it takes.
[[nodiscard]] Result<ReplyMode> ParseReplyMode(std::string_view value);

// Whose cards the bot deals in a Shared Chat session, where the chats of
// several channels are one.
enum class SharedChat {
  kOwn,  // only this channel's viewers'; the others' messages are shown
  kAll,  // every channel's viewers' (the pause and !tbdown stay this one's)
};

// Parses CHORUSDECK_SHARED_CHAT: "own" or "all". Fails with a line naming
// the variable, the value and what it takes.
[[nodiscard]] Result<SharedChat> ParseSharedChat(std::string_view value);

// Parses CHORUSDECK_SHOW_TAGS: "1" (the console shows received lines whole,
// tags included) or "0" (without their tags). Fails with a line naming the
// variable, the value and what it takes.
[[nodiscard]] Result<bool> ParseShowTags(std::string_view value);

// Where the bot looks for its credentials last, when TWITCH_OAUTH_JSON is
// empty and $HOME/.twitch/oauth.json does not exist: /etc/twitch/oauth.json,
// on Windows %ProgramData%\twitch\oauth.json (SystemConfigDirectory).
inline const std::string kSystemCredentials =
    JoinPath(JoinPath(SystemConfigDirectory(), "twitch"), "oauth.json");

enum class CredentialsUse {
  kRead,   // the bot: the first place that holds a file
  kWrite,  // chorusdeck-login: never kSystemCredentials; nothing need exist
};

// Where the credentials file is.
struct CredentialsChoice {
  std::string path;  // the file to use; empty: there is none
  // `path` is $HOME/.twitch/oauth.json, whose directory (mode 0700) is the
  // login's to make.
  bool inHome = false;
  // Reading: $HOME/.twitch/oauth.json, passed over for kSystemCredentials
  // because no file is there (the bot warns of it); empty otherwise.
  std::string passedOver;
};

// Chooses the credentials file from the values of TWITCH_OAUTH_JSON and
// HOME (HomeDirectory: %USERPROFILE% on Windows, where the paths below are
// joined with backslashes); `exists` says whether a file is at a path and is
// asked only when reading. TWITCH_OAUTH_JSON, when not empty, is the one place
// there is. Otherwise $HOME/.twitch/oauth.json ("/.twitch/oauth.json" when
// reading with HOME empty), then, when reading, kSystemCredentials. Fails with
// an empty path: reading, when no place holds a file; writing, when both values
// are empty.
[[nodiscard]] CredentialsChoice ChooseCredentials(
    CredentialsUse use, std::string_view oauthJson, std::string_view home,
    const std::function<bool(const std::string& path)>& exists);

// ChooseCredentials with this process's TWITCH_OAUTH_JSON and
// HomeDirectory(). A file exists at a path unless looking the path up
// finds nothing there (ENOENT): a path
// that cannot be looked up for another reason is taken, and reading the
// file says why. Fails as ChooseCredentials does.
[[nodiscard]] CredentialsChoice CredentialsPath(CredentialsUse use);

// The rows that document the variables CredentialsPath(use) reads:
// TWITCH_OAUTH_JSON and HOME (USERPROFILE on Windows).
std::vector<Setting> CredentialsSettings(CredentialsUse use);

// The name of the broadcaster's credentials file beside the bot's.
inline constexpr std::string_view kBroadcasterFileName = "broadcaster.json";

// Chooses the broadcaster's credentials file (the channel owner's login,
// for the channel-point reward; chorusdeck-login --broadcaster writes it)
// from TWITCH_BROADCASTER_OAUTH_JSON's value and the bot's own file `bot`
// (a CredentialsPath): the value when it is not empty, else
// kBroadcasterFileName in the folder of the bot's file
// ($HOME/.twitch/broadcaster.json beside $HOME/.twitch/oauth.json, with
// inHome as the bot's). Fails with an empty path when both are empty.
[[nodiscard]] CredentialsChoice ChooseBroadcasterCredentials(
    std::string_view broadcasterJson, const CredentialsChoice& bot);

// ChooseBroadcasterCredentials with this process's
// TWITCH_BROADCASTER_OAUTH_JSON and CredentialsPath(use).
[[nodiscard]] CredentialsChoice BroadcasterCredentialsPath(CredentialsUse use);

// The row that documents TWITCH_BROADCASTER_OAUTH_JSON.
Setting BroadcasterCredentialsSetting(CredentialsUse use);

// `help`, a help text that names the POSIX paths, with the paths as
// Windows has them when `posix` is false: "$HOME/.twitch/oauth.json" and
// ".../broadcaster.json" (and "~/.twitch/...") under %USERPROFILE%,
// "/etc/twitch/oauth.json" and
// "/etc/chorusdeck/strings.json" under %ProgramData%. Unchanged otherwise.
[[nodiscard]] std::string WithLocalPaths(std::string_view help, bool posix);

// Definitions.

template <typename T, typename Parse>
std::function<Status(std::string_view)> ParsedInto(Parse parse,
                                                   T& destination) {
  return [parse, &destination](std::string_view value) -> Status {
    auto parsed = parse(value);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    destination = std::move(*parsed);
    return {};
  };
}

constexpr bool IsLoginByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

constexpr bool SameCommand(std::string_view word, std::string_view command) {
  return EqualsIgnoringAsciiCase(word, command);
}

}  // namespace chorusdeck
