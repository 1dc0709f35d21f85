// chorusdeck-login: logs a Twitch account in with the device code grant and
// writes the credentials file the bot reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "settings/settings.h"

namespace chorusdeck {

// The whole program: reads the arguments and the environment, runs the
// device code grant and writes the file. Returns the exit status: 0 logged
// in, 1 the login or the write failed (nothing written), 2 a missing or
// malformed setting, 128 + the signal's number for a stop request on
// `stopFd` (StopSignals: 130 for SIGINT, 143 SIGTERM, 129 SIGHUP), which
// ends every wait at once; nothing is written then, unless the login was
// granted already: then it is saved first, the calls and the lock wait left
// for it bounded by a few seconds. The last line says "Stopped; ...".
int RunLogin(int argc, char** argv, int stopFd);

// Every variable RunLogin reads, for a help that lists them (ForHelp).
std::vector<Setting> LoginSettingsForHelp();

// `text` as a QR code drawn with Unicode half blocks, two rows of modules
// to a line, with a quiet zone, light modules white and dark ones black
// whatever the terminal's colours. Fails when the text does not fit.
[[nodiscard]] Result<std::vector<std::string>> QrLines(std::string_view text);

}  // namespace chorusdeck
