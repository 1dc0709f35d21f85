// The operating system's edge: the one owner of a file descriptor, errno as
// an error value, whole writes, waits that a stop request ends, open
// directories and new files in them, locks taken with a deadline, name
// resolution, this machine's addresses, and the process's signal and core
// dump set-up.
#pragma once

#include <netdb.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"

namespace chorusdeck {

// A move-only file descriptor (a socket, a file, a pipe, a lock, a
// signalfd), closed on destruction and when another is moved into it; -1
// when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { (void)Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: returns the descriptor and holds -1.
  int Release();
  // Closes the descriptor once (close is not retried on EINTR: the
  // descriptor is gone either way) and returns close's result: 0, or -1
  // with errno set, which after a write can be its only report. 0 when
  // empty.
  int Close();

 private:
  int fd_ = -1;
};

// `context` and the system's text for `err`: "open /x: No such file or
// directory". The one place errno becomes words.
[[nodiscard]] Error ErrnoError(std::string_view context, int err);
// The same for the current errno.
[[nodiscard]] Error ErrnoError(std::string_view context);

// Writes all of `bytes` to the blocking descriptor `fd`, continuing after
// short writes and EINTR. Fails with ErrnoError(context) or, for a write
// that took nothing, "<context>: nothing was written".
[[nodiscard]] Status WriteFully(int fd, std::string_view bytes,
                                std::string_view context);

// How a wait ended: the descriptor is ready (or has an error or hung up to
// report), a stop was requested, the deadline passed, or poll failed.
enum class Waited { kReady, kStopped, kDeadline, kFailed };

// Waits until `fd` is ready for `events`, `stopFd` turns readable (or hangs
// up), or `deadline` passes (time_point::max(): no limit), going on after
// EINTR. Either descriptor may be -1: not watched. When both turn ready at
// once the stop wins. kFailed leaves poll's errno in errno.
[[nodiscard]] Waited WaitReady(int fd, short events, int stopFd,
                               std::chrono::steady_clock::time_point deadline);

// True when a stop was requested on `stopFd` (-1: never). Does not wait.
[[nodiscard]] bool StopRequested(int stopFd);

// Waits `wait`, ended early by a stop request on `stopFd` (-1: none).
// False when the stop came first.
bool Pause(int stopFd, std::chrono::nanoseconds wait);

// An open directory, the base of the *at system calls: a name in it stays
// the same entry however the path to the directory changes meanwhile.
// `path` is for messages.
struct Directory {
  Fd fd;
  std::string path;
};

// Opens the directory at `path` (links on the way followed). Fails with
// ErrnoError(context), ENOTDIR for a path that names no directory.
[[nodiscard]] Result<Directory> OpenDirectory(std::string path,
                                              std::string_view context);

// A file CreateUniqueFile made, open for writing, and its name in the
// directory.
struct UniqueFile {
  Fd fd;
  std::string name;
};

// Creates a new file named `prefix` and 12 random letters and digits in
// `dir`, with `mode` less the umask. It never opens a file that exists nor
// follows a link (O_EXCL, O_NOFOLLOW), and tries other names while the one
// drawn is taken. Fails with ErrnoError(context).
[[nodiscard]] Result<UniqueFile> CreateUniqueFile(const Directory& dir,
                                                  std::string_view prefix,
                                                  mode_t mode,
                                                  std::string_view context);

// Takes the exclusive flock on `fd`, trying again every few milliseconds
// while another open file description holds it, for at most `wait`. True
// once taken; false when it was still held at the end. Fails with
// ErrnoError(context) when flock fails otherwise.
[[nodiscard]] Result<bool> LockWithin(int fd, std::chrono::nanoseconds wait,
                                      std::string_view context);

// The addresses getaddrinfo gave, freed with the list.
struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddrinfoFree>;

// The stream-socket addresses of host:port, IPv4 and IPv6; `passive` for
// addresses to listen on. Fails with the resolver's own text.
[[nodiscard]] Result<AddressList> ResolveStream(const std::string& host,
                                                const std::string& port,
                                                bool passive);

// An address of this machine that another computer can reach.
struct LocalAddress {
  std::string interface;  // "eth0"
  std::string address;    // numeric: "192.168.1.20", "fd00::2"
  bool v6 = false;
  friend bool operator==(const LocalAddress&, const LocalAddress&) = default;
};

// The IPv4 and IPv6 addresses of the interfaces that are up, in the order
// the system lists them, but for loopback addresses and IPv6 link-local
// ones (fe80::/10: a browser cannot take the zone they need in a URL).
// Fails with ErrnoError("getifaddrs").
[[nodiscard]] Result<std::vector<LocalAddress>> LocalAddresses();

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
