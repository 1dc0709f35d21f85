// Start-up: seed the draw, assemble the deck, find the credentials file,
// fill the bot record and hand it to the run loop.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/bot.h"
#include "chat/handler.h"
#include "chat/run.h"
#include "console/console.h"
#include "deck/deck.h"
#include "dock/dock.h"
#include "dock/token.h"
#include "history/history.h"
#include "instance/instance_lock.h"
#include "os/os.h"
#include "overlay/overlay.h"
#include "settings/settings.h"
#include "startup/startup_settings.h"

namespace chorusdeck {
namespace {

// One screen: what a streamer needs on the first day, with the settings
// that have a brief between kHelp and kHelpEnd. Everything else is in
// --help-all (and the man page made from it).
constexpr std::string_view kHelp =
    R"(Usage: chorusdeck [--help | --help-all | --version]

A Twitch chat bot that deals song prompts to singers: a viewer types !card
and the bot answers "Your prompt is : " and a prompt from its deck. The
owner or a moderator types !cardpause and !cardresume; the owner's !tbdown
(or Ctrl-C) stops the bot.

Try it first with no account:  chorusdeck-practice
Log in once:                   chorusdeck-login --client-id <id>
Then start it:                 chorusdeck

The settings used most, as environment variables:
)";

// After the short list of settings.
constexpr std::string_view kHelpEnd =
    R"(
Exit status: 0 stopped (!tbdown, a signal); 1 no usable credentials file;
2 a setting, file or deck it cannot use, or another bot on that channel.

Every setting, file, signal and exit status: chorusdeck --help-all
)";

// The whole reference, for --help-all and the man page: every setting
// between kHelpAll and kHelpAllEnd.
constexpr std::string_view kHelpAll =
    R"(Usage: chorusdeck [--help | --help-all | --version | --new-overlay-key |
                   --new-dock-token]
(other arguments are ignored)

chorusdeck - a Twitch chat bot that deals song prompts to singers.

A viewer types !card in the channel's chat and the bot answers with
"Your prompt is : " and a prompt drawn at random from its deck (a genre,
a decade, a word the chorus must contain...), as a reply to the viewer's
message. The channel owner or a moderator types !cardpause to pause the
cards and !cardresume to bring them back; the owner types !tbdown to stop
the bot. Commands count in any letter case (!Card), after leading spaces,
and after the mention of a message typed as a reply. It asks the chat
service for its tags (message ids, badges, display names), answers the
server's keep-alive, reconnects after a lost connection and logs every
line (without its tags) to standard output, in colour, stamped with the
local time and zone: the zone's abbreviation (CET, PDT) or, where it has
none, its offset from UTC (-0300). A reply the service would drop as a
repeat gets an invisible mark; one it refuses (followers-only, slow mode,
a ban...) is said in plain words and counts as no card.

Environment:
)";

// After the whole list of settings.
constexpr std::string_view kHelpAllEnd =
    R"(
Files read:
  $TWITCH_OAUTH_JSON, else $HOME/.twitch/oauth.json, else /etc/twitch/oauth.json
      {"password": "oauth:<user access token with chat:read and chat:edit>"}
      chorusdeck-login writes it, adding "refresh_token", "client_id",
      "login" and "expires_at" (and "channel" with --channel). With a
      refresh token and a client ID the bot keeps the login alive: it
      validates the token at start and hourly, refreshes it when it expires
      or is refused, saves the new pair to the file (atomically, mode 0600)
      before using it, and reads the file again before a reconnect when it
      changed. Without them it makes no request to the identity service.
      It should be private (mode 0600): the bot warns of one others may read,
      and of a file or directory others may write (chmod go-w).
      A token (password, refresh token) holding a control byte or a space
      makes the file undecodable; from the identity service, it makes the
      refresh fail.
  $CHORUSDECK_DECK, else strings.json beside the executable, else
      /etc/chorusdeck/strings.json (optional)
      {"strings": ["More prompts", "..."]} added to the built-in deck (the
      whole deck with CHORUSDECK_BUILTIN=off); a bad strings.json is
      reported and left out
Files written: $CHORUSDECK_HISTORY, when set; the credentials file (and
a .lock file beside it) when a refreshed login is saved, through a symbolic
link only to a file of the user's own in a directory only they may write;
the log goes to standard output. A lock held elsewhere for 5 s skips that
refresh until the next login or hourly check. Never a core file: the
process is not dumpable, so a crash leaves none and other processes of the
user cannot read its memory.
One bot per nick, channel and server: while it runs, it holds a lock on
NICK.CHANNEL.lock and writes its process id to NICK.CHANNEL.lock.pid
(both removed at its end; a crash leaves no lock held) in
$XDG_RUNTIME_DIR/chorusdeck (else ~/.local/state/chorusdeck),
a folder of the user's alone (mode 0700), never through a symbolic link.

Signals: SIGINT (Ctrl-C), SIGTERM and SIGHUP (the terminal closed) stop the
bot as !tbdown does: "Stop requested (SIGINT).", the card replies still
waiting counted, the connection closed. Connecting or waiting to reconnect,
it stops at once; a refresh of the login in progress is finished and saved
first. A second signal ends it at once, without any of this.

Exit status:
  0  shut down by the owner's !tbdown or a stop signal (SIGINT, SIGTERM,
     SIGHUP)
  1  no credentials file exists, or it cannot be read or decoded; with
     CHORUSDECK_TRANSPORT=eventsub also a login without the user:read:chat
     and user:write:chat scopes, refused, or whose chat subscription
     Twitch refused or revoked
  2  a CHORUSDECK_* variable holds a value the chat service cannot take,
     the history file cannot be opened, the CHORUSDECK_DECK file cannot be
     read or decoded, the deck holds no prompt, or the credentials file's
     "login" or "channel" is not a Twitch login name, or another bot
     already runs on this machine for the same nick, channel and server
     (the line names its process id and how to stop it), or its lock
     file cannot be used
  128 + N  a second stop signal N came (130 for SIGINT, 143 for SIGTERM,
     129 for SIGHUP)
)";

// The next step when no credentials file exists.
constexpr std::string_view kCreateCredentials =
    "Create it with chorusdeck-login --client-id <id> (README: Your first "
    "stream).";

// An unopenable history file stops the start, while the streamer is still
// at the console to fix it; a later write error only costs lines.
Status openHistory(tuneBot& bot, const std::string& path,
                   std::optional<CardHistory>& history) {
  if (path.empty()) return {};
  auto opened = OpenHistory(path);
  if (!opened) return std::unexpected(opened.error());
  history = std::move(*opened);
  bot.replies.cardListeners.push_back(
      [&history](const Card& card) { AppendCard(*history, card); });
  return {};
}

// The chat service the one-bot lock names: Twitch's chat is one whichever
// transport reads it, so an IRC bot and an EventSub bot of one channel
// exclude each other; another EventSub server (a test's, the practice
// chat's) is a service of its own.
std::string lockedServer(const tuneBot& bot) {
  const WebSocketUrl& events = bot.options.eventSubServer;
  if (bot.options.transport != Transport::kEventSub) {
    return bot.Server + ":" + bot.Port;
  }
  if (events == DefaultEventSubServer()) {
    return std::string(kDefaultServer) + ":" + std::string(kDefaultPort);
  }
  return "eventsub:" + events.host + ":" + events.port;
}

constexpr ProgramHelp kProgramHelp = {kHelp, kHelpEnd, kHelpAll, kHelpAllEnd};

int run(int argc, char** argv, int stopFd) {
  tuneBot myBot;
  myBot.stopFd = stopFd;
  StartSettings start;
  const std::vector<Setting> settings = ChorusdeckSettings(myBot, start);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "--help-all") {
      WriteConsole(HelpText(kProgramHelp, arg == "--help-all", settings));
      return 0;
    }
    if (arg == "--version") {
      printPlain("chorusdeck", CHORUSDECK_VERSION);
      return 0;
    }
    if (arg == "--new-overlay-key")
      return NewOverlayKeyCommand(StateDirectory());
    if (arg == "--new-dock-token") return NewDockTokenCommand(StateDirectory());
  }
  if (auto ok = ApplySettings(settings); !ok) {
    printPlain(ok.error());
    return 2;
  }
  SetDrawMode(start.deck.draw);
  std::optional<CardHistory> history;  // outlives the run, like myBot
  if (auto ok = openHistory(myBot, start.historyPath, history); !ok) {
    printPlain(ok.error());
    return 2;
  }

  SeedGenerator(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
  // A deck file the streamer named must be read whole, as must be a deck
  // with built-ins off; a bad strings.json beside the executable is only
  // reported.
  if (auto ok = LoadDeck(start.deck.builtin, start.deck.path); !ok) {
    printPlain(ok.error());
    return 2;
  }
  printPlain(selectablePrompts.size(), " prompts available.");

  const CredentialsChoice credentials = CredentialsPath(CredentialsUse::kRead);
  if (!credentials.passedOver.empty()) {
    printYellow("[%s] Warning %s doesn't exist, trying %s next!\n", timeStamp(),
                VisibleText(credentials.passedOver), kSystemCredentials);
  }
  if (credentials.path.empty()) {
    if (!credentials.passedOver.empty()) {
      printYellow("[%s] Error %s doesn't exist either, bailing!\n", timeStamp(),
                  kSystemCredentials);
    } else {  // only TWITCH_OAUTH_JSON names a single place
      printPlain("The credentials file",
                 VisibleText(EnvValue("TWITCH_OAUTH_JSON")),
                 "that TWITCH_OAUTH_JSON names does not exist.");
    }
    printPlain(kCreateCredentials);
    return 1;
  }
  myBot.PrivatePath = credentials.path;
  if (const int status = LoadLogin(myBot); status != 0) return status;
  // Before any connection and the overlay's port: a second bot for the
  // same account and channel would answer every card a second time.
  const auto lock = LockOneBot(myBot.Name, myBot.Channel, lockedServer(myBot));
  if (!lock) {
    printPlain(VisibleText(lock.error().message));  // it may quote a path
    return 2;
  }

  std::unique_ptr<Overlay> overlay;
  std::optional<DockStart> dockStart;
  Dock dock;  // the bot's listener and turn refer to it
  if (start.overlay) {
    dockStart = PrepareDock(StateDirectory());
    std::optional<DockRoutes> routes;
    if (dockStart) routes = DockRoutesFor(dockStart->token, dockStart->actions);
    overlay = StartOverlay(*start.overlay, StateDirectory(), std::move(routes));
  }
  if (overlay) myBot.replies.cardListeners.push_back(overlay->Listener());
  if (overlay && dockStart) {
    StartDock(myBot, dock, *overlay, *dockStart, start.deck);
  }
  return RunLoggedIn(myBot);
}

}  // namespace
}  // namespace chorusdeck

int main(int argc, char** argv) {
  // Before the first line, the token or a thread: see StartGuarded. Without
  // the stop signals taken, they would end the bot at once, as they do by
  // default.
  const auto stops = chorusdeck::StartGuarded();
  if (!stops) chorusdeck::printPlain(stops.error());
  return chorusdeck::run(argc, argv, stops ? stops->fd() : -1);
}
