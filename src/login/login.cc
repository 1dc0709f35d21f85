/*
 * Logs a Twitch account in with a code the user enters in a browser, and saves the tokens to a
 * credentials file for the bot. RunLogin reads arguments and environment into one Settings, adds
 * the stop descriptor and passes it to login, which requests the code, shows it, polls for the
 * tokens, validates them and writes the file under the credentials lock. Helpers print their own
 * failure line and hand back only a status, so a caller passes it on without another message. A
 * stop request travels as a negative status until RunLogin turns it into the signal's exit status.
 * QrLines draws the address for terminals.
 */
#include "login/login.h"

#include <qrencode.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii/ascii.h"
#include "auth/identity.h"
#include "auth/store.h"
#include "console/console.h"
#include "credentials/credentials.h"
#include "os/fd.h"
#include "os/files.h"
#include "os/net.h"
#include "os/process.h"
#include "settings/settings.h"
#include "times/times.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStandardOutput = 1;

// One screen: the first login. Everything else is in --help-all (and the
// man page made from it).
constexpr std::string_view kHelp =
    R"(Usage: chorusdeck-login --client-id ID [--channel NAME | --broadcaster]
       chorusdeck-login --help | --help-all

Logs the bot's Twitch account in, once: it shows a web address and a code
(in a terminal also as a QR code), waits while you open it, sign in with
the bot's account and enter the code, and writes the credentials file the
bot reads. Ctrl-C stops it; nothing is written. --channel NAME: the channel
the bot joins, when not the account's own. --broadcaster: log the channel's
owner in instead, for the channel-point reward (~/.twitch/broadcaster.json).

The client ID is that of a "Public" application registered at
dev.twitch.tv/console/apps (any name, the OAuth redirect URL
http://localhost, category "Chat Bot"); no client secret is needed.

The settings used most, as environment variables:
)";

// After the short list of settings.
constexpr std::string_view kHelpEnd =
    R"(
Exit status: 0 logged in; 1 the login or the write failed; 2 a setting or
an argument that cannot be used; 130 stopped with Ctrl-C.

Every setting, file and exit status: chorusdeck-login --help-all
)";

// The whole reference, for --help-all and the man page: every setting
// between kHelpAll and kHelpAllEnd.
constexpr std::string_view kHelpAll =
    R"(Usage: chorusdeck-login --client-id ID [--channel NAME | --broadcaster]
       chorusdeck-login --help | --help-all

chorusdeck-login - log the bot's Twitch account in, once.

It asks Twitch for a login code, shows a web address and the code (and,
in a terminal, the address as a QR code for a phone), and waits while you
open the address, sign in with the bot's account and enter the code. Then
it writes the credentials file the bot reads: the access token, the refresh
token with which the bot keeps the login alive by itself, the client ID,
the account's login and when the token expires. Other members of an
existing file are kept. Ctrl-C (or SIGTERM, SIGHUP) while it waits stops
it; nothing is written, but for a login already granted, which is saved
first.

The bot chats as this account and joins its own channel, unless the file
names another channel (--channel NAME writes it, without '#'; it stays
through later logins) or CHORUSDECK_NICK or CHORUSDECK_CHANNEL is set
where the bot runs.

With --broadcaster it logs the channel's owner (the broadcaster) in
instead, asking only for the scope channel:manage:redemptions, with which
the bot makes its channel-point reward and settles its redemptions. Sign
in with the channel's own account then. It writes a second file of the
same form: $TWITCH_BROADCASTER_OAUTH_JSON, else broadcaster.json beside
the bot's file ($HOME/.twitch/broadcaster.json); the bot's own file is left
as it is. --channel does not go with it.

The client ID is that of an application registered in the Twitch developer
console (dev.twitch.tv/console/apps, "Register Your Application"): any
name, the OAuth redirect URL http://localhost, category "Chat Bot", client
type "Public". No client secret is needed.

Environment:
)";

// After the whole list of settings.
constexpr std::string_view kHelpAllEnd =
    R"(
The file holds secrets: it is written with mode 0600, atomically (a new
file renamed over the old one). A symbolic link is followed only when it is
yours and leads to a file of yours in a directory only you may write
(~/.twitch/oauth.json -> ~/secrets/oauth.json, ~/secrets mode 0700); the
link stays. Any other link, or an existing file that does not hold a JSON
object, is left as it is and nothing is written. A file or directory others
may write draws a warning. A bot refreshing its login holds the file's lock
for a moment: the login waits up to 5 s for it. A token from the service
that holds a control byte or a space is refused: the login fails and
nothing is written. The process is not dumpable: a crash leaves no core
file, and other processes of the user cannot read its memory.

Exit status:
  0  logged in and the file written
  1  the login failed or was refused, the identity service cannot be
     reached, or the file could not be written (a link not followed, a file
     that is not a JSON object, the lock held elsewhere for 5 s); an
     existing file is left as it was
  2  no client ID, or a setting or a --channel that cannot be used, or
     --channel with --broadcaster
  130  stopped with Ctrl-C (SIGINT); 143 with SIGTERM, 129 with SIGHUP
)";

constexpr std::string_view kNoClientId =
    "chorusdeck-login needs the client ID of a Twitch application: give "
    "--client-id ID or set CHORUSDECK_CLIENT_ID. To get one, register an "
    "application of client type \"Public\" in the Twitch developer console "
    "(dev.twitch.tv/console/apps), with the OAuth redirect URL "
    "http://localhost and the category \"Chat Bot\"; see the README, "
    "\"Going live\".";

// What login() returns for a stop request, before and after the login was
// saved; RunLogin makes them the exit status of the signal.
constexpr int kStopped = -1;
// Kept apart from kStopped because RunLogin prints "no file was written or changed" for that one
// only. Both are negative so that neither can be mistaken for the exit statuses 0, 1 and 2.
constexpr int kStoppedSaved = -2;
// How long a call in progress when a granted login is at hand may go on
// after a stop request, so that the login can still be saved.
constexpr std::chrono::milliseconds kSaveGrace{3000};

// Accepts 1 to 64 ASCII letters and digits: 64 pass, 65 do not. The ranges are spelled out so that
// the result depends neither on the locale nor on the sign of a char. readSettings handles an
// empty ID earlier, with the longer explanation in kNoClientId.
bool isClientId(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
  });
}

// Filled by readSettings, but for the two stop descriptors, which RunLogin sets afterwards; login
// and its helpers then only read it.
struct Settings {
  std::string clientId;
  AuthServer server;
  std::string path;
  bool defaultPath = false;  // $HOME/.twitch/oauth.json: make its directory
  // Used after the file is written, to remind the user when it differs from the account that
  // logged in; a difference does not fail the login.
  std::string nick;          // CHORUSDECK_NICK; empty: the account's
  std::string channel;       // --channel, in lower case; empty: none given
  int stopFd = -1;           // server.stopFd too
  // --broadcaster: the channel's owner, for the channel-point reward; `path`
  // is the broadcaster's file then, and `botPath` the bot's own.
  bool broadcaster = false;
  // Stays empty without --broadcaster. With it, it may be empty too, since only `path` is
  // required; login then leaves the bot's file out of its closing line.
  std::string botPath;
};

// Every variable the login reads, into `settings`, which must outlive the
// rows. CHORUSDECK_CLIENT_ID counts only without --client-id.
std::vector<Setting> loginSettings(Settings& settings) {
  Setting server = AuthServerSetting(settings.server);
  server.brief = "the identity service (default https://id.twitch.tv)";
  std::vector<Setting> rows = {
      {.variable = "CHORUSDECK_CLIENT_ID",
       .apply = [&settings](std::string_view value) -> Status {
         // readSettings goes through the arguments before it applies these rows, so an ID already
         // present here came from --client-id and wins. An empty --client-id= leaves the field
         // empty, and the variable counts after all.
         if (settings.clientId.empty()) settings.clientId = std::string(value);
         return {};
       },
       .value = "ID",
       .help = "the client ID, when --client-id is not given",
       .brief = "the client ID, when --client-id is not given"},
      std::move(server),
      {.variable = "CHORUSDECK_NICK",
       .apply = ParsedInto(ParseNick, settings.nick),
       .value = "NAME",
       .help = "the bot's nick, when set: checked against the account"},
  };
  for (Setting& row : CredentialsSettings(CredentialsUse::kWrite)) {
    rows.push_back(std::move(row));
  }
  rows.push_back(BroadcasterCredentialsSetting(CredentialsUse::kWrite));
  rows.push_back(TrustStoreSetting());
  return rows;
}

constexpr ProgramHelp kProgramHelp = {kHelp, kHelpEnd, kHelpAll, kHelpAllEnd};

// The settings, or the exit status and the line already printed.
std::expected<Settings, int> readSettings(int argc, char** argv) {
  // The rows built next write into this object by reference, so it has to stay in place until
  // ApplySettings has run; it is handed to the caller only at the end.
  Settings settings;
  const std::vector<Setting> fromEnvironment = loginSettings(settings);
  // Arguments are taken from left to right and the first that settles the outcome ends the run:
  // --help after an unknown argument is never reached, while --help before one prints the text and
  // gives 0.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "--help-all") {
      WriteConsole(
          HelpText(kProgramHelp, arg == "--help-all", fromEnvironment));
      return std::unexpected(0);
    }
    // An option given last, without its value, fails the `i + 1 < argc` test and ends as an
    // unknown argument instead of reading past the array. When an option is repeated, the last
    // value stays.
    if (arg == "--client-id" && i + 1 < argc) {
      settings.clientId = argv[++i];
    } else if (arg.starts_with("--client-id=")) {
      // 12 is the length of "--client-id=", as 10 is that of "--channel=" below; a renamed option
      // needs its number changed too.
      settings.clientId = std::string(arg.substr(12));
    } else if (arg == "--broadcaster") {
      settings.broadcaster = true;
    } else if ((arg == "--channel" && i + 1 < argc) ||
               arg.starts_with("--channel=")) {
      const std::string_view name =
          arg == "--channel" ? std::string_view(argv[++i]) : arg.substr(10);
      // Checked as CHORUSDECK_CHANNEL is, before anything is asked.
      auto channel = ParseChannelFrom("chorusdeck-login: --channel", name);
      if (!channel) {
        printPlain(channel.error());
        return std::unexpected(2);
      }
      settings.channel = std::move(*channel);
    } else {
      printPlain("chorusdeck-login: unknown argument",
                 "\"" + VisibleText(arg) + "\"; see chorusdeck-login --help.");
      return std::unexpected(2);
    }
  }
  // Tested after the loop, so that the two options are refused together in either order.
  if (settings.broadcaster && !settings.channel.empty()) {
    printPlain(
        "chorusdeck-login: --channel names the channel the bot joins; it "
        "does not go with --broadcaster, which logs that channel's owner "
        "in.");
    return std::unexpected(2);
  }
  // The environment comes after the arguments, which lets --help answer even when a variable holds
  // a value that cannot be used, and lets --client-id take precedence.
  if (auto applied = ApplySettings(fromEnvironment); !applied) {
    printPlain(applied.error());
    return std::unexpected(2);
  }
  if (settings.clientId.empty()) {
    printPlain(kNoClientId);
    return std::unexpected(2);
  }
  // Runs on the final ID, whether it came from the argument or the variable. A refused ID may hold
  // control bytes, hence VisibleText in the message.
  if (!isClientId(settings.clientId)) {
    printPlain("chorusdeck-login: the client ID \"" +
               VisibleText(settings.clientId) +
               "\" may hold only letters and digits (at most 64).");
    return std::unexpected(2);
  }
  CredentialsChoice file = CredentialsPath(CredentialsUse::kWrite);
  if (settings.broadcaster) {
    // The bot's path has to be saved before `file` is replaced by the broadcaster's choice, which
    // is itself worked out from the bot's. The comparison below and login's closing line both need
    // it.
    settings.botPath = file.path;
    file = ChooseBroadcasterCredentials(
        EnvValue("TWITCH_BROADCASTER_OAUTH_JSON"), file);
  }
  const std::string_view variable = settings.broadcaster
                                        ? "TWITCH_BROADCASTER_OAUTH_JSON"
                                        : "TWITCH_OAUTH_JSON";
  if (file.path.empty()) {
    printPlain("chorusdeck-login: " + std::string(HomeVariable()) +
               " is not set; set " + std::string(variable) +
               " to the file to write.");
    return std::unexpected(2);
  }
  // One file for both logins would lose the bot's.
  if (settings.broadcaster && file.path == settings.botPath) {
    printPlain(
        "chorusdeck-login: the broadcaster's file would be the bot's "
        "own, " +
        VisibleText(file.path) +
        "; set TWITCH_BROADCASTER_OAUTH_JSON to another file.");
    return std::unexpected(2);
  }
  settings.path = std::move(file.path);
  settings.defaultPath = file.inHome;
  return settings;
}

// The line for a call to the identity service that failed: one that got no
// answer says first what that means, and what to do.
void sayCallFailed(const IdentityError& error) {
  // The kinds with advice of their own come first, and each branch returns, so exactly one line is
  // printed. A failure that did bring an answer shows only its message; the text about the
  // connection is kept for calls that got none.
  if (error.kind == IdentityFailure::kUnknownClient) {
    printPlain(VisibleText(error.message) +
               "; then run chorusdeck-login again with --client-id and that "
               "client ID. Nothing was written.");
    return;
  }
  if (error.kind == IdentityFailure::kTrustStore) {
    printPlain(VisibleText(error.message) + ". Nothing was written.");
    return;
  }
  if (!NoAnswer(error)) {
    printPlain(VisibleText(error.message));
    return;
  }
  printPlain(
      "The identity service cannot be reached: the internet connection or "
      "the service is down (" +
      VisibleText(error.message) +
      "); nothing was written. Run chorusdeck-login again once it is back.");
}

constexpr std::string_view kAnotherChannel =
    "; to join another, run chorusdeck-login again with --channel NAME or set "
    "CHORUSDECK_CHANNEL.";

// Which channel the bot joins with the file as written: `kept` is the
// channel member the file had already, when none was given. False when
// the bot will not start with it.
bool tellChannel(const Settings& settings, const std::string& ownChannel,
                 const std::string& kept) {
  // The order is the precedence in the written file: a name given now replaces the member, else
  // the member already there stays, else the bot falls back to the account's own channel.
  if (!settings.channel.empty()) {
    printPlain("The bot will join #" + settings.channel +
               ", as --channel says" + std::string(kAnotherChannel));
    return true;
  }
  if (kept.empty()) {
    printPlain("The bot will join #" + ownChannel +
               ", this account's own channel" + std::string(kAnotherChannel));
    return true;
  }
  // The kept name was not checked by this run and may have been edited by hand, so it is parsed
  // before it is shown. A false result makes login leave out the line that says to start the bot.
  auto channel = ParseChannelFrom("The file's \"channel\" member", kept);
  if (!channel) {
    printPlain(channel.error().message +
               " The bot will not start with it: run chorusdeck-login again "
               "with --channel NAME.");
    return false;
  }
  printPlain("The bot will join #" + *channel +
             ", the channel the file named already" +
             std::string(kAnotherChannel));
  return true;
}

// The last line of a login the bot can start with: the command to run,
// as this system's console takes it.
constexpr std::string_view kNextStep =
    kPosixFileSystem ? "Next, start the bot: chorusdeck"
                     : "Next, start the bot: .\\chorusdeck.exe";

// The address and code are always printed as text, so the drawing is an extra: output sent to a
// file or pipe gets no escape sequences, and an address that QrLines cannot encode just goes
// without one.
void showCode(const DeviceCode& code, bool broadcaster) {
  printPlain(broadcaster
                 ? "To log in, open this address on any device, sign in with "
                   "the Twitch account of the channel's owner (not the "
                   "bot's) and enter the code:"
                 : "To log in, open this address on any device, sign in with "
                   "the bot's Twitch account and enter the code:");
  printPlain("  " + VisibleText(code.verificationUri));
  printPlain("  code: " + VisibleText(code.userCode));
  if (IsTerminal(kStandardOutput)) {
    // The address is encoded as it came, without VisibleText: a phone must read the exact bytes,
    // and they reach the terminal only as drawn modules.
    if (auto lines = QrLines(code.verificationUri)) {
      printPlain("Or scan this with a phone:");
      std::string drawn;
      for (const std::string& line : *lines) drawn += line + "\n";
      WriteConsole(drawn);
    }
  }
  printPlain("Waiting for the login to be confirmed (Ctrl-C to stop)...");
}

// What the login asks for.
std::string_view scopesOf(const Settings& settings) {
  return settings.broadcaster ? kRedemptionScopes : kChatScopes;
}

// Polls until the grant ends. The exit status on failure, the line printed.
std::expected<TokenPair, int> awaitTokens(const Settings& settings,
                                          const DeviceCode& code) {
  // Measured on the steady clock, so that a change of the system's time during the wait neither
  // shortens nor extends the code's life.
  const auto expiry = Clock::now() + code.expiresIn;
  auto interval = code.interval;
  const auto expired = [] {
    printPlain(
        "The login code has expired before the login was confirmed. Run "
        "chorusdeck-login again.");
    return std::unexpected(1);
  };
  for (;;) {
    // Waits before the first poll as well, since nobody can have confirmed a code shown a moment
    // ago. The wait also watches the stop descriptor, so Ctrl-C need not sit out the interval.
    if (!Pause(settings.stopFd, interval)) return std::unexpected(kStopped);
    // Checked after the wait and before the call, so an expired code is not sent. With an interval
    // of 5 s and a life of 12 s, polls go out at about 5 and 10 s, and the round at 15 s reports
    // the expiry.
    if (Clock::now() >= expiry) return expired();
    auto answer = PollDeviceToken(settings.server, settings.clientId,
                                  scopesOf(settings), code.deviceCode);
    // Comes before the look at the error: a call cut short by a stop request fails too, and would
    // otherwise be reported as a failed call with status 1.
    if (StopRequested(settings.stopFd)) return std::unexpected(kStopped);
    if (!answer) {
      sayCallFailed(answer.error());
      return std::unexpected(1);
    }
    switch (answer->kind) {
      case TokenAnswer::kGranted:
        return answer->tokens;
      case TokenAnswer::kPending:
        break;
      case TokenAnswer::kSlowDown:
        // The longer interval holds for the rest of the wait: 5 s becomes 10 s, and a second such
        // answer makes it 15 s.
        interval += 5s;
        break;
      case TokenAnswer::kExpired:
        return expired();
      case TokenAnswer::kRefused:
        printPlain("The identity service refused the login: " +
                   VisibleText(answer->message));
        return std::unexpected(1);
    }
  }
}

// Returns 0, 1 or one of the two stop values. Each check that can refuse the new tokens comes
// before the first change on disk, so a refused login leaves an existing file as it was.
int login(const Settings& settings) {
  WarnIfPlainText(settings.server);
  auto code =
      RequestDeviceCode(settings.server, settings.clientId, scopesOf(settings));
  if (!code) {
    sayCallFailed(code.error());
    return 1;
  }
  showCode(*code, settings.broadcaster);
  auto tokens = awaitTokens(settings, *code);
  if (!tokens) return tokens.error();

  // From here on a stop request waits for the login to be saved, if it can
  // be within a few seconds.
  AuthServer saving = settings.server;
  // Set on a copy, so only the validation gets the grace; the calls made with settings.server keep
  // their own. Without it, a stop arriving just after the grant would end the validation and lose
  // the login.
  saving.stopGrace = kSaveGrace;
  auto validation = ValidateToken(saving, tokens->accessToken);
  // Only a failed validation ends here on a stop. One that succeeded within the grace goes on to
  // the write even though a stop is pending.
  if (!validation && StopRequested(settings.stopFd)) return kStopped;
  if (!validation) {
    sayCallFailed(validation.error());
    return 1;
  }
  if (!validation->valid) {
    printPlain("The identity service did not accept its own new token.");
    return 1;
  }
  static constexpr std::string_view kChatNeeds[] = {"chat:read", "chat:edit"};
  static constexpr std::string_view kRewardNeeds[] = {
      "channel:manage:redemptions"};
  // Collects all the missing scopes for one message: with both chat scopes absent it reads
  // "chat:read and chat:edit". Scopes granted beyond the needed ones are ignored.
  std::string missing;
  for (const std::string_view scope :
       settings.broadcaster ? std::span<const std::string_view>(kRewardNeeds)
                            : std::span<const std::string_view>(kChatNeeds)) {
    if (std::ranges::find(validation->scopes, scope) ==
        validation->scopes.end()) {
      missing += missing.empty() ? "" : " and ";
      missing += scope;
    }
  }
  if (!missing.empty()) {
    printPlain(
        "The login lacks the scope " + missing +
        (settings.broadcaster
             ? ", which the bot needs for its channel-point reward; nothing "
               "was written. Run chorusdeck-login --broadcaster again and "
               "allow what it asks for."
             : ", which the bot needs to chat; nothing was written. Run "
               "chorusdeck-login again and allow what it asks for."));
    return 1;
  }

  // The bot takes its nick and channel from the login: a name from outside
  // that is not a login is not written.
  const auto ownChannel =
      ParseChannelFrom("The identity service's login", validation->login);
  if (!ownChannel) {
    printPlain(ownChannel.error().message + " Nothing was written.");
    return 1;
  }

  OAuthCred cred;
  cred.Password = "oauth:" + tokens->accessToken;
  cred.ClientID = settings.clientId;
  cred.RefreshToken = tokens->refreshToken;
  cred.Login = validation->login;
  cred.Channel = settings.channel;  // none: the file's own, if any, stays
  // The service gives a lifetime in seconds, the file holds a point in time. The clamp turns a
  // negative lifetime into "expires now" and caps a huge one at 365 days (31536000 s), which keeps
  // the sum within the clock's range; 14400 gives four hours from now.
  cred.ExpiresAt = UtcTime(
      std::chrono::system_clock::now() +
      std::clamp<std::chrono::seconds>(tokens->expiresIn, 0s, 365 * 24h));
  // Only the default directory is made. A path the user chose through a variable must lie in a
  // directory that exists, so a mistyped one fails instead of creating folders.
  if (settings.defaultPath) {
    const std::string dir = DirectoryOf(settings.path);
    if (auto made = MakeDirectory(dir, 0700, "WriteCredentials: mkdir " + dir);
        !made) {
      printPlain(VisibleText(made.error().message));
      return 1;
    }
  }
  // Under the bots' lock: a bot refreshing the old login meanwhile must not
  // write its pair over this one.
  // After a stop request it is tried, not waited for.
  auto lock = CredentialsLock::Take(
      settings.path, StopRequested(settings.stopFd) ? 0s : kLockWait,
      settings.stopFd);
  if (!lock) {
    printPlain(VisibleText(lock.error().message));
    return 1;
  }
  // A stop can also arrive during the wait, so it is asked again here: the user who pressed Ctrl-C
  // should get the signal's status, not the advice to run the login again.
  if (!*lock && StopRequested(settings.stopFd)) {
    printPlain("The credentials file " + VisibleText(settings.path) +
               " is locked by another program; the login was not saved.");
    return kStopped;
  }
  if (!*lock) {
    printPlain("The credentials file " + VisibleText(settings.path) +
               " stayed locked by another program for " +
               std::to_string(kLockWait.count()) +
               " s (a bot saving its refreshed login holds it for a moment); "
               "nothing was written. Run chorusdeck-login again.");
    return 1;
  }
  // The broadcaster's file says nothing about where the bot chats, so this branch ends before the
  // channel and nick messages.
  if (settings.broadcaster) {
    if (auto ok = WriteCredentialsFile(settings.path, cred); !ok) {
      printPlain(VisibleText(ok.error().message));
      return 1;
    }
    printPlain("Logged in as " + VisibleText(cred.Login) +
               ", the channel's owner. The credentials are in " +
               VisibleText(settings.path) +
               " (keep it private: it holds the login's secrets).");
    WarnIfOthersCanReplace(settings.path);
    printPlain(
        "The bot uses this login for its channel-point reward only; "
        "it chats with its own login" +
        (settings.botPath.empty()
             ? std::string(".")
             : ", in " + VisibleText(settings.botPath) + "."));
    // Asked only once the write has succeeded: the file is in place, so the status must be
    // kStoppedSaved, or RunLogin would say that nothing was written.
    if (StopRequested(settings.stopFd)) {
      printPlain("Stopped; the login was saved first.");
      return kStoppedSaved;
    }
    return 0;
  }
  std::string kept;
  if (settings.channel.empty()) {
    // Read for the message in tellChannel only. A file that is absent or cannot be loaded leaves
    // `kept` empty and is not reported here.
    if (auto old = LoadCredentials(settings.path)) kept = old->Channel;
  }
  if (auto ok = WriteCredentialsFile(settings.path, cred); !ok) {
    printPlain(VisibleText(ok.error().message));
    return 1;
  }
  printPlain("Logged in as " + VisibleText(cred.Login) +
             ". The credentials are in " + VisibleText(settings.path) +
             " (keep it private: it holds the login's secrets).");
  WarnIfOthersCanReplace(settings.path);
  // Compared without regard to case, so CHORUSDECK_NICK=MyBot for the login mybot draws no
  // reminder.
  if (!settings.nick.empty() &&
      !EqualsIgnoringAsciiCase(cred.Login, settings.nick)) {
    printPlain("The bot's nick is " + settings.nick +
               " (CHORUSDECK_NICK); to chat as " + cred.Login +
               ", start it without CHORUSDECK_NICK or with CHORUSDECK_NICK=" +
               cred.Login + ".");
  }
  const bool startable = tellChannel(settings, *ownChannel, kept);
  if (StopRequested(settings.stopFd)) {
    printPlain("Stopped; the login was saved first.");
    return kStoppedSaved;
  }
  if (startable) printPlain(kNextStep);
  return 0;
}

// The library allocates the code, so the library's own function has to free it; as the deleter of
// a unique_ptr it runs on every way out of QrLines.
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

// Draws two rows of modules per line of text with half blocks, because a terminal cell is about
// twice as high as it is wide. A code 21 modules wide gives 13 lines of 25 cells, the light margin
// included.
Result<std::vector<std::string>> QrLines(std::string_view text) {
  // The library reads up to a NUL, which a string_view need not have, hence the copy.
  const std::string terminated(text);
  // Version 0 lets the library pick the smallest size that fits, and level L spends the least on
  // error correction, which keeps the drawing small. The final 1 keeps the case of letters, which
  // matters in the path of an address.
  std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
  if (!code) return Fail("QrLines: the text does not fit in a QR code");
  constexpr int kQuiet = 2;
  const int width = code->width;
  // Everything outside the code counts as light. That makes the margin, and it is needed for the
  // last line too: the width is odd, so with 21 modules the line at y = 22 also asks for row 23.
  const auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    // Only the lowest bit of a module's byte is its colour; the other bits describe its role in
    // the code.
    return (code->data[y * width + x] & 1) != 0;
  };
  std::vector<std::string> lines;
  for (int y = -kQuiet; y < width + kQuiet; y += 2) {
    // Light modules are the white foreground and dark ones the black background, both set
    // explicitly so that the code scans on light and dark terminal themes alike. A cell with both
    // halves light is a full block, one with both dark a space.
    std::string line = "\x1b[97;40m";  // light modules drawn in white
    for (int x = -kQuiet; x < width + kQuiet; ++x) {
      const bool top = !dark(x, y);
      const bool bottom = !dark(x, y + 1);
      line += top && bottom ? "\u2588"
              : top         ? "\u2580"
              : bottom      ? "\u2584"
                            : " ";
    }
    // Each line sets and ends its own colours, so the black background does not run on into the
    // rest of the row or the text that follows.
    line += kColourEnd;
    lines.push_back(std::move(line));
  }
  return lines;
}

// The rows need a Settings to bind to, and this one ends with the call: the result is for its
// texts, not for applying values.
std::vector<Setting> LoginSettingsForHelp() {
  Settings settings;
  return ForHelp(loginSettings(settings));
}

int RunLogin(int argc, char** argv, int stopFd) {
  auto settings = readSettings(argc, argv);
  if (!settings) return settings.error();
  // Both copies are needed: the pause between polls and the wait for the lock watch the first, the
  // calls to the service the second.
  settings->stopFd = stopFd;
  settings->server.stopFd = stopFd;
  const int status = login(*settings);
  if (status == kStopped)
    printPlain("Stopped; no file was written or changed.");
  if (status != kStopped && status != kStoppedSaved) return status;
  const int signal = StopSignalOf(stopFd);
  // The shell's convention for a program ended by a signal: SIGINT (2) gives 130, SIGTERM (15)
  // gives 143, SIGHUP (1) gives 129. When the descriptor yields no signal number, the stop counts
  // as an interrupt.
  return 128 + (signal > 0 ? signal : kStopInterrupt);
}

}  // namespace chorusdeck
