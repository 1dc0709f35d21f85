// The chorusdeck program's settings: the rows of every module it is made
// of, joined in the order they are applied, for its start-up, its help and
// the practice chat's list of what passes through.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chat/bot.h"
#include "deck/deck.h"
#include "overlay/overlay.h"
#include "settings/settings.h"

namespace chorusdeck {

// What chorusdeck takes from the environment beside the bot record.
struct StartSettings {
  DeckChoice deck;
  std::string historyPath;  // CHORUSDECK_HISTORY; empty: no history
  std::optional<OverlayAddress> overlay;  // CHORUSDECK_OVERLAY; none: off
};

// Every variable chorusdeck reads, in the order applied: BotSettings, the
// deck's, the history's, the overlay's, then the credentials file's,
// SSL_CERT_FILE and NO_COLOR, into `bot` and `start`, which must outlive
// the rows.
std::vector<Setting> ChorusdeckSettings(tuneBot& bot, StartSettings& start);

// ChorusdeckSettings without their applies: for a help that lists them.
std::vector<Setting> ChorusdeckSettingsForHelp();

}  // namespace chorusdeck
