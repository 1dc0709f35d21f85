// The credentials store: writing the credentials file atomically and
// privately, noticing when it changed on disk, and the lock that several
// bots sharing one file take around a refresh.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "credentials/credentials.h"
#include "error.h"
#include "os/os.h"

namespace chorusdeck {

// How long CredentialsLock::Take waits by default while another process
// holds the lock.
inline constexpr std::chrono::seconds kLockWait{5};

// The file that `path` names once symbolic links are followed (at most 40),
// so that a write replaces the target and leaves the link in place. A path
// that names no file yet is its own target. Fails with "resolve PATH: " and
// the reason.
[[nodiscard]] Result<std::string> CredentialsTarget(const std::string& path);

// Writes `cred` to the credentials file at `path` (through a link to its
// target): the members password, client_id, refresh_token, login and
// expires_at, and channel when cred.Channel is not empty, after every other
// member of the file as it was (names matched in any case; a file that is
// not a JSON object is replaced). With cred.Channel empty, a channel member
// the file has is kept as it was, and none is added. The new file
// is made beside the old one with mode 0600, written, flushed to disk and
// renamed over it, so that at no moment is the file missing, partly written
// or readable by others. Fails with "WriteCredentials: " and the reason
// (such as "PATH is read-only"), leaving the old file as it was.
[[nodiscard]] Status WriteCredentialsFile(const std::string& path,
                                          const OAuthCred& cred);

// What identifies one version of a file on disk, links followed; empty
// when the file cannot be looked at.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::chrono::nanoseconds modified{0};
  bool regular = false;  // a regular file, not a pipe or a device
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::optional<FileStamp> StampOf(const std::string& path);

// An advisory lock on the file PATH.lock beside the credentials file's
// target, held for the object's life. Processes (and threads) that share
// the credentials file take it around a refresh.
class CredentialsLock {
 public:
  // Takes the lock, waiting at most `wait` while another process holds it:
  // none when it still does then. Fails with "lock PATH.lock: " and the
  // reason.
  [[nodiscard]] static Result<std::optional<CredentialsLock>> Take(
      const std::string& path, std::chrono::nanoseconds wait = kLockWait);

  CredentialsLock(CredentialsLock&&) noexcept = default;
  CredentialsLock& operator=(CredentialsLock&&) = delete;

 private:
  explicit CredentialsLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

}  // namespace chorusdeck
