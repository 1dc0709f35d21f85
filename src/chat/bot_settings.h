// The bot's settings from the environment: which variable fills which part
// of the bot record.
#pragma once

#include "chat/bot.h"
#include "error.h"

namespace chorusdeck {

// Applies CHORUSDECK_SERVER, CHORUSDECK_CHANNEL, CHORUSDECK_AUTH_SERVER,
// CHORUSDECK_NICK, CHORUSDECK_COOLDOWN, CHORUSDECK_REPLY_TEXT and
// CHORUSDECK_CARD_COMMANDS (settings/settings.h parses each), in that order
// and each only when set and not empty, to `bot`. Fails with the parser's
// line on the first bad value; what comes before it is applied.
[[nodiscard]] Status ApplyEnvironment(tuneBot& bot);

}  // namespace chorusdeck
