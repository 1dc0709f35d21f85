// chorusdeck-login: logs a Twitch account in with the device code grant and
// writes the credentials file the bot reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace chorusdeck {

// The whole program: reads the arguments and the environment, runs the
// device code grant and writes the file. Returns the exit status: 0 logged
// in, 1 the login or the write failed (nothing written), 2 a missing or
// malformed setting, 130 stopped with Ctrl-C (nothing written).
int RunLogin(int argc, char** argv);

// `text` as a QR code drawn with Unicode half blocks, two rows of modules
// to a line, with a quiet zone, light modules white and dark ones black
// whatever the terminal's colours. Fails when the text does not fit.
[[nodiscard]] Result<std::vector<std::string>> QrLines(std::string_view text);

}  // namespace chorusdeck
