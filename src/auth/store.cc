#include "auth/store.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "console/console.h"
#include "jsonfile/jsonfile.h"
#include "os/fd.h"
#include "os/files.h"
#include "os/net.h"
#include "place/place.h"

namespace chorusdeck {
namespace {

using nlohmann::ordered_json;

// How long the lock is tried for before a stop request is looked at again.
constexpr std::chrono::milliseconds kLockSlice{50};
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
    if (!name_.empty()) (void)RemoveIn(dir_, name_, "");
  }
  void Release() { name_.clear(); }

 private:
  const Directory& dir_;
  std::string name_;
};

constexpr LinkRules kCredentialsLinks{
    "which is not a private file of this user; nothing was written.", true};

Result<Place> placeOf(const std::string& path) {
  return PlaceOf(path, kCredentialsLinks);
}

// The content of the file `place` names, opened without following a link
// and read only while it is the file that was looked at (not a FIFO put in
// its place meanwhile, on which a read would wait forever).
Result<std::string> contentOf(const Place& place) {
  OpenOptions options;
  options.followLinks = false;
  options.wait = false;
  const auto fd = OpenIn(place.dir, place.name, options, "open " + place.path);
  if (!fd) return std::unexpected(fd.error());
  const auto st = InfoOf(fd->get(), "read " + place.path);
  if (!st) return std::unexpected(st.error());
  if (st->id != place.file->id) {
    return Fail(place.path + " was replaced meanwhile; nothing was written.");
  }
  return ReadOpenFile(fd->get(), place.path);
}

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
  // The members this write gives a value (kCredentialsMembers).
  const auto writes = [&](const CredentialsMember& member) {
    return !member.writtenIfSet || !(cred.*member.text).empty();
  };
  if (old && old->find_first_not_of(" \t\n\r") != std::string::npos) {
    auto parsed = ParseJson(*old, JsonExtent::kFirstValue);
    if (!parsed || !(parsed->is_object() || parsed->is_null())) {
      return std::nullopt;
    }
    if (parsed->is_object()) {
      for (auto& member :
           static_cast<Members&>(parsed->get_ref<ordered_json::object_t&>())) {
        const bool own = std::ranges::any_of(
            kCredentialsMembers, [&](const CredentialsMember& mine) {
              return writes(mine) && SameMemberName(member.first, mine.name);
            });
        if (!own) members.emplace_back(member.first, std::move(member.second));
      }
    }
  }
  for (const CredentialsMember& member : kCredentialsMembers) {
    if (writes(member)) {
      members.emplace_back(std::string(member.name), cred.*member.text);
    }
  }
  // Replace: the file is the program's own, and a login with bytes that are
  // not UTF-8 must not make the write throw.
  return document.dump(2, ' ', false, ordered_json::error_handler_t::replace) +
         "\n";
}

void warnOthersCanWrite(const std::string& path, bool shared) {
  const Visible shown(path);
  if (shared) {
    printWarning(
        "[%s] Warning %s is writable by other users of this machine, who "
        "could replace the credentials: move the file to a directory of your "
        "own\n",
        timeStamp(), shown);
  } else {
    printWarning(
        "[%s] Warning %s is writable by other users of this machine, who "
        "could replace the credentials: chmod go-w %s\n",
        timeStamp(), shown, shown);
  }
}

// Makes `path` with mode 0700 where it is missing, and its missing
// parents with it (~/.local/state may not exist yet).
Status makeMissing(const std::string& path, std::string_view context) {
  const auto info = InfoOf(path, context);
  if (!info) return std::unexpected(info.error());
  if (*info) return {};
  const std::string parent = DirectoryOf(path);
  if (parent != path) {
    if (auto ok = makeMissing(parent, context); !ok) return ok;
  }
  const auto made = MakeDirectory(path, 0700, context);
  if (!made) return std::unexpected(made.error());
  return {};
}

}  // namespace

Status WriteCredentialsFile(const std::string& path, const OAuthCred& cred) {
  const auto fail = [](const std::string& reason) {
    return Fail("WriteCredentials: " + reason);
  };
  auto place = placeOf(path);
  if (!place) return fail(place.error().message);
  std::optional<std::string> old;
  if (place->file) {
    if (place->file->kind != FileKind::kRegular) {
      return fail(place->path + " is not a regular file");
    }
    // The owner took the write permission away: honour that, even for root.
    if ((place->file->permissions & kOwnerWrite) == 0) {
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

  return ReplacePrivateFile(place->dir, place->name, *content, kTempPrefix,
                            "WriteCredentials", place->path);
}

Status ReplacePrivateFile(const Directory& dir, const std::string& name,
                          std::string_view content, std::string_view tempPrefix,
                          std::string_view what, const std::string& shownAs) {
  const std::string prefix = std::string(what) + ": ";
  auto temp = CreateUniqueFile(dir, tempPrefix, 0600,
                               prefix + "create a file in " + dir.path);
  if (!temp) return std::unexpected(temp.error());
  RemoveOnFailure cleanup(dir, temp->name);
  const std::string tempPath = JoinPath(dir.path, temp->name);
  // Exactly 0600, whatever the umask took away.
  if (auto ok =
          SetPermissions(temp->fd.get(), 0600, prefix + "chmod " + tempPath);
      !ok) {
    return ok;
  }
  if (auto ok =
          WriteFully(temp->fd.get(), content, prefix + "write " + tempPath);
      !ok) {
    return ok;
  }
  if (auto ok = SyncFile(temp->fd.get(), prefix + "fsync " + tempPath); !ok) {
    return ok;
  }
  if (temp->fd.Close() != 0) {
    return std::unexpected(ErrnoError(prefix + "close " + tempPath));
  }
  // The entry itself is replaced: a link put there meanwhile is replaced,
  // never followed.
  if (auto ok =
          ReplaceFile(dir, temp->name, name, prefix + "rename to " + shownAs);
      !ok) {
    return ok;
  }
  cleanup.Release();
  // The rename itself reaches the disk with the directory.
  (void)SyncDirectory(dir, "");
  return {};
}

Status SaveRewardId(const std::string& path, std::string_view rewardId,
                    std::chrono::nanoseconds wait, int stopFd) {
  const auto fail = [](const std::string& reason) {
    return Fail("SaveRewardId: " + reason);
  };
  // It goes into the API's queries as it is.
  if (rewardId.empty() || rewardId.size() > kMaxRewardIdBytes ||
      !std::ranges::all_of(rewardId, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || c == '-' || c == '_';
      })) {
    return fail("the reward id is malformed");
  }
  // A bot refreshing the login meanwhile must not write its pair over this
  // save, nor this save the old pair over its.
  auto lock = CredentialsLock::Take(path, wait, stopFd);
  if (!lock) return fail(lock.error().message);
  if (!*lock && StopRequested(stopFd)) return fail("stopped");
  if (!*lock) return fail(path + " stayed locked by another program");
  auto cred = LoadCredentials(path);
  if (!cred) return fail(cred.error().message);
  if (cred->Password.empty()) return fail(path + " holds no login");
  cred->RewardId = std::string(rewardId);
  if (auto ok = WriteCredentialsFile(path, *cred); !ok) {
    return fail(ok.error().message);
  }
  return {};
}

std::optional<FileStamp> StampOf(const std::string& path) {
  const auto info = InfoOf(path, "");
  if (!info || !*info) return std::nullopt;
  FileStamp stamp;
  stamp.id = (*info)->id;
  stamp.size = (*info)->size;
  stamp.modified = (*info)->modified;
  stamp.regular = (*info)->kind == FileKind::kRegular;
  return stamp;
}

Result<std::optional<CredentialsLock>> CredentialsLock::Take(
    const std::string& path, std::chrono::nanoseconds wait, int stopFd) {
  auto place = placeOf(path);
  const std::string lockPath = (place ? place->path : path) + ".lock";
  const std::string context = "lock " + lockPath;
  if (!place) return Fail(context + ": " + place.error().message);
  auto fd = OpenLockFile(place->dir, place->name + ".lock", context);
  if (!fd) return std::unexpected(fd.error());
  // Tried in slices that a stop request ends, between tries.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    auto taken = LockWithin(fd->get(),
                            std::clamp<std::chrono::nanoseconds>(
                                left, std::chrono::nanoseconds(0), kLockSlice),
                            context);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) {
      return std::optional<CredentialsLock>(CredentialsLock(std::move(*fd)));
    }
    if (left <= kLockSlice || StopRequested(stopFd)) {
      return std::optional<CredentialsLock>();
    }
  }
}

Result<Fd> OpenLockFile(const Directory& dir, const std::string& name,
                        const std::string& context) {
  OpenOptions options;
  options.access = OpenOptions::kReadWrite;
  options.create = true;
  options.permissions = 0600;
  options.followLinks = false;
  // Not waiting: a FIFO put in its place must not hold up the open.
  options.wait = false;
  auto fd = OpenIn(dir, name, options, context);
  if (!fd && fd.error().cause == Cause::kLink) {
    return Fail(context +
                ": it is a symbolic link, which is never followed; nothing "
                "was written.");
  }
  if (!fd) return std::unexpected(Error(fd.error()));
  const auto st = InfoOf(fd->get(), context);
  if (!st) return std::unexpected(st.error());
  if (st->kind != FileKind::kRegular || !st->ownedByMe) {
    return Fail(context + ": it is not a regular file of this user");
  }
  return std::move(*fd);
}

// Only a regular file keeps the secrets on disk; the mode of a pipe or a
// terminal says nothing about who can read the tokens.
void WarnIfOthersCanRead(const std::string& path) {
  const auto info = InfoOf(path, "");
  if (!info || !*info || (*info)->kind != FileKind::kRegular ||
      ((*info)->permissions & kGroupOrOthersAny) == 0) {
    return;
  }
  const std::string shown = VisibleText(path);
  printWarning(
      "[%s] Warning %s can be read by other users of this machine; it holds "
      "the login's secrets: chmod 600 %s\n",
      timeStamp(), shown, shown);
}

void WarnIfOthersCanReplace(const std::string& path) {
  const auto file = InfoOf(path, "");
  // A pipe's mode says nothing of who could change what the bot reads.
  if (!file || !*file || (*file)->kind != FileKind::kRegular) return;
  if (OthersMayWrite(**file)) warnOthersCanWrite(path, false);
  std::string directories[2] = {DirectoryOf(path)};
  const auto entry = EntryInfoOf(path, "");
  if (entry && *entry && (*entry)->kind == FileKind::kLink) {
    if (const auto real = RealPath(path, "")) {
      directories[1] = DirectoryOf(*real);
    }
  }
  std::optional<FileId> warned;
  for (const std::string& dir : directories) {
    if (dir.empty()) continue;
    const auto st = InfoOf(dir, "");
    if (!st || !*st || !OthersMayWrite(**st) || warned == (*st)->id) {
      continue;
    }
    warned = (*st)->id;
    // With the sticky bit (/tmp) others cannot replace a file of this
    // user's, but chmod go-w would break the directory for everyone.
    warnOthersCanWrite(dir, ((*st)->permissions & kSticky) != 0);
  }
}

Result<Directory> OpenPrivateFolder(const std::string& folder,
                                    const std::string& context) {
  if (auto ok = makeMissing(folder, context); !ok) {
    return std::unexpected(ok.error());
  }
  const auto refused = [&] {
    return Fail(context + ": " + folder +
                " is not a folder of this user's alone (a symbolic link, "
                "another user's, or one others may write)");
  };
  const auto entry = EntryInfoOf(folder, context);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry || (*entry)->kind != FileKind::kDirectory ||
      !(*entry)->ownedByMe ||
      ((*entry)->permissions & kGroupOrOthersWrite) != 0) {
    return refused();
  }
  auto dir = OpenDirectory(folder, context);
  if (!dir) return std::unexpected(dir.error());
  // What was opened is what was looked at.
  const auto held = InfoOf(*dir, context);
  if (!held) return std::unexpected(held.error());
  if (held->id != (*entry)->id) return refused();
  return dir;
}

}  // namespace chorusdeck
