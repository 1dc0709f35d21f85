#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "os/files.h"

namespace chorusdeck {
namespace {

// How long LockWithin sleeps between two tries.
constexpr std::chrono::milliseconds kLockRetry{20};
// Names CreateUniqueFile draws before it gives up on a crowded directory.
constexpr int kNameTries = 100;
constexpr int kSuffixLength = 12;

// kSuffixLength random letters and digits; empty when the system has no
// random bytes to give (errno set).
std::string randomSuffix() {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kSuffixLength];
  ssize_t n;
  do {
    n = ::getrandom(bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    if (n >= 0) errno = EIO;  // a short answer, which getrandom never gives
    return "";
  }
  std::string suffix;
  for (const unsigned char byte : bytes) {
    suffix += kAlphabet[byte % kAlphabet.size()];
  }
  return suffix;
}

}  // namespace

Result<Directory> OpenDirectory(std::string path, std::string_view context) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ErrnoError(context));
  return Directory{std::move(fd), std::move(path)};
}

Result<UniqueFile> CreateUniqueFile(const Directory& dir,
                                    std::string_view prefix, mode_t mode,
                                    std::string_view context) {
  for (int tries = 0; tries < kNameTries; ++tries) {
    const std::string suffix = randomSuffix();
    if (suffix.empty()) return std::unexpected(ErrnoError(context));
    std::string name = std::string(prefix) + suffix;
    Fd fd(::openat(dir.fd.get(), name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) return UniqueFile{std::move(fd), std::move(name)};
    if (errno != EEXIST) return std::unexpected(ErrnoError(context));
  }
  return std::unexpected(ErrnoError(context, EEXIST));
}

Result<bool> LockWithin(int fd, std::chrono::nanoseconds wait,
                        std::string_view context) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(ErrnoError(context));
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    // sleep_for sleeps on after a signal: the wait stays within its bound.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(left, kLockRetry));
  }
}

}  // namespace chorusdeck
