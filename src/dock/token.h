// The dock's token: 128 random bits that the dock's URL carries in its
// fragment (never sent in a request line) and every API call sends as
// "Authorization: Bearer <token>". Kept in the state folder beside the
// overlay's key, the same for every start until it is renewed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dock/dock.h"
#include "error.h"
#include "overlay/overlay.h"
#include "overlay/overlay_key.h"

namespace chorusdeck {

// STATE/chorusdeck/dock-token, mode 0600.
inline constexpr KeyFile kDockTokenFile = {"dock-token", ".dock-token.",
                                           "Dock token"};

// The dock's address for the browser: "http://127.0.0.1:7070/dock#TOKEN".
std::string DockUrl(const OverlayAddress& address, std::string_view token);

// What main needs to start the dock beside the overlay.
struct DockStart {
  std::shared_ptr<DockActions> actions;
  std::string token;
};

// The kept token (LoadKeyFile; one for this run alone, with a yellow
// warning saying why, when it cannot be kept) and the action queue; none,
// after a line saying why, when the queue cannot be made.
std::optional<DockStart> PrepareDock(std::string_view stateFolder);

// After the overlay started with DockRoutesFor(start): the cyan
// "Dock: <url>" line, and the dock hooked into `bot`.
void StartDock(tuneBot& bot, Dock& dock, const Overlay& overlay,
               const DockStart& start, const DeckChoice& deck);

// chorusdeck --new-dock-token: writes a new token (RenewKeyFile) and
// prints one line with the URL that holds it. Returns the exit status: 0,
// or 2 after a line with the reason.
int NewDockTokenCommand(std::string_view stateFolder);

}  // namespace chorusdeck
