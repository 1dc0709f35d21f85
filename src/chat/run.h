// The run loop: the bot's outer loop and the program's main loop.
#pragma once

#include "chat/bot.h"

namespace chorusdeck {

// Loads the credentials once (on failure prints the error and "Aborting..."
// and returns), then connects, joins and watches the chat, again and again
// after every lost connection, until the owner's !tbdown.
void Start(tuneBot& bot);

}  // namespace chorusdeck
