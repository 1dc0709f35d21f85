// The bot's settings from the environment: which variable fills which part
// of the bot record.
#pragma once

#include <string>
#include <vector>

#include "chat/bot.h"
#include "error.h"
#include "settings/settings.h"

namespace chorusdeck {

// The rows of CHORUSDECK_SERVER, CHORUSDECK_CHANNEL, CHORUSDECK_AUTH_SERVER,
// CHORUSDECK_NICK, CHORUSDECK_COOLDOWN, CHORUSDECK_REPLY_TEXT,
// CHORUSDECK_CARD_COMMANDS, CHORUSDECK_REPLY, CHORUSDECK_SHARED_CHAT and
// CHORUSDECK_SHOW_TAGS (settings/settings.h parses each), in that order,
// into `bot`, which must outlive them; the nick and the channel they set
// are marked as kEnvironment.
std::vector<Setting> BotSettings(tuneBot& bot);

// ApplySettings(BotSettings(bot)). Fails with the parser's line on the
// first bad value; what comes before it is applied.
[[nodiscard]] Status ApplyEnvironment(tuneBot& bot);

// Fills in what the environment did not set from bot.Credentials, as read
// from the file: the nick from its Login, the channel from its Channel,
// else from its Login (in lower case), with NickSource and ChannelSource
// saying so; a record without them leaves the built-in names. Fails,
// changing nothing, when a value it would take is not a Twitch login name,
// with one line naming the member and bot.PrivatePath and the variables
// that would take its place.
[[nodiscard]] Status ApplyLoginDefaults(tuneBot& bot);

}  // namespace chorusdeck
