#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "os/fd.h"

namespace chorusdeck {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

Error ErrnoError(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  message += std::strerror(err);
  return Error{std::move(message)};
}

Error ErrnoError(std::string_view context) {
  return ErrnoError(context, errno);
}

Error SystemError(std::string_view context, unsigned long code) {
  return ErrnoError(context, static_cast<int>(code));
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

}  // namespace chorusdeck
