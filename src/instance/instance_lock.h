// One bot per account and channel on a machine: a lock that the bot holds
// for its whole run on a file named after its nick, its channel and its
// chat server, which a second bot for the same three finds taken. The
// kernel releases it however the bot ends, a crash included, so nothing is
// left behind that stops the next start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "os/fd.h"
#include "os/files.h"

namespace chorusdeck {

class InstanceLock;
struct LockAttempt;

// Takes the lock for the bot `nick` in `channel` on `server` ("host:port")
// in LockFolder(RuntimeDirectory(), ..., StateDirectory()), with this process
// as its holder (the user service when $INVOCATION_ID is set, as systemd sets
// it for a service). Fails with RefusalLine when another process holds it, or
// with "lock PATH: " and the reason: no folder at all, a folder or file that is
// a symbolic link or not the user's own alone, or the system's words.
[[nodiscard]] Result<InstanceLock> LockOneBot(std::string_view nick,
                                              std::string_view channel,
                                              std::string_view server);

// Who holds a lock that was found taken, as its holder wrote it down.
struct LockHolder {
  long pid = 0;          // 0: not written yet, or unreadable
  bool service = false;  // it runs as the user service
  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

// A lock held for the object's life. Its folder holds two files: NAME,
// the one locked, and NAME.pid, the holder's record (HolderText), kept
// apart because Windows lets nobody else read a file while it is locked.
// The end of the object removes both (the lock held meanwhile), then
// releases the lock; after a crash they stay, and the next holder reuses
// them.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  const std::string& path() const { return path_; }

 private:
  friend Result<LockAttempt> TakeInstanceLock(const std::string&,
                                              const std::string&,
                                              const LockHolder&);
  InstanceLock(Directory dir, std::string name, Fd fd);

  Directory dir_;
  std::string name_;
  std::string path_;
  Fd fd_;  // closing it releases the lock
};

// What TakeInstanceLock found: the lock, taken, or else who holds it.
struct LockAttempt {
  std::optional<InstanceLock> lock;
  LockHolder holder;
};

// Takes the lock `name` in `folder` without waiting, writing `self` down
// as its holder. The folder is made with mode 0700 where it is missing
// (and its missing parents with it); the files with mode 0600, never
// through a symbolic link. Fails with "lock PATH: " and the reason: a
// folder that is a symbolic link, another user's or one others may write;
// a file that is a symbolic link or not a regular file of this user's; or
// the system's words.
[[nodiscard]] Result<LockAttempt> TakeInstanceLock(const std::string& folder,
                                                   const std::string& name,
                                                   const LockHolder& self);

// The lock file's name: "NICK.CHANNEL.lock", both in lower case, or
// "NICK.CHANNEL.SERVER.lock" for a server other than the chat service's
// own (irc.chat.twitch.tv:6697), SERVER 16 hexadecimal digits that stand
// for it in lower case. A nick or a channel that is not made of ASCII
// letters, digits and '_' alone (which no Twitch name is) is such digits
// too, so that no name can lead out of the folder.
[[nodiscard]] std::string LockFileName(std::string_view nick,
                                       std::string_view channel,
                                       std::string_view server);

// The folder a lock goes in: "chorusdeck" ("Chorusdeck" on Windows) in
// `runtime` when it is not empty and `runtimeUsable` (a folder of the
// user's alone), else in `state`; none when that is empty too.
[[nodiscard]] std::optional<std::string> LockFolder(std::string_view runtime,
                                                    bool runtimeUsable,
                                                    std::string_view state);

// The holder's record: its process id on a line, then "service" on a line
// for the user service.
[[nodiscard]] std::string HolderText(const LockHolder& holder);

// The record HolderText wrote; a process id of 0 for anything else.
[[nodiscard]] LockHolder ParseHolder(std::string_view text);

// The one line a start that found the lock taken prints: which bot runs,
// its process id and how to stop it (systemctl for the user service; kill,
// or on Windows its window or taskkill, otherwise).
[[nodiscard]] std::string RefusalLine(std::string_view nick,
                                      std::string_view channel,
                                      const LockHolder& holder, bool windows);

}  // namespace chorusdeck
