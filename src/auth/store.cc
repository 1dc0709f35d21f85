#include "auth/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "jsonfile/jsonfile.h"
#include "os/os.h"

namespace chorusdeck {
namespace {

using nlohmann::ordered_json;

constexpr int kMaxLinks = 40;

// Removes the file at `path` unless released, so a failed write leaves no
// temporary file behind.
class RemoveOnFailure {
 public:
  explicit RemoveOnFailure(std::string path) : path_(std::move(path)) {}
  RemoveOnFailure(const RemoveOnFailure&) = delete;
  RemoveOnFailure& operator=(const RemoveOnFailure&) = delete;
  ~RemoveOnFailure() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr std::string_view kOwnMembers[] = {
    "password", "client_id", "refresh_token", "login", "expires_at"};
// Written only when chosen: a file without it keeps what it had, if
// anything, and never gains an empty one.
constexpr std::string_view kChannelMember = "channel";

// The document to write: the old file's other members, then ours.
std::string documentFor(const std::string& target, const OAuthCred& cred) {
  using Members = ordered_json::object_t::Container;
  ordered_json document = ordered_json::object();
  auto& members =
      static_cast<Members&>(document.get_ref<ordered_json::object_t&>());
  const bool writesChannel = !cred.Channel.empty();
  if (auto old = ReadWholeFile(target)) {
    if (auto parsed = ParseJson(*old, JsonExtent::kFirstValue);
        parsed && parsed->is_object()) {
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

}  // namespace

Result<std::string> CredentialsTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return target;
      return std::unexpected(ErrnoError("resolve " + path));
    }
    if (!S_ISLNK(st.st_mode)) return target;
    std::string next(4096, '\0');
    const ssize_t n = ::readlink(target.c_str(), next.data(), next.size());
    if (n < 0) return std::unexpected(ErrnoError("resolve " + path));
    next.resize(static_cast<size_t>(n));
    if (!next.starts_with('/')) next = directoryOf(target) + "/" + next;
    target = std::move(next);
  }
  return std::unexpected(ErrnoError("resolve " + path, ELOOP));
}

Status WriteCredentialsFile(const std::string& path, const OAuthCred& cred) {
  const auto fail = [](const std::string& reason) {
    return Fail("WriteCredentials: " + reason);
  };
  const auto failErrno = [](const std::string& context) {
    return std::unexpected(ErrnoError("WriteCredentials: " + context));
  };
  if (path.empty() || path.find('\0') != std::string::npos) {
    return fail("the path is empty or holds a NUL byte");
  }
  auto target = CredentialsTarget(path);
  if (!target) return fail(target.error().message);
  struct stat st;
  if (::stat(target->c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(*target + " is not a regular file");
    // The owner took the write permission away: honour that, even for root.
    if ((st.st_mode & S_IWUSR) == 0) return fail(*target + " is read-only");
  }
  const std::string content = documentFor(*target, cred);

  const std::string dir = directoryOf(*target);
  std::string temp = dir + "/.oauth.json.XXXXXX";
  // mkstemp creates the file with mode 0600 and O_EXCL.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return failErrno("create a file in " + dir);
  RemoveOnFailure cleanup(temp);
  if (::fchmod(fd.get(), 0600) != 0) {
    return failErrno("chmod " + temp);
  }
  if (auto ok =
          WriteFully(fd.get(), content, "WriteCredentials: write " + temp);
      !ok) {
    return ok;
  }
  if (::fsync(fd.get()) != 0) {
    return failErrno("fsync " + temp);
  }
  if (fd.Close() != 0) return failErrno("close " + temp);
  if (::rename(temp.c_str(), target->c_str()) != 0) {
    return failErrno("rename to " + *target);
  }
  cleanup.Release();
  // The rename itself reaches the disk with the directory.
  const Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.valid()) (void)::fsync(dirFd.get());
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
  auto target = CredentialsTarget(path);
  if (!target) return std::unexpected(target.error());
  const std::string lockPath = *target + ".lock";
  Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
               0600));
  if (!fd.valid()) return std::unexpected(ErrnoError("lock " + lockPath));
  auto taken = LockWithin(fd.get(), wait, "lock " + lockPath);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::optional<CredentialsLock>();
  return std::optional<CredentialsLock>(CredentialsLock(std::move(fd)));
}

}  // namespace chorusdeck
