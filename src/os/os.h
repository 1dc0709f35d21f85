// The operating system's edge: the one owner of a file descriptor, errno as
// an error value, whole writes, name resolution, this machine's addresses,
// and the process's signal and core dump set-up.
#pragma once

#include <netdb.h>

#include <memory>
#include <string>
#include <string_view>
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

}  // namespace chorusdeck
