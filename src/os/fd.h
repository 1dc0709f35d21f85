// The one owner of a file descriptor, errno as an error value, and whole
// writes.
#pragma once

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

// `context` and the system's text for the code of a failed system call
// that does not set errno: on Windows GetLastError's or WSAGetLastError's
// (FormatMessage's words, not the C library's "Unknown error"); elsewhere
// the same as ErrnoError.
[[nodiscard]] Error SystemError(std::string_view context, unsigned long code);

// Writes all of `bytes` to the blocking descriptor `fd`, continuing after
// short writes and EINTR. Fails with ErrnoError(context) or, for a write
// that took nothing, "<context>: nothing was written".
[[nodiscard]] Status WriteFully(int fd, std::string_view bytes,
                                std::string_view context);

}  // namespace chorusdeck
