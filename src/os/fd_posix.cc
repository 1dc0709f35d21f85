/*
 * Wraps POSIX descriptor calls so that failures come back as error values built from errno, or as
 * a plain false. Reads and writes cut off by a signal (EINTR) are tried again. ReadSome and
 * WriteOnce return after one successful call, whose count may be short, while WriteFully and
 * WriteAll go on until no bytes are left.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "os/fd.h"

namespace chorusdeck {

int Fd::Close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  // Forgotten even when close failed: a second Close then returns 0 and cannot hit a descriptor
  // that was since given the same number.
  fd_ = -1;
  return rc;
}

Error SystemError(std::string_view context, unsigned long code) {
  return ErrnoError(context, static_cast<int>(code));
}

Result<std::size_t> ReadSome(int fd, char* data, std::size_t size,
                             std::string_view context) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(ErrnoError(context));
  }
}

OsResult<std::size_t> WriteOnce(int fd, std::string_view bytes,
                                std::string_view context) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    const Cause cause = err == EAGAIN || err == EWOULDBLOCK ? Cause::kWouldBlock
                                                            : Cause::kOther;
    return std::unexpected(OsError{ErrnoError(context, err), cause});
  }
}

Status WriteFully(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError(context));
    if (n == 0) return Fail(std::string(context) + ": nothing was written");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status SyncFile(int fd, std::string_view context) {
  if (::fsync(fd) != 0) return std::unexpected(ErrnoError(context));
  return {};
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

bool OwnDescriptorTable(std::span<const int> keep) {
  std::vector<unsigned> kept;
  for (const int fd : keep) {
    // A negative entry must not get through: -1 as unsigned is the largest value, and adding one
    // below would wrap to 0 and close everything.
    if (fd >= 0) kept.push_back(static_cast<unsigned>(fd));
  }
  std::ranges::sort(kept);
  // Everything above the last one first, with the unsharing: the copy
  // holds only what lies below, and where the call fails the table stays
  // shared rather than a copy holding every descriptor.
  const unsigned above = kept.empty() ? 0 : kept.back() + 1;
  if (::close_range(above, ~0U, CLOSE_RANGE_UNSHARE) != 0) return false;
  // Closes the gaps between the kept ones. For {0, 1, 5} everything from 6 up is gone already; 0
  // and 1 leave no gap, and 5 closes 2 to 4. A duplicate closes nothing, as `from` is past it by
  // then.
  unsigned from = 0;
  for (const unsigned fd : kept) {
    if (fd > from) (void)::close_range(from, fd - 1, 0);
    from = fd + 1;
  }
  return true;
}

}  // namespace chorusdeck
