// The credentials store: writing the credentials file atomically, privately
// and never through a link to a file that is not the user's own, noticing
// when it changed on disk, the lock that several bots sharing one file take
// around a refresh, and the warning of a file others could replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "credentials/credentials.h"
#include "error.h"
#include "os/fd.h"
#include "os/files.h"
#include "os/process.h"

namespace chorusdeck {

// How long CredentialsLock::Take waits by default while another process
// holds the lock.
inline constexpr std::chrono::seconds kLockWait{5};

// Writes `cred` to the credentials file at `path`: the members password,
// client_id, refresh_token, login and expires_at, and channel and reward_id
// when cred.Channel and cred.RewardId are not empty, after every other
// member of the file as it was (names matched in any case; an empty file,
// or null, is an object without members). With cred.Channel empty, a
// channel member the file has is kept as it was, and none is added; so is
// a reward_id with cred.RewardId empty. The new file is made beside the old one
// with mode 0600, written, flushed to disk and renamed over it, so that at
// no moment is the file missing, partly written or readable by others.
// Nothing is opened through a symbolic link but one at `path` that the user
// may have made on purpose: it and every link after it belong to the user
// (the effective uid), and the final target is a regular file of the
// user's in a directory the user owns and nobody else may write. The new
// file then replaces the target, and the link stays. Fails with
// "WriteCredentials: " and the reason, leaving every file as it was:
// "PATH is a link to TARGET, which is not a private file of this user;
// nothing was written.", "PATH does not hold a JSON object; ...", "PATH is
// read-only", "PATH is not a regular file" or the system's words.
[[nodiscard]] Status WriteCredentialsFile(const std::string& path,
                                          const OAuthCred& cred);

// The longest reward id SaveRewardId takes.
inline constexpr size_t kMaxRewardIdBytes = 128;

// Saves `rewardId` (1 to kMaxRewardIdBytes ASCII letters, digits, '-' and
// '_') as the reward_id member of the credentials file at `path`, which
// holds a login already: under the CredentialsLock, waited for at most
// `wait` (or until a stop request on `stopFd`, -1: none), the file is read
// again and written as WriteCredentialsFile writes it, every other member
// kept as it is on disk then (a token a bot refreshed meanwhile
// included). Fails with "SaveRewardId: " and the reason, every file left
// as it was: "the reward id is malformed", "PATH holds no login", "PATH
// stayed locked by another program", "stopped", or the reading's,
// locking's or writing's own words.
[[nodiscard]] Status SaveRewardId(const std::string& path,
                                  std::string_view rewardId,
                                  std::chrono::nanoseconds wait = kLockWait,
                                  int stopFd = -1);

// What identifies one version of a file on disk, links followed; empty
// when the file cannot be looked at.
struct FileStamp {
  FileId id;
  std::uint64_t size = 0;
  std::chrono::nanoseconds modified{0};  // to the nanosecond (100 ns)
  bool regular = false;  // a regular file, not a pipe or a device
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::optional<FileStamp> StampOf(const std::string& path);

// An advisory lock on the file PATH.lock beside the file a write of PATH
// replaces (a link followed as WriteCredentialsFile follows it), held for
// the object's life. Processes (and threads) that share the credentials
// file take it around a refresh.
class CredentialsLock {
 public:
  // Takes the lock, waiting at most `wait` while another process holds it:
  // none when it still does then, or at once when a stop is requested on
  // `stopFd` (-1: none) while it waits. The lock file is made with mode 0600
  // and never opened through a link. Fails with "lock PATH.lock: " and the
  // reason: a link WriteCredentialsFile would not follow, a lock file that
  // is a symbolic link or not a regular file of this user, or the system's
  // words.
  [[nodiscard]] static Result<std::optional<CredentialsLock>> Take(
      const std::string& path, std::chrono::nanoseconds wait = kLockWait,
      int stopFd = -1);

  CredentialsLock(CredentialsLock&&) noexcept = default;
  CredentialsLock& operator=(CredentialsLock&&) = delete;

 private:
  explicit CredentialsLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

// Opens the lock file `name` in `dir` for reading and writing, making it
// with mode 0600 where it is missing, never through a link and never
// waiting (on a FIFO put at its name). Fails with "CONTEXT: it is a
// symbolic link, which is never followed; nothing was written.", "CONTEXT:
// it is not a regular file of this user", or the system's words.
[[nodiscard]] Result<Fd> OpenLockFile(const Directory& dir,
                                      const std::string& name,
                                      const std::string& context);

// The folder of the program's own files in the runtime or state folder:
// "chorusdeck", on Windows "Chorusdeck".
inline constexpr std::string_view kProgramFolder =
    kWindows ? "Chorusdeck" : "chorusdeck";

// The folder `folder`, made with mode 0700 where it is missing (its missing
// parents too), opened once it is a folder of this user's that nobody else
// may write: nobody else can then put a file of theirs at a name in it.
// Fails with "CONTEXT: FOLDER is not a folder of this user's alone (a
// symbolic link, another user's, or one others may write)" or the system's
// words.
[[nodiscard]] Result<Directory> OpenPrivateFolder(const std::string& folder,
                                                  const std::string& context);

// Writes `content` to a new file of mode 0600 named `tempPrefix` and random
// letters in `dir`, flushes it to disk and renames it over `name` there in
// one step: at no moment is the file missing, partly written or readable by
// others, and a link at `name` is replaced, never followed. Fails with
// "WHAT: " and the step (create a file in DIR, chmod, write, fsync, close,
// rename to SHOWNAS) with the system's words, no temporary file left.
[[nodiscard]] Status ReplacePrivateFile(const Directory& dir,
                                        const std::string& name,
                                        std::string_view content,
                                        std::string_view tempPrefix,
                                        std::string_view what,
                                        const std::string& shownAs);

// Prints a yellow line for the credentials file at `path` (links followed)
// and for each directory that holds it (its own and, through a link, the
// target's) that users other than its owner may write, for they could
// replace the credentials: "[STAMP] Warning DIR is writable by other users
// of this machine, who could replace the credentials: chmod go-w DIR"; for
// a shared directory with the sticky bit (/tmp), "move the file to a
// directory of your own" instead. Nothing when `path` is not a regular
// file.
void WarnIfOthersCanReplace(const std::string& path);

// Prints a warning for a regular credentials file at `path` that other
// users may read: "[STAMP] Warning PATH can be read by other users of this
// machine; it holds the login's secrets: chmod 600 PATH". Nothing for any
// other file.
void WarnIfOthersCanRead(const std::string& path);

}  // namespace chorusdeck
