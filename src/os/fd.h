// The one owner of a file descriptor, errno as an error value, and reads
// and writes on a descriptor.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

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
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      (void)Close();
      fd_ = other.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { (void)Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: returns the descriptor and holds -1.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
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

// `context` and the system's text for the code of a failed system call
// that does not set errno: on Windows GetLastError's or WSAGetLastError's
// (FormatMessage's words, not the C library's "Unknown error"); elsewhere
// the same as ErrnoError.
[[nodiscard]] Error SystemError(std::string_view context, unsigned long code);

// The causes of a failed call that a caller acts on, rather than only
// reporting them; every other one is kOther.
enum class Cause {
  kOther,
  kMissing,     // no such file or directory (ENOENT)
  kExists,      // the name is taken (EEXIST)
  kLink,        // a link where none is followed (ELOOP; a reparse point)
  kNoReader,    // a FIFO that no process reads, opened without waiting
  kWouldBlock,  // a descriptor that does not wait could take nothing now
};

// A failed call's error, the operation first, and its cause.
struct OsError : Error {
  Cause cause = Cause::kOther;
};
template <typename T>
using OsResult = std::expected<T, OsError>;

// Reads at most `size` bytes from `fd` into `data` with one read, made
// again after EINTR: the count read, 0 at the end. Fails with
// ErrnoError(context) ("read X: Is a directory").
[[nodiscard]] Result<std::size_t> ReadSome(int fd, char* data, std::size_t size,
                                           std::string_view context);

// Writes `bytes` to `fd` with one write, made again after EINTR: the count
// taken, which may be short. Fails with ErrnoError(context), with the
// cause kWouldBlock when `fd` does not wait and could take nothing.
[[nodiscard]] OsResult<std::size_t> WriteOnce(int fd, std::string_view bytes,
                                              std::string_view context);

// Writes all of `bytes` to the blocking descriptor `fd`, continuing after
// short writes and EINTR. Fails with ErrnoError(context) or, for a write
// that took nothing, "<context>: nothing was written".
[[nodiscard]] Status WriteFully(int fd, std::string_view bytes,
                                std::string_view context);

// The same without building an error, for the console's every line, which
// gives up on a failed write without a word: false when a write failed
// (errno says why) or took nothing.
[[nodiscard]] bool WriteAll(int fd, std::string_view bytes);

// Makes what was written to `fd` reach the disk (fsync; FlushFileBuffers
// on Windows). Fails with ErrnoError(context).
[[nodiscard]] Status SyncFile(int fd, std::string_view context);

// True when `fd` is a terminal (on Windows a console). Never fails: a
// descriptor that is not open is no terminal.
[[nodiscard]] bool IsTerminal(int fd);

// Gives the calling thread a table of descriptors of its own that holds
// only `keep` (negative entries are skipped); the process's table keeps
// them all. While two threads share one table, every system call of either
// on a descriptor takes a reference to its file (and, for a regular file, a
// lock on its position): a long-lived helper thread that takes a table of
// its own spares the chat thread that cost on each line. Descriptors the
// thread opens afterwards are its own, and its table goes with it when it
// ends. False, the table shared as before, where the system cannot
// (Windows, a kernel without close_range).
bool OwnDescriptorTable(std::span<const int> keep);

}  // namespace chorusdeck
