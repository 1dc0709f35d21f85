/*
 * Gets the dock's action queue and token ready, then connects the dock to the overlay and the bot
 * and prints its URL. The DockStart that PrepareDock returns goes to StartDock, which puts its
 * token in that URL. Renewal uses the same key file and words as PrepareDock.
 */
#include "dock/token.h"

#include <optional>

#include "console/console.h"
#include "settings/settings.h"

namespace chorusdeck {
namespace {

// The overlay's own "http://HOST:PORT" with "/dock#TOKEN" for its
// "/?key=KEY".
std::string withDockPath(const std::string& overlayUrl,
                         std::string_view token) {
  // Without "/?key=", find gives npos and substr keeps the whole URL, so the path is still
  // appended.
  return overlayUrl.substr(0, overlayUrl.find("/?key=")) + "/dock#" +
         std::string(token);
}

const KeyWords kDockWords = {"dock", "token", "the OBS dock", "/dock#"};

}  // namespace

std::string DockUrl(const OverlayAddress& address, std::string_view token) {
  return withDockPath(OverlayUrl(address, ""), token);
}

std::optional<DockStart> PrepareDock(std::string_view stateFolder) {
  // The queue comes first: when it fails, KeptKey is not called.
  auto actions = DockActions::Open();
  if (!actions) {
    printPlain(actions.error().message + "; the bot runs without the dock.");
    return std::nullopt;
  }
  return DockStart{std::move(*actions),
                   KeptKey(stateFolder, kDockTokenFile, kDockWords)};
}

void StartDock(tuneBot& bot, Dock& dock, const Overlay& overlay,
               const DockStart& start, const DeckChoice& deck) {
  // The fields are filled before AttachDock gets the dock.
  dock.actions = start.actions;
  dock.states = overlay.dockFeed();
  dock.builtin = deck.builtin;
  dock.bonusFile = EditedBonusFile(deck.path);
  AttachDock(bot, dock);
  printCyan("[%s] Dock: %s\n", timeStamp(),
            VisibleText(DockUrl(overlay.address(), start.token)));
}

int NewDockTokenCommand(std::string_view stateFolder) {
  return RenewKeyCommand(stateFolder, kDockTokenFile, kDockWords);
}

}  // namespace chorusdeck
