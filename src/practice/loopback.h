// Listening on 127.0.0.1: the stand-in chat's socket and the overlay's port.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "os/os.h"

namespace chorusdeck::practice {

// Listens on 127.0.0.1:`wanted` (0: a port the system picks) and sets
// `port` to the port in use. Fails with the call that failed and the
// system's reason.
[[nodiscard]] Result<Socket> ListenOnLoopback(std::string& port,
                                              std::uint16_t wanted = 0);

// The overlay's port: 7070 when it is free, else any free one, else 7070
// all the same. The probe closes before the bot binds it; should another
// program take it in between, the bot says so and runs on without the
// overlay. Never fails.
std::string OverlayPort();

}  // namespace chorusdeck::practice
