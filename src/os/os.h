// The operating system's edge: the one owner of a file descriptor, errno as
// an error value, whole writes, open directories and new files in them, locks
// taken with a deadline, name resolution, this machine's addresses, and the
// process's signal set-up.
#pragma once

#include <netdb.h>
#include <sys/types.h>

#include <chrono>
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

}  // namespace chorusdeck
