// The run loop: the bot's outer loop and the program's main loop.
#pragma once

#include <chrono>

#include "chat/bot.h"

namespace chorusdeck {

// Loads the credentials once and takes the nick and the channel from them
// where the environment set neither (chat/bot_settings.h), saying so in
// yellow, then connects, joins and watches the chat, again and again after
// every lost connection, until the owner's !tbdown or a stop request on
// bot.stopFd. A stop request ends the run at once wherever it finds it
// (connected, connecting or pausing before the next attempt) with
// StopOnRequest, and records its signal in bot.stopSignal; a refresh of the
// login in progress is finished first. With a refreshable login the token
// upkeep (auth/upkeep.h) hands out the token before each login and watches
// it while connected; after a refused login it renews the token and tries
// again at once. Logins refused in a row wait as PauseBeforeLogin says. A file
// that others may read, and a file or directory they may write, draw a yellow
// warning. Returns the exit status: 0 after the !tbdown or a stop request; 1
// when the credentials cannot be read or decoded (printing the error and
// "Aborting..."); 2 when a nick or channel the file gives is not a Twitch login
// name (one line). Never connects in the last two.
int Start(tuneBot& bot);

// The pause before the next login, after `rejections` logins in a row that
// the service refused (0: the last one was not refused), with `renewed` a
// new token at hand: reconnectPause after a lost connection; none for the
// first refusal with a new token; otherwise Backoff from reconnectPause up
// to the smaller of 32 times it and kRetryMaxWait (at least reconnectPause).
std::chrono::nanoseconds PauseBeforeLogin(
    std::chrono::nanoseconds reconnectPause, int rejections, bool renewed);

// Start in two steps, for a caller with work between them (the lock of one
// bot per channel, which needs the nick and the channel): LoadLogin reads
// the credentials, takes the names from them and warns as Start does,
// returning 0, or 1 or 2 as Start does; RunLoggedIn is the rest of Start.
int LoadLogin(tuneBot& bot);
int RunLoggedIn(tuneBot& bot);

}  // namespace chorusdeck
