// Start-up: seed the draw, assemble the deck, find the credentials file,
// fill the bot record and hand it to the run loop.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/bot.h"
#include "chat/bot_settings.h"
#include "chat/handler.h"
#include "chat/run.h"
#include "console/console.h"
#include "deck/deck.h"
#include "history/history.h"
#include "os/os.h"
#include "overlay/overlay.h"
#include "settings/settings.h"

namespace chorusdeck {
namespace {

constexpr std::string_view kHelp =
    R"(chorusdeck - a Twitch chat bot that deals song prompts to singers.

A viewer types !card in the channel's chat and the bot answers with
"Your prompt is : " and a prompt drawn at random from its deck (a genre,
a decade, a word the chorus must contain...). The channel owner types
!tbdown to stop the bot. It answers the server's keep-alive, reconnects
after a lost connection and logs every line to standard output.

Usage: chorusdeck [--help | --version]   (other arguments are ignored)

Environment:
  TWITCH_OAUTH_JSON   path of the credentials file (overrides the places below)
  HOME                for the per-user credentials file
  CHORUSDECK_SERVER   chat endpoint: host:port (TLS) or irc://host:port
                      (plain text, for a local server); default
                      irc.chat.twitch.tv:6697 with TLS
  CHORUSDECK_CHANNEL  the channel to join, without '#'; its owner alone may
                      shut the bot down (default lanternhall)
  CHORUSDECK_NICK     the bot's nick (default Chorusdeck)
  CHORUSDECK_COOLDOWN seconds (0 to 3600) a viewer waits after an answered
                      card before the next is answered; the owner never
                      waits (default 0: no cooldown)
  CHORUSDECK_DRAW     random (default): each card drawn on its own; shuffle:
                      the deck dealt through, each entry once a round
  CHORUSDECK_HISTORY  a file to append one JSON line to for every answered
                      card: {"n","at","channel","nick","prompt"} (optional)
  CHORUSDECK_AUTH_SERVER  identity service for keeping the login alive:
                      https://host:port, or http://127.0.0.1:port (plain
                      text, for a local service); default https://id.twitch.tv
  CHORUSDECK_OVERLAY  turns on the overlay page for the streaming software:
                      PORT (on 127.0.0.1) or HOST:PORT, such as 7070; add
                      the URL it prints as a browser source. Unset: off
  SSL_CERT_FILE       trust store for the TLS certificate check (optional)

Files read:
  $TWITCH_OAUTH_JSON, else $HOME/.twitch/oauth.json, else /etc/twitch/oauth.json
      {"password": "oauth:<user access token with chat:read and chat:edit>"}
      chorusdeck-login writes it, adding "refresh_token", "client_id",
      "login" and "expires_at". With a refresh token and a client ID the bot
      keeps the login alive: it validates the token at start and hourly,
      refreshes it when it expires or is refused, saves the new pair to the
      file (atomically, mode 0600) before using it, and reads the file again
      before a reconnect when it changed. Without them it makes no request
      to the identity service.
  strings.json beside the executable (optional)
      {"strings": ["More prompts", "..."]} added to the built-in deck
Files written: $CHORUSDECK_HISTORY, when set; the credentials file (and
a .lock file beside it) when a refreshed login is saved; the log goes to
standard output.

Signals: SIGINT (Ctrl-C), SIGTERM and SIGHUP (the terminal closed) stop the
bot as !tbdown does: "Stop requested (SIGINT).", the card replies still
waiting counted, the connection closed. Connecting or waiting to reconnect,
it stops at once; a refresh of the login in progress is finished and saved
first. A second signal ends it at once, without any of this.

Exit status:
  0  shut down by the owner's !tbdown or a stop signal, or the credentials
     could not be loaded
  1  no credentials file exists
  2  a CHORUSDECK_* variable holds a value the chat service cannot take,
     or the history file cannot be opened
  128 + N  a second stop signal N came (130 for SIGINT, 143 for SIGTERM,
     129 for SIGHUP)
)";

// CHORUSDECK_DRAW and CHORUSDECK_HISTORY. An unopenable history file stops
// the start, while the streamer is still at the console to fix it; a later
// write error only costs lines.
Status applyDeckAndHistory(tuneBot& bot, std::optional<CardHistory>& history) {
  const auto mode = ParseDrawMode(EnvValue("CHORUSDECK_DRAW"));
  if (!mode) return std::unexpected(mode.error());
  SetDrawMode(*mode);
  const std::string path(EnvValue("CHORUSDECK_HISTORY"));
  if (path.empty()) return {};
  auto opened = OpenHistory(path);
  if (!opened) return std::unexpected(opened.error());
  history = std::move(*opened);
  bot.cardListeners.push_back(
      [&history](const Card& card) { AppendCard(*history, card); });
  return {};
}

int run(int argc, char** argv, int stopFd) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      WriteConsole(kHelp);
      return 0;
    }
    if (arg == "--version") {
      printPlain("chorusdeck", CHORUSDECK_VERSION);
      return 0;
    }
  }
  if (!MsgRegex.ok() || !CmdRegex.ok()) {
    printPlain("A line pattern does not compile:", MsgRegex.error(),
               CmdRegex.error());
    return 1;
  }

  tuneBot myBot;
  myBot.stopFd = stopFd;
  if (auto ok = ApplyEnvironment(myBot); !ok) {
    printPlain(ok.error());
    return 2;
  }
  std::optional<CardHistory> history;  // outlives the run, like myBot
  if (auto ok = applyDeckAndHistory(myBot, history); !ok) {
    printPlain(ok.error());
    return 2;
  }
  const auto overlayAddress = OverlayFromEnvironment();
  if (!overlayAddress) {
    printPlain(overlayAddress.error());
    return 2;
  }

  SeedGenerator(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
  AssembleDeck(readBonusStrings());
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
    }
    return 1;
  }
  myBot.PrivatePath = credentials.path;

  std::unique_ptr<Overlay> overlay;
  if (*overlayAddress) overlay = StartOverlay(**overlayAddress);
  if (overlay) myBot.cardListeners.push_back(overlay->Listener());
  Start(myBot);
  return 0;
}

}  // namespace
}  // namespace chorusdeck

int main(int argc, char** argv) {
  // Before the first line is printed: with standard output a pipe whose
  // reader is gone, a console write must fail with EPIPE (and be ignored),
  // not kill the bot.
  chorusdeck::IgnoreBrokenPipes();
  // Before any thread exists, so that all of them leave the stop signals to
  // the thread that takes them. Without it they end the bot at once, as
  // they do by default.
  const auto stops = chorusdeck::StopSignals::Start();
  if (!stops) chorusdeck::printPlain(stops.error());
  return chorusdeck::run(argc, argv, stops ? stops->fd() : -1);
}
