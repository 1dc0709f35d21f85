#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "os/fd.h"

namespace chorusdeck {

int Fd::Close() {
  if (fd_ < 0) return 0;
  // The C runtime hands a descriptor that is not open (closed behind this
  // object's back) to its invalid parameter handler: it fails here.
  const bool open = ::_get_osfhandle(fd_) != -1;
  const int rc = open ? ::_close(fd_) : -1;
  if (!open) errno = EBADF;
  fd_ = -1;
  return rc;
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

namespace {

// The C runtime hands a descriptor that is not open to its invalid
// parameter handler, which may end the process: such a call fails here.
bool notOpen(int fd) {
  if (fd >= 0 && ::_get_osfhandle(fd) != -1) return false;
  errno = EBADF;
  return true;
}

// At most what one call of the C runtime takes: its counts are unsigned.
unsigned partOf(std::size_t size) {
  return size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
}

}  // namespace

Result<std::size_t> ReadSome(int fd, char* data, std::size_t size,
                             std::string_view context) {
  if (notOpen(fd)) return std::unexpected(ErrnoError(context));
  for (;;) {
    const int n = ::_read(fd, data, partOf(size));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(ErrnoError(context));
  }
}

OsResult<std::size_t> WriteOnce(int fd, std::string_view bytes,
                                std::string_view context) {
  if (notOpen(fd)) return std::unexpected(OsError{ErrnoError(context)});
  for (;;) {
    const int n = ::_write(fd, bytes.data(), partOf(bytes.size()));
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    const Cause cause = err == EAGAIN ? Cause::kWouldBlock : Cause::kOther;
    return std::unexpected(OsError{ErrnoError(context, err), cause});
  }
}

Status WriteFully(int fd, std::string_view bytes, std::string_view context) {
  if (notOpen(fd)) return std::unexpected(ErrnoError(context));
  while (!bytes.empty()) {
    // _write takes an unsigned count; a larger write goes in parts.
    const int n = ::_write(fd, bytes.data(), partOf(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError(context));
    if (n == 0) return Fail(std::string(context) + ": nothing was written");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool WriteAll(int fd, std::string_view bytes) {
  if (notOpen(fd)) return false;
  while (!bytes.empty()) {
    const int n = ::_write(fd, bytes.data(), partOf(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status SyncFile(int fd, std::string_view context) {
  if (notOpen(fd)) return std::unexpected(ErrnoError(context));
  // _commit is FlushFileBuffers on the descriptor's handle.
  if (::_commit(fd) != 0) return std::unexpected(ErrnoError(context));
  return {};
}

bool IsTerminal(int fd) {
  // _isatty says yes for every character device, NUL included; only a
  // console has a console mode.
  if (fd < 0) return false;
  const intptr_t handle = ::_get_osfhandle(fd);
  DWORD mode = 0;
  return handle != -1 &&
         ::GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

// Windows' handles belong to the process, whatever thread uses them.
bool OwnDescriptorTable(std::span<const int>) { return false; }

}  // namespace chorusdeck
