// The process's set-up: broken pipes, core dumps, and the stop signals.
#pragma once

#include <signal.h>

#include <string>
#include <thread>

#include "error.h"
#include "os/fd.h"

namespace chorusdeck {

// Makes a write to a pipe or socket whose reader is gone fail with EPIPE
// instead of killing the process (OpenSSL and the console write with
// write(2), which cannot take MSG_NOSIGNAL). Each program calls it first
// thing in main.
void IgnoreBrokenPipes();

// Makes the process not dumpable, so that the tokens in its memory stay
// there: a crash writes no core file, and other processes of the same user
// can neither read its memory through /proc nor attach to it (its /proc
// files belong to root). The programs that hold tokens call it first thing
// in main. Cannot fail: the kernel takes 0 from any process.
void NoCoreDumps();

// The requests to stop: SIGINT (Ctrl-C), SIGTERM (a service manager, the
// practice chat) and SIGHUP (the terminal closed). Start blocks them in the
// calling thread, and so in every thread started after it: main starts it
// first thing, before any other thread exists. A thread of its own (with a
// table of descriptors of its own, which holds none of the program's) takes
// them from a signalfd, so no work ever runs in a signal handler. The first
// one turns fd() readable for good: a socket that holds the signal's number
// as its one byte, never taken out (StopSignalOf). A second one ends the
// process at once with status 128 + its number (130 for SIGINT), without
// any closing.
class StopSignals {
 public:
  // Fails with "StopSignals: " and the call that failed, the signal mask
  // left as it was.
  [[nodiscard]] static Result<StopSignals> Start();
  StopSignals(StopSignals&& other) noexcept = default;
  StopSignals& operator=(StopSignals&&) = delete;
  // Ends the thread, then gives the calling thread back the mask from
  // before Start.
  ~StopSignals();

  int fd() const { return stop_.get(); }

 private:
  StopSignals() = default;

  sigset_t previous_{};
  Fd stop_;  // one end of a socket pair; the thread writes to the other
  Fd quit_;  // an eventfd: the thread returns once it is readable
  std::thread taker_;
};

// The number of the signal a StopSignals descriptor holds, looked at and
// left there: 0 while it holds none. Does not wait.
int StopSignalOf(int stopFd);

// "SIGINT", "SIGTERM", "SIGHUP" (any signal by its name); "signal N" for a
// number that names none.
std::string SignalName(int signo);

}  // namespace chorusdeck
