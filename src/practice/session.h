// The practice session: the stand-in chat, run by one poll loop.
#pragma once

#include <string_view>

#include "error.h"
#include "os/os.h"

namespace chorusdeck::practice {

// Shows `text` as a line of the practice chat's own, after kNotePrefix.
// A console that cannot be written to is ignored.
void Note(std::string_view text);

// Runs the session in this thread until the bot's console output
// (`output`, closed here at its end) has ended and its connection is
// closed. One poll loop accepts the bot on `listener` (again after each
// drop) and answers it as the chat service would, sends the keep-alives,
// relays the bot's output, passes the typed lines (`input`) on once the bot
// has joined (the end of the input sends the owner's !tbdown), and asks
// the bot to stop on each request from `stops`. A connection is the bot's
// once it logs in with `password`; one that sends anything else first but
// the request for tags, or nothing within a few seconds, is told "Login
// authentication failed" and closed, and the next is accepted. Returns
// false, after a note, when the loop itself fails.
bool RunSession(const Socket& listener, PolledReader& output,
                PolledReader& input, StopRequests& stops, ChildProcess& bot,
                std::string_view password);

}  // namespace chorusdeck::practice
