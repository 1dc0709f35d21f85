/*
 * Joins every module's rows into one list, in the order of the calls, with the rows writing into
 * the caller's records. The help variant runs the same joining on throwaway records, so both list
 * the same variables.
 */
#include "startup/startup_settings.h"

#include <iterator>
#include <utility>

#include "chat/bot_settings.h"
#include "history/history.h"

namespace chorusdeck {
namespace {

template <typename T>
void append(std::vector<T>& to, std::vector<T> rows) {
  to.insert(to.end(), std::make_move_iterator(rows.begin()),
            std::make_move_iterator(rows.end()));
}

}  // namespace

std::vector<Setting> ChorusdeckSettings(tuneBot& bot, StartSettings& start) {
  std::vector<Setting> settings = BotSettings(bot);
  append(settings,
         TransportSettings(bot.options.transport, bot.options.eventSubServer,
                           bot.options.apiServer));
  append(settings, RewardSettings(bot.options.reward));
  append(settings, DeckSettings(start.deck));
  append(settings, HistorySettings(start.historyPath));
  append(settings, OverlaySettings(start.overlay));
  append(settings, CredentialsSettings(CredentialsUse::kRead));
  settings.push_back(BroadcasterCredentialsSetting(CredentialsUse::kRead));
  settings.push_back(TrustStoreSetting());
  settings.push_back(ColourSetting());
  return settings;
}

std::vector<Setting> ChorusdeckSettingsForHelp() {
  // Both records end with this call, and the joined rows must not outlive them, so only rows that
  // ForHelp has rid of their applies are returned.
  tuneBot bot;
  StartSettings start;
  return ForHelp(ChorusdeckSettings(bot, start));
}

}  // namespace chorusdeck
