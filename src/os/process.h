// The process: its set-up (broken pipes, core dumps), its stop requests,
// its own path and environment, and child processes with the streams and
// the waits a program that runs one needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "os/fd.h"
#include "os/net.h"

namespace chorusdeck {

// True where the program is built for Windows: for the few tables of tests
// and texts whose words differ there.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// What the system's executables end with: ".exe" on Windows, else nothing.
inline constexpr std::string_view kExecutableSuffix = kWindows ? ".exe" : "";

// Makes a write to a pipe or socket whose reader is gone fail with EPIPE
// instead of killing the process (OpenSSL and the console write with
// write(2), which cannot take MSG_NOSIGNAL). Each program calls it first
// thing in main. Windows raises no signal for it: nothing to do there.
void IgnoreBrokenPipes();

// Makes the process not dumpable, so that the tokens in its memory stay
// there: a crash writes no core file, and other processes of the same user
// can neither read its memory through /proc nor attach to it (its /proc
// files belong to root). On Windows it only keeps a crash from waiting on
// a dialog (see process_windows.cc for what it cannot do there). The
// programs that hold tokens call it first thing in main. Cannot fail: the
// kernel takes 0 from any process.
void NoCoreDumps();

// The numbers StopSignalOf and StopRequests::Take give: the signals' own
// on POSIX systems. On Windows, where the console sends events instead:
// Ctrl-C is SIGINT (2), Ctrl-Break SIGBREAK (21), the console closed takes
// SIGHUP's number (1, "console close"), and a stop asked for by another
// program (ChildProcess::RequestStop), a logoff or a shutdown takes
// SIGTERM's (15).
inline constexpr int kStopInterrupt = 2;
inline constexpr int kStopTerminate = 15;
inline constexpr int kStopHangUp = 1;

// The requests to stop: SIGINT (Ctrl-C), SIGTERM (a service manager, the
// practice chat) and SIGHUP (the terminal closed); on Windows Ctrl-C,
// Ctrl-Break, the console closed, a logoff or shutdown, and
// ChildProcess::RequestStop. On POSIX systems Start blocks the signals in
// the calling thread, and so in every thread started after it: main starts
// it first thing, before any other thread exists. A thread of its own (with
// a table of descriptors of its own, which holds none of the program's)
// takes them from a signalfd, so no work ever runs in a signal handler. The
// first one turns fd() readable for good: a socket that holds the signal's
// number as its one byte, never taken out (StopSignalOf). A second one ends
// the process at once with status 128 + its number (130 for SIGINT),
// without any closing. On Windows, after the console closed, the system
// ends the process once the handler returns: the handler waits a few
// seconds first, for the clean stop to finish. One may run at a time.
class StopSignals {
 public:
  // Fails with "StopSignals: " and the call that failed, the signal mask
  // left as it was.
  [[nodiscard]] static Result<StopSignals> Start();
  StopSignals(StopSignals&& other) noexcept;
  StopSignals& operator=(StopSignals&&) = delete;
  // Ends the thread, then gives the calling thread back the mask from
  // before Start.
  ~StopSignals();

  int fd() const;

  struct State;

 private:
  StopSignals();

  std::unique_ptr<State> state_;
};

// The number of the signal a StopSignals descriptor holds, looked at and
// left there: 0 while it holds none. Does not wait.
int StopSignalOf(int stopFd);

// "SIGINT", "SIGTERM", "SIGHUP" (any signal by its name; on Windows the C
// library's signals, SIGBREAK, and "console close" for 1); "signal N" for
// a number that names none.
std::string SignalName(int signo);

// Every stop request, one after another, for a program that passes them on
// to a child (the practice chat): the same requests as StopSignals, but a
// second one does not end the process. Blocks the stop signals as
// StopSignals does (start it before any other thread); they stay blocked
// after the destructor, so that one that comes while the program winds up
// cannot end it by its default action. One may run at a time, and not
// beside a StopSignals.
class StopRequests {
 public:
  // Fails with "sigprocmask: " or "signalfd: " (on Windows the call that
  // failed) and the system's reason.
  [[nodiscard]] static Result<StopRequests> Start();
  StopRequests(StopRequests&& other) noexcept;
  StopRequests& operator=(StopRequests&&) = delete;
  ~StopRequests();

  // Readable while a request waits to be taken.
  int fd() const;
  // The number of the next request, taken out; 0 when none waits. Does not
  // wait.
  int Take();

  struct State;

 private:
  StopRequests();

  std::unique_ptr<State> state_;
};

// This process's id (getpid; GetCurrentProcessId on Windows).
[[nodiscard]] long ProcessId();

// Whether the program at `path` can be run by this user. Fails with
// "cannot run PATH: " and the system's reason.
[[nodiscard]] Status CheckExecutable(const std::string& path);

// The environment as a list like POSIX's environ: "NAME=value" entries,
// ended by a null pointer. Valid until the environment changes.
const char* const* EnvironmentList();

// Sets the variable `name` of this process's environment to `value`, or
// removes it (nullopt). Fails with "setenv NAME: " and the reason.
[[nodiscard]] Status SetVariable(const std::string& name,
                                 const std::optional<std::string>& value);

// What a child gets as one of its standard streams.
enum class ChildStream {
  kInherit,  // this process's own
  kNull,     // the null device: nothing to read, everything written lost
  kPipe,     // a pipe to this process (ChildProcess::input/output/error)
};

// The program to run as a child process, and how.
struct ChildLaunch {
  std::string program;                   // its path
  std::vector<std::string> arguments;    // after the program's own name
  std::vector<std::string> environment;  // "NAME=value": the whole of it
  ChildStream input = ChildStream::kNull;
  ChildStream output = ChildStream::kPipe;
  ChildStream error = ChildStream::kInherit;
  // What the child writes to its standard error, with exit status 127,
  // when the program cannot be started after all (POSIX, where that shows
  // only after fork; on Windows Start fails instead).
  std::string cannotStart;
  // POSIX only, for the tests' launcher: runs in the child after its
  // streams and signal mask are set and before exec (and before it takes
  // a process group of its own, which a session of its own made here
  // already is), so it may only make system calls. On Windows Start fails
  // for a launch that has one.
  std::function<void()> beforeExec{};
};

// A program running as a child of this one. The console's Ctrl-C and the
// terminal's signals reach this process alone (POSIX: the child has a
// process group of its own; Windows: a console of its own, without a
// window), and the child does not outlive this process: on Linux it gets
// SIGTERM when this thread ends (its clean stop runs), on Windows it is in
// a job that ends it when the last handle to the job closes. The child
// starts with the signal mask this process had before StopSignals or
// StopRequests blocked the stop signals, and SIGPIPE as the default.
class ChildProcess {
 public:
  // Fails with the step that failed ("pipe", "open /dev/null", "fork";
  // Windows: "CreateProcess PROGRAM" and others) and the system's reason.
  [[nodiscard]] static Result<ChildProcess> Start(const ChildLaunch& launch);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Kills and reaps a child that still runs.
  ~ChildProcess();

  // This process's ends of the pipes kPipe asked for: the write end of the
  // child's standard input, the read ends of its output and error (CRT
  // descriptors on Windows). Empty otherwise; they may be moved out.
  Fd& input();
  Fd& output();
  Fd& error();

  // The child's process id.
  long id() const;

  // Asks the child to stop: SIGTERM; on Windows the stop a StopSignals or
  // StopRequests of the child takes as SIGTERM (15), or, when the child
  // runs none, its end with status 128 + 15, as SIGTERM's default would.
  void RequestStop();
  // Ends the child at once: SIGKILL; on Windows TerminateProcess with
  // status 128 + 9 (137), as SIGKILL's.
  void Kill();

  // Waits for the child to exit until `deadline` (time_point::max(): no
  // limit) and reaps it. Its exit status, or 128 + the signal that ended
  // it; nullopt when it still runs at the deadline. Once it has exited,
  // the same status again. A child that cannot be waited for gives 1.
  std::optional<int> Wait(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  ChildProcess();

  std::unique_ptr<State> state_;
};

// A descriptor read where a poll loop can wait for it. On POSIX systems
// the descriptor itself; on Windows, where pipes, consoles and files
// cannot be polled, a thread of its own reads it (a console as UTF-8, a
// line "\x1a" typed as Ctrl-Z, Enter, as its end) and hands the bytes over
// through a socket.
class PolledReader {
 public:
  // Reads `fd`, which it owns.
  [[nodiscard]] static Result<PolledReader> Start(Fd fd);
  // Reads standard input, which it leaves open.
  [[nodiscard]] static Result<PolledReader> StandardInput();
  PolledReader(PolledReader&& other) noexcept;
  PolledReader& operator=(PolledReader&& other) noexcept;
  PolledReader(const PolledReader&) = delete;
  ~PolledReader();

  // What to wait for with WaitReadable: readable when bytes or the end
  // have come. -1 once closed.
  int fd() const;
  bool valid() const { return fd() >= 0; }

  // Up to `size` bytes: their number, 0 at the end of the input (also after
  // a read error), -1 when nothing can be read now (interrupted, or no
  // bytes after all: ask again after the next wait).
  long Read(char* data, std::size_t size);

  // Stops reading and closes what it owns.
  void Close();

  struct State;

 private:
  PolledReader();

  std::unique_ptr<State> state_;
};

// Waits until one of `fds` has bytes to read, or an end, a hang-up or an
// error to report, or until `timeoutMs` milliseconds pass (negative: no
// limit), and sets `ready[i]` for each that has. -1 in `fds` is not
// watched. On Windows they must be sockets (PolledReader and StopRequests
// give sockets there). Returns how many are ready, 0 at the timeout, or -1
// with the failure left for SocketError (SocketInterrupted: ask again).
[[nodiscard]] int WaitReadable(std::span<const int> fds, std::span<bool> ready,
                               int timeoutMs);

}  // namespace chorusdeck
