#include "auth/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "console/console.h"
#include "jsonfile/jsonfile.h"
#include "os/os.h"

namespace chorusdeck {
namespace {

using nlohmann::ordered_json;

constexpr int kMaxLinks = 40;
// The new file's name before it is renamed over the old one.
constexpr std::string_view kTempPrefix = ".oauth.json.";

// Removes the file `name` in `dir` unless released, so a failed write
// leaves no temporary file behind.
class RemoveOnFailure {
 public:
  RemoveOnFailure(const Directory& dir, std::string name)
      : dir_(dir), name_(std::move(name)) {}
  RemoveOnFailure(const RemoveOnFailure&) = delete;
  RemoveOnFailure& operator=(const RemoveOnFailure&) = delete;
  ~RemoveOnFailure() {
    if (!name_.empty()) ::unlinkat(dir_.fd.get(), name_.c_str(), 0);
  }
  void Release() { name_.clear(); }

 private:
  const Directory& dir_;
  std::string name_;
};

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameIn(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ownedByThisUser(const struct stat& st) { return st.st_uid == ::geteuid(); }

bool othersMayWrite(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The file a write of the credentials replaces: the directory that holds
// it, open, the file's name there and what it is, if it exists.
struct Place {
  Directory dir;
  std::string name;
  std::string path;  // for messages: the credentials path, or a link's target
  std::optional<struct stat> file;
};

std::unexpected<Error> refused(const std::string& path,
                               const std::string& target) {
  return Fail(path + " is a link to " + target +
              ", which is not a private file of this user; nothing was "
              "written.");
}

// The target of the link open at `link` (an O_PATH descriptor), as a path:
// a relative one is taken from `at`, the link's own path.
Result<std::string> linkTarget(const Fd& link, const std::string& at) {
  std::string target(4096, '\0');
  // An empty name reads the link the descriptor holds: the one looked at.
  const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
  if (n < 0) return std::unexpected(ErrnoError("resolve " + at));
  target.resize(static_cast<size_t>(n));
  if (!target.starts_with('/')) target = directoryOf(at) + "/" + target;
  return target;
}

// Where a write of `path` goes: `path` itself, or the final target of a
// link the user may have made on purpose (see WriteCredentialsFile). Every
// step looks at an entry through the directory opened for it, without
// following a link, so that what is checked is what is then used. Fails
// with the reason, the operation left for the caller to name.
Result<Place> placeOf(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Fail("the path is empty or holds a NUL byte");
  }
  std::string current = path;
  for (int hops = 0;; ++hops) {
    const bool followed = hops > 0;
    const std::string name = nameIn(current);
    if (name.empty() || name == "." || name == "..") {
      if (followed) return refused(path, current);
      return Fail(path + " is not a regular file");
    }
    const std::string dirPath = directoryOf(current);
    auto dir = OpenDirectory(dirPath, "create a file in " + dirPath);
    if (!dir) {
      if (followed) return refused(path, current);
      return std::unexpected(dir.error());
    }
    // O_PATH: the entry itself, a link included, opened for looking only.
    const Fd entry(
        ::openat(dir->fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!entry.valid() || ::fstat(entry.get(), &st) != 0) {
      if (followed) return refused(path, current);
      if (errno == ENOENT) {
        return Place{std::move(*dir), name, current, std::nullopt};
      }
      return std::unexpected(ErrnoError("resolve " + path));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (!followed) return Place{std::move(*dir), name, current, st};
      // A link's target only in a directory nobody else can change.
      struct stat held;
      if (!S_ISREG(st.st_mode) || !ownedByThisUser(st) ||
          ::fstat(dir->fd.get(), &held) != 0 || !ownedByThisUser(held) ||
          othersMayWrite(held)) {
        return refused(path, current);
      }
      return Place{std::move(*dir), name, current, st};
    }
    if (hops == kMaxLinks) {
      return std::unexpected(ErrnoError("resolve " + path, ELOOP));
    }
    auto next = linkTarget(entry, current);
    if (!next) return std::unexpected(next.error());
    // Another user's link, even to a file of this user's, was not made on
    // purpose: someone who may write the directory put it there.
    if (!ownedByThisUser(st)) return refused(path, *next);
    current = std::move(*next);
  }
}

// The content of the file `place` names, opened without following a link
// and read only while it is the file that was looked at (not a FIFO put in
// its place meanwhile, on which a read would wait forever).
Result<std::string> contentOf(const Place& place) {
  const Fd fd(::openat(place.dir.fd.get(), place.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ErrnoError("open " + place.path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(ErrnoError("read " + place.path));
  }
  if (st.st_dev != place.file->st_dev || st.st_ino != place.file->st_ino) {
    return Fail(place.path + " was replaced meanwhile; nothing was written.");
  }
  return ReadOpenFile(fd.get(), place.path);
}

constexpr std::string_view kOwnMembers[] = {
    "password", "client_id", "refresh_token", "login", "expires_at"};
// Written only when chosen: a file without it keeps what it had, if
// anything, and never gains an empty one.
constexpr std::string_view kChannelMember = "channel";

// The document to write: the old file's other members, then ours. None
// when the old file holds something else than an object: it is not ours
// to replace. Nothing but white space, or null, is an object without
// members, as the credentials decoder reads it.
std::optional<std::string> documentFor(const std::optional<std::string>& old,
                                       const OAuthCred& cred) {
  using Members = ordered_json::object_t::Container;
  ordered_json document = ordered_json::object();
  auto& members =
      static_cast<Members&>(document.get_ref<ordered_json::object_t&>());
  const bool writesChannel = !cred.Channel.empty();
  if (old && old->find_first_not_of(" \t\n\r") != std::string::npos) {
    auto parsed = ParseJson(*old, JsonExtent::kFirstValue);
    if (!parsed || !(parsed->is_object() || parsed->is_null())) {
      return std::nullopt;
    }
    if (parsed->is_object()) {
      for (auto& member :
           static_cast<Members&>(parsed->get_ref<ordered_json::object_t&>())) {
        const bool own =
            std::ranges::any_of(kOwnMembers,
                                [&](std::string_view mine) {
                                  return SameMemberName(member.first, mine);
                                }) ||
            (writesChannel && SameMemberName(member.first, kChannelMember));
        if (!own) members.emplace_back(member.first, std::move(member.second));
      }
    }
  }
  const std::pair<std::string_view, const std::string*> own[] = {
      {"password", &cred.Password},          {"client_id", &cred.ClientID},
      {"refresh_token", &cred.RefreshToken}, {"login", &cred.Login},
      {"expires_at", &cred.ExpiresAt},
  };
  for (const auto& [name, text] : own) {
    members.emplace_back(std::string(name), *text);
  }
  if (writesChannel) {
    members.emplace_back(std::string(kChannelMember), cred.Channel);
  }
  // Replace: the file is the program's own, and a login with bytes that are
  // not UTF-8 must not make the write throw.
  return document.dump(2, ' ', false, ordered_json::error_handler_t::replace) +
         "\n";
}

void warnOthersCanWrite(const std::string& path, bool shared) {
  const Visible shown(path);
  if (shared) {
    printYellow(
        "[%s] Warning %s is writable by other users of this machine, who "
        "could replace the credentials: move the file to a directory of your "
        "own\n",
        timeStamp(), shown);
  } else {
    printYellow(
        "[%s] Warning %s is writable by other users of this machine, who "
        "could replace the credentials: chmod go-w %s\n",
        timeStamp(), shown, shown);
  }
}

struct FreeWithFree {
  void operator()(char* text) const { std::free(text); }
};

}  // namespace

Status WriteCredentialsFile(const std::string& path, const OAuthCred& cred) {
  const auto fail = [](const std::string& reason) {
    return Fail("WriteCredentials: " + reason);
  };
  const auto failErrno = [](const std::string& context) {
    return std::unexpected(ErrnoError("WriteCredentials: " + context));
  };
  auto place = placeOf(path);
  if (!place) return fail(place.error().message);
  std::optional<std::string> old;
  if (place->file) {
    if (!S_ISREG(place->file->st_mode)) {
      return fail(place->path + " is not a regular file");
    }
    // The owner took the write permission away: honour that, even for root.
    if ((place->file->st_mode & S_IWUSR) == 0) {
      return fail(place->path + " is read-only");
    }
    // A file that cannot be read might be anything: it is not replaced.
    auto content = contentOf(*place);
    if (!content) return fail(content.error().message);
    old = std::move(*content);
  }
  const auto content = documentFor(old, cred);
  if (!content) {
    return fail(place->path +
                " does not hold a JSON object; nothing was written (mend the "
                "file or move it away).");
  }

  const Directory& dir = place->dir;
  auto temp = CreateUniqueFile(
      dir, kTempPrefix, 0600, "WriteCredentials: create a file in " + dir.path);
  if (!temp) return std::unexpected(temp.error());
  RemoveOnFailure cleanup(dir, temp->name);
  const std::string tempPath = dir.path + "/" + temp->name;
  // Exactly 0600, whatever the umask took away.
  if (::fchmod(temp->fd.get(), 0600) != 0) {
    return failErrno("chmod " + tempPath);
  }
  if (auto ok = WriteFully(temp->fd.get(), *content,
                           "WriteCredentials: write " + tempPath);
      !ok) {
    return ok;
  }
  if (::fsync(temp->fd.get()) != 0) {
    return failErrno("fsync " + tempPath);
  }
  if (temp->fd.Close() != 0) return failErrno("close " + tempPath);
  // renameat replaces the entry itself: a link put there meanwhile is
  // replaced, never followed.
  if (::renameat(dir.fd.get(), temp->name.c_str(), dir.fd.get(),
                 place->name.c_str()) != 0) {
    return failErrno("rename to " + place->path);
  }
  cleanup.Release();
  // The rename itself reaches the disk with the directory.
  (void)::fsync(dir.fd.get());
  return {};
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = std::chrono::seconds(st.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  stamp.regular = S_ISREG(st.st_mode);
  return stamp;
}

Result<std::optional<CredentialsLock>> CredentialsLock::Take(
    const std::string& path, std::chrono::nanoseconds wait) {
  auto place = placeOf(path);
  const std::string lockPath = (place ? place->path : path) + ".lock";
  const std::string context = "lock " + lockPath;
  if (!place) return Fail(context + ": " + place.error().message);
  const std::string name = place->name + ".lock";
  // O_NONBLOCK: a FIFO put in its place must not hold up the open.
  Fd fd(::openat(place->dir.fd.get(), name.c_str(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid() && errno == ELOOP) {
    return Fail(context +
                ": it is a symbolic link, which is never followed; nothing "
                "was written.");
  }
  if (!fd.valid()) return std::unexpected(ErrnoError(context));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(ErrnoError(context));
  }
  if (!S_ISREG(st.st_mode) || !ownedByThisUser(st)) {
    return Fail(context + ": it is not a regular file of this user");
  }
  auto taken = LockWithin(fd.get(), wait, context);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::optional<CredentialsLock>();
  return std::optional<CredentialsLock>(CredentialsLock(std::move(fd)));
}

void WarnIfOthersCanReplace(const std::string& path) {
  struct stat file;
  // A pipe's mode says nothing of who could change what the bot reads.
  if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return;
  if (othersMayWrite(file)) warnOthersCanWrite(path, false);
  std::string directories[2] = {directoryOf(path)};
  struct stat entry;
  if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
    const std::unique_ptr<char, FreeWithFree> real(
        ::realpath(path.c_str(), nullptr));
    if (real) directories[1] = directoryOf(real.get());
  }
  std::optional<std::pair<dev_t, ino_t>> warned;
  for (const std::string& dir : directories) {
    struct stat st;
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !othersMayWrite(st) ||
        warned == std::pair(st.st_dev, st.st_ino)) {
      continue;
    }
    warned = std::pair(st.st_dev, st.st_ino);
    // With the sticky bit (/tmp) others cannot replace a file of this
    // user's, but chmod go-w would break the directory for everyone.
    warnOthersCanWrite(dir, (st.st_mode & S_ISVTX) != 0);
  }
}

}  // namespace chorusdeck
