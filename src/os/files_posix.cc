/*
 * Carries out file and directory operations with POSIX and Linux calls, handing back values or
 * errors made from errno. Small helpers do the shared translation: flagsOf turns options into open
 * flags, infoFrom turns a stat result into a FileInfo, and opened, infoOrNone and done turn a
 * call's return value into a result. These last three read errno, so they must directly follow the
 * call they judge. Functions that take a Directory work relative to its open descriptor, not its
 * path. No state is kept between calls.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "os/files.h"

namespace chorusdeck {
namespace {

// How long LockWithin sleeps between two tries.
constexpr std::chrono::milliseconds kLockRetry{20};
// Names CreateUniqueFile draws before it gives up on a crowded directory.
constexpr int kNameTries = 100;
// Both the number of random bytes drawn and the number of characters made, one from each byte.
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
  // Anything but a full buffer counts as failure, so no uninitialized byte ends up in a name.
  // Callers report errno, hence one is set where the call itself set none.
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    if (n >= 0) errno = EIO;  // a short answer, which getrandom never gives
    return "";
  }
  std::string suffix;
  for (const unsigned char byte : bytes) {
    // The alphabet has 62 characters: byte 61 gives '9', 62 starts over at 'a', and 255 gives 'h'.
    // A repeated name does no harm, since CreateUniqueFile has O_EXCL refuse it.
    suffix += kAlphabet[byte % kAlphabet.size()];
  }
  return suffix;
}

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

FileInfo infoFrom(const struct stat& st) {
  FileInfo info;
  info.kind = kindOf(st.st_mode);
  info.id = {static_cast<std::uint64_t>(st.st_dev),
             static_cast<std::uint64_t>(st.st_ino)};
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.modified = std::chrono::seconds(st.st_mtim.tv_sec) +
                  std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // Drops the file type, which st_mode holds in its higher bits: 0100644 becomes 0644.
  info.permissions = st.st_mode & 07777;
  info.ownedByMe = st.st_uid == ::geteuid();
  return info;
}

// Reads an errno as open leaves it: ELOOP is what O_NOFOLLOW gives for a link at the name, and
// ENXIO what a FIFO without a reader gives when opened for writing with O_NONBLOCK.
Cause causeOf(int err) {
  switch (err) {
    case ENOENT:
      return Cause::kMissing;
    case EEXIST:
      return Cause::kExists;
    case ELOOP:
      return Cause::kLink;
    case ENXIO:
      return Cause::kNoReader;
    default:
      return Cause::kOther;
  }
}

int flagsOf(const OpenOptions& options) {
  int flags = O_CLOEXEC;
  switch (options.access) {
    case OpenOptions::kRead:
      flags |= O_RDONLY;
      break;
    case OpenOptions::kWrite:
      flags |= O_WRONLY;
      break;
    case OpenOptions::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  if (options.append) flags |= O_APPEND;
  if (options.create) flags |= O_CREAT;
  // `exclusive` without `create` is ignored, because O_EXCL without O_CREAT has no defined meaning
  // for ordinary files.
  if (options.create && options.exclusive) flags |= O_EXCL;
  if (!options.followLinks) flags |= O_NOFOLLOW;
  if (!options.wait) flags |= O_NONBLOCK;
  return flags;
}

// Takes ownership of a descriptor fresh from open or openat.
OsResult<Fd> opened(int fd, std::string_view context) {
  if (fd >= 0) return Fd(fd);
  // Copied before anything else runs, so that the message and the cause describe the same failure.
  const int err = errno;
  return std::unexpected(OsError{ErrnoError(context, err), causeOf(err)});
}

// `st` is read only when `rc` is 0; after a failed call it was never filled in. A missing
// directory on the way also gives ENOENT, and so counts as none.
Result<std::optional<FileInfo>> infoOrNone(int rc, const struct stat& st,
                                           std::string_view context) {
  if (rc == 0) return infoFrom(st);
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected(ErrnoError(context));
}

Status done(int rc, std::string_view context) {
  if (rc != 0) return std::unexpected(ErrnoError(context));
  return {};
}

// Lets a unique_ptr hold text that came from malloc, which must go back through free and not
// delete.
struct FreeWithFree {
  void operator()(char* text) const { std::free(text); }
};

}  // namespace

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string_view HomeVariable() { return "HOME"; }

std::string SystemConfigDirectory() { return "/etc"; }

std::string RuntimeDirectory() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // An empty value is refused as well, since it does not start with a separator.
  return dir && IsAbsolutePath(dir) ? dir : "";
}

std::string StateDirectory() {
  const char* dir = std::getenv("XDG_STATE_HOME");
  if (dir && IsAbsolutePath(dir)) return dir;
  const std::string home = HomeDirectory();
  // HOME=/home/u gives /home/u/.local/state. Without the test for empty, a missing HOME would lead
  // to /.local/state in the root directory.
  return home.empty() ? "" : JoinPath(home, ".local/state");
}

std::string TemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

Result<std::string> ExecutablePath(std::string_view context) {
  // The kernel gives the executable's path with every link resolved, and
  // never more than PATH_MAX bytes; a full buffer means it was cut.
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return std::unexpected(ErrnoError(context));
  if (n == 0 || static_cast<size_t>(n) == sizeof buf) {
    return std::unexpected(ErrnoError(context, ENAMETOOLONG));
  }
  // readlink puts no null at the end, so the length has to come from `n`.
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::optional<FileInfo>> InfoOf(const std::string& path,
                                       std::string_view context) {
  struct stat st;
  const int rc = ::stat(path.c_str(), &st);
  return infoOrNone(rc, st, context);
}

// Differs from InfoOf only for a link at the end of the path: for one whose target is missing,
// InfoOf finds none, while this one returns kLink.
Result<std::optional<FileInfo>> EntryInfoOf(const std::string& path,
                                            std::string_view context) {
  struct stat st;
  const int rc = ::lstat(path.c_str(), &st);
  return infoOrNone(rc, st, context);
}

Result<FileInfo> InfoOf(int fd, std::string_view context) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(ErrnoError(context));
  return infoFrom(st);
}

Result<std::string> RealPath(const std::string& path,
                             std::string_view context) {
  // Given a null buffer, realpath allocates one of the right size, which the pointer frees on
  // return.
  const std::unique_ptr<char, FreeWithFree> real(
      ::realpath(path.c_str(), nullptr));
  if (!real) return std::unexpected(ErrnoError(context));
  return std::string(real.get());
}

OsResult<Fd> OpenFile(const std::string& path, const OpenOptions& options,
                      std::string_view context) {
  // The mode counts only when the flags hold O_CREAT; otherwise open ignores it.
  return opened(::open(path.c_str(), flagsOf(options), options.permissions),
                context);
}

Result<Directory> OpenDirectory(std::string path, std::string_view context) {
  // Opened for reading and not with O_PATH, because SyncDirectory hands this descriptor to fsync,
  // which refuses an O_PATH one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ErrnoError(context));
  return Directory{std::move(fd), std::move(path)};
}

OsResult<Fd> OpenIn(const Directory& dir, const std::string& name,
                    const OpenOptions& options, std::string_view context) {
  return opened(::openat(dir.fd.get(), name.c_str(), flagsOf(options),
                         options.permissions),
                context);
}

Result<std::optional<Entry>> HoldEntry(const Directory& dir,
                                       const std::string& name,
                                       std::string_view context) {
  // O_PATH: the entry itself, a link included, opened for looking only.
  Fd fd(::openat(dir.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // When the open failed, fstat is not run, so errno is still the one openat set.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(ErrnoError(context));
  }
  return Entry{std::move(fd), infoFrom(st)};
}

Result<std::string> ReadLink(const Entry& entry, std::string_view context) {
  // The kind was read from this same descriptor when HoldEntry opened it, so it cannot have gone
  // stale.
  if (entry.info.kind != FileKind::kLink) {
    return std::unexpected(ErrnoError(context, EINVAL));
  }
  std::string target(4096, '\0');
  // An empty name reads the link the descriptor holds: the one looked at.
  const ssize_t n =
      ::readlinkat(entry.fd.get(), "", target.data(), target.size());
  if (n < 0) return std::unexpected(ErrnoError(context));
  target.resize(static_cast<size_t>(n));
  return target;
}

Status ReplaceFile(const Directory& dir, const std::string& from,
                   const std::string& to, std::string_view context) {
  // Both names are looked up in the one open directory, so the rename never crosses into another.
  return done(::renameat(dir.fd.get(), from.c_str(), dir.fd.get(), to.c_str()),
              context);
}

Status ReplaceFile(const std::string& from, const std::string& to,
                   std::string_view context) {
  return done(::rename(from.c_str(), to.c_str()), context);
}

Status RemoveIn(const Directory& dir, const std::string& name,
                std::string_view context) {
  // With flags of 0 this does not remove directories; unlinkat needs AT_REMOVEDIR for that.
  return done(::unlinkat(dir.fd.get(), name.c_str(), 0), context);
}

Status SyncDirectory(const Directory& dir, std::string_view context) {
  return done(::fsync(dir.fd.get()), context);
}

Result<bool> MakeDirectory(const std::string& path, Permissions permissions,
                           std::string_view context) {
  if (::mkdir(path.c_str(), permissions) == 0) return true;
  // False does not promise a directory: a file or a link at the name gives EEXIST too, so the
  // caller has to look at what is there.
  if (errno == EEXIST) return false;
  return std::unexpected(ErrnoError(context));
}

Result<std::string> MakeUniqueDirectory(const std::string& parent,
                                        std::string_view prefix,
                                        std::string_view context) {
  // Parent "/tmp" and prefix "x-" give "/tmp/x-XXXXXX". mkdtemp overwrites the six X in place,
  // which is why the string must be writable and is itself the result.
  std::string pattern = JoinPath(parent, prefix) + "XXXXXX";
  // mkdtemp makes the directory with mode 0700, and leaves in `pattern`
  // the name it tried last.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(ErrnoError(std::string(context) + " " + pattern));
  }
  return pattern;
}

Status RemoveFile(const std::string& path, std::string_view context) {
  return done(::unlink(path.c_str()), context);
}

Status RemoveEmptyDirectory(const std::string& path, std::string_view context) {
  return done(::rmdir(path.c_str()), context);
}

Status MakeFifo(const std::string& path, Permissions permissions,
                std::string_view context) {
  return done(::mkfifo(path.c_str(), permissions), context);
}

Status TruncateFile(int fd, std::uint64_t size, std::string_view context) {
  // A size past the current end makes the file longer, the added part reading as zeros.
  return done(::ftruncate(fd, static_cast<off_t>(size)), context);
}

Status SetPermissions(int fd, Permissions permissions,
                      std::string_view context) {
  return done(::fchmod(fd, permissions), context);
}

Result<UniqueFile> CreateUniqueFile(const Directory& dir,
                                    std::string_view prefix,
                                    Permissions permissions,
                                    std::string_view context) {
  for (int tries = 0; tries < kNameTries; ++tries) {
    const std::string suffix = randomSuffix();
    if (suffix.empty()) return std::unexpected(ErrnoError(context));
    std::string name = std::string(prefix) + suffix;
    Fd fd(::openat(dir.fd.get(), name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   permissions));
    if (fd.valid()) return UniqueFile{std::move(fd), std::move(name)};
    // Only a taken name is worth another draw. Other failures, such as a directory that may not be
    // written, would come back for every name.
    if (errno != EEXIST) return std::unexpected(ErrnoError(context));
  }
  return std::unexpected(ErrnoError(context, EEXIST));
}

// Polls with a lock call that does not block, because flock has no time limit of its own. The lock
// belongs to the open file description and goes when its last descriptor is closed, so the caller
// must keep `fd` open for as long as it needs the lock.
Result<bool> LockWithin(int fd, std::chrono::nanoseconds wait,
                        std::string_view context) {
  // The steady clock keeps the deadline right when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(ErrnoError(context));
    const auto left = until - std::chrono::steady_clock::now();
    // Tested after a try, so a wait of 0 still makes one attempt. A wait of 50 ms on a held lock
    // tries at about 0, 20, 40 and 50 ms, the last sleep cut to the 10 ms left, and then returns
    // false.
    if (left <= std::chrono::nanoseconds(0)) return false;
    // sleep_for sleeps on after a signal: the wait stays within its bound.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(left, kLockRetry));
  }
}

}  // namespace chorusdeck
