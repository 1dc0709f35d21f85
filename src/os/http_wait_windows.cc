// The overlay's server waits on up to twice its connection bound at once.
#define FD_SETSIZE 1024

#include <winsock2.h>

#include "os/http_wait.h"
// After winsock2.h:
#include <microhttpd.h>

#include <algorithm>

#include "os/windows_wait.h"

namespace chorusdeck {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

unsigned HttpServerPollFlags() { return 0; }

Waited WaitHttpServer(MHD_Daemon* daemon, int wake,
                      Clock::time_point deadline) {
  for (;;) {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    MHD_socket highest = 0;
    if (MHD_get_fdset2(daemon, &readable, &writable, &failed, &highest,
                       FD_SETSIZE) != MHD_YES) {
      // More sockets than the sets hold (the server's bounds keep them
      // fewer): look again soon rather than miss their turn.
      deadline = std::min(deadline, Clock::now() + 50ms);
    }
    if (wake >= 0) FD_SET(static_cast<SOCKET>(wake), &readable);
    if (readable.fd_count + writable.fd_count + failed.fd_count == 0) {
      return SleepUntil(deadline);
    }
    timeval room{};
    const int n = ::select(0, &readable, &writable, &failed,
                           SelectTimeout(deadline, room));
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
    if (n == SOCKET_ERROR) return Waited::kFailed;
    if (wake >= 0 && FD_ISSET(static_cast<SOCKET>(wake), &readable)) {
      return Waited::kStopped;
    }
    if (n > 0) return Waited::kReady;
    if (Clock::now() >= deadline) return Waited::kDeadline;
  }
}

}  // namespace chorusdeck
