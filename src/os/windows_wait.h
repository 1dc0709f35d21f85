// select's side of the waits, for the os module's Windows files only
// (net_windows.cc has them).
#pragma once

#include <winsock2.h>

#include <chrono>

#include "os/net.h"

namespace chorusdeck {

// select's timeout until `deadline`, in `room`: null for none.
timeval* SelectTimeout(std::chrono::steady_clock::time_point deadline,
                       timeval& room);

// A wait with no socket to watch (select refuses empty sets): kDeadline.
Waited SleepUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace chorusdeck
