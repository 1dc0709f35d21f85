// The practice session: the stand-in chat, run by one poll loop.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string_view>

#include "error.h"
#include "os/os.h"

namespace chorusdeck::practice {

// Shows `text` as a line of the practice chat's own, after kNotePrefix.
// A console that cannot be written to is ignored.
void Note(std::string_view text);

// Blocks SIGINT, SIGTERM and SIGHUP and returns the descriptor they arrive
// on instead; `previous` gets the mask from before, which the bot is to
// have. Fails with "sigprocmask: " or "signalfd: " and the system's reason.
[[nodiscard]] Result<Fd> CatchStopSignals(sigset_t& previous);

// Runs the session in this thread until the bot's console output
// (`output`, closed here at its end) has ended and its connection is
// closed. One poll loop accepts the bot on `listener` (again after each
// drop) and answers it as the chat service would, sends the keep-alives,
// relays the bot's output, passes the typed lines on once the bot has
// joined (the end of the input sends the owner's !tbdown), and sends the
// bot, `pid`, SIGTERM on a signal from `signals`. Returns false, after a
// note, when the loop itself fails.
bool RunSession(const Fd& listener, Fd& output, const Fd& signals, pid_t pid);

}  // namespace chorusdeck::practice
