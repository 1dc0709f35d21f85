#include <microhttpd.h>

#include "os/http_wait.h"

namespace chorusdeck {

unsigned HttpServerPollFlags() { return MHD_USE_EPOLL; }

Waited WaitHttpServer(MHD_Daemon* daemon, int wake,
                      std::chrono::steady_clock::time_point deadline) {
  // One descriptor stands for every socket of the server: its epoll set.
  const MHD_DaemonInfo* info =
      MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
  const int events = info != nullptr ? info->epoll_fd : -1;
  return WaitReady(events, kReadable, wake, deadline);
}

}  // namespace chorusdeck
