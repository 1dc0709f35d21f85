// The overlay server's waits: libmicrohttpd driven from the overlay's own
// thread. Only the overlay's library has these, so the programs without an
// overlay do not link libmicrohttpd.
#pragma once

#include <chrono>

#include "os/net.h"

struct MHD_Daemon;  // libmicrohttpd's server

namespace chorusdeck {

// The flags of a libmicrohttpd server that WaitHttpServer can drive from
// outside: MHD_USE_EPOLL where the system has epoll, none (select's sets)
// elsewhere.
[[nodiscard]] unsigned HttpServerPollFlags();

// Waits until `daemon` (started with HttpServerPollFlags and no thread of
// its own) has work for MHD_run, `wake` turns readable (kStopped), or
// `deadline` passes, as WaitReady does.
[[nodiscard]] Waited WaitHttpServer(
    MHD_Daemon* daemon, int wake,
    std::chrono::steady_clock::time_point deadline);

}  // namespace chorusdeck
