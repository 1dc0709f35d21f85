// The practice session: the stand-in chat the bot connects to, the lines
// the person types, the keep-alives, the bot's console output and the
// signals that stop it, in one thread and one poll loop.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string_view>

#include "chat/net.h"
#include "error.h"

namespace chorusdeck::practice {

// Shows `text` as a line of the practice chat's own, after kNotePrefix.
// A console that cannot be written to is ignored.
void Note(std::string_view text);

// Blocks SIGINT, SIGTERM and SIGHUP and returns the descriptor they arrive
// on instead; `previous` gets the mask from before, which the bot is to
// have. Fails with "sigprocmask: " or "signalfd: " and the system's reason.
[[nodiscard]] Result<Socket> CatchStopSignals(sigset_t& previous);

// Runs the session until the bot's console output (`output`, closed here
// at its end) has ended and its connection is closed. The bot is accepted
// on `listener`, again after each drop, and answered as the chat service
// would; typed lines go to it once it has joined, and the end of the input
// sends the owner's !tbdown. A signal from `signals` sends SIGTERM to the
// bot, `pid`. Returns false, after a note, when the loop itself fails.
bool RunSession(const Socket& listener, Socket& output, const Socket& signals,
                pid_t pid);

}  // namespace chorusdeck::practice
