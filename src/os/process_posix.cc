#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <future>

#include "os/process.h"

namespace chorusdeck {
namespace {

// Closes every descriptor of the calling thread's table but `keep`.
void closeAllBut(std::array<int, 3> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 0;
  for (const int fd : keep) {
    if (static_cast<unsigned>(fd) > from) {
      ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    }
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// The stop signals' thread: the first signal's number goes out on `stop`,
// which then closes; the second ends the process. Returns once `quit` is
// readable. It first takes a table of descriptors of its own, holding only
// these three, and tells `ready` whether it did: while two threads share
// one table, every read and write of the chat thread pays for a reference
// to its file and a lock (see BENCHMARKS.md, "The stop signals' thread").
void takeStopSignals(int signalsFd, int quit, int stopFd,
                     std::promise<bool> ready) {
  const bool own = ::unshare(CLONE_FILES) == 0;
  if (own) closeAllBut({signalsFd, quit, stopFd});
  ready.set_value(own);
  const Fd signals(signalsFd);
  Fd stop(stopFd);
  for (;;) {
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {quit, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (::read(signals.get(), &info, sizeof info) != sizeof info) continue;
    const int signo = static_cast<int>(info.ssi_signo);
    // The second request: whoever asks twice means it, even while a
    // refresh of the login is still waited for.
    if (!stop.valid()) ::_exit(128 + signo);
    const auto byte = static_cast<unsigned char>(signo);
    (void)::send(stop.get(), &byte, 1, MSG_NOSIGNAL);
    (void)stop.Close();
  }
}

}  // namespace

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

void NoCoreDumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

Result<StopSignals> StopSignals::Start() {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGHUP);
  StopSignals stops;
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stopping, &stops.previous_);
      rc != 0) {
    return std::unexpected(ErrnoError("StopSignals: pthread_sigmask", rc));
  }
  const auto fail = [&stops](std::string_view call) {
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &stops.previous_, nullptr);
    return std::unexpected(
        ErrnoError("StopSignals: " + std::string(call), err));
  };
  Fd signals(::signalfd(-1, &stopping, SFD_CLOEXEC));
  if (!signals.valid()) return fail("signalfd");
  // A socket, not a pipe: its byte can be looked at without taking it out,
  // so that the descriptor stays readable from the moment it turns so.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0,
                   ends) != 0) {
    return fail("socketpair");
  }
  stops.stop_ = Fd(ends[0]);
  Fd stopWrite(ends[1]);
  stops.quit_ = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!stops.quit_.valid()) return fail("eventfd");
  std::promise<bool> ready;
  std::future<bool> own = ready.get_future();
  stops.taker_ = std::thread(takeStopSignals, signals.get(), stops.quit_.get(),
                             stopWrite.get(), std::move(ready));
  if (own.get()) {
    // The thread has copies of its own: these are not needed here.
    (void)signals.Close();
    (void)stopWrite.Close();
  } else {
    (void)signals.Release();  // shared with the thread, which closes them
    (void)stopWrite.Release();
  }
  return stops;
}

StopSignals::~StopSignals() {
  if (!taker_.joinable()) return;  // moved from
  const std::uint64_t one = 1;
  (void)!::write(quit_.get(), &one, sizeof one);
  taker_.join();
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int StopSignalOf(int stopFd) {
  unsigned char byte = 0;
  if (stopFd < 0 || ::recv(stopFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1) {
    return 0;
  }
  return byte;
}

std::string SignalName(int signo) {
  if (const char* abbrev = ::sigabbrev_np(signo)) {
    return "SIG" + std::string(abbrev);
  }
  return "signal " + std::to_string(signo);
}

}  // namespace chorusdeck
