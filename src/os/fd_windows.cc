#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>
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
  const int rc = ::_close(fd_);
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
  std::string message(context);
  message += ": ";
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) {
    message += "error " + std::to_string(code);
  } else {
    std::string_view words(text, length);
    // FormatMessage ends its text with a full stop and CRLF.
    while (!words.empty() && (words.back() == '\r' || words.back() == '\n' ||
                              words.back() == ' ' || words.back() == '.')) {
      words.remove_suffix(1);
    }
    message += words;
  }
  if (text != nullptr) ::LocalFree(text);
  return Error{std::move(message)};
}

Status WriteFully(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    // _write takes an unsigned count; a larger write goes in parts.
    const unsigned part =
        bytes.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(bytes.size());
    const int n = ::_write(fd, bytes.data(), part);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError(context));
    if (n == 0) return Fail(std::string(context) + ": nothing was written");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace chorusdeck
