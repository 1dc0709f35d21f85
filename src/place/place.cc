#include "place/place.h"

#include <cerrno>
#include <utility>

namespace chorusdeck {
namespace {

constexpr int kMaxLinks = 40;

std::unexpected<Error> refused(const std::string& path,
                               const std::string& target,
                               const LinkRules& rules) {
  return Fail(path + " is a link to " + target + ", " +
              std::string(rules.refusal));
}

// The target of the link held at `link`, as a path: a relative one is
// taken from `at`, the link's own path.
Result<std::string> linkTarget(const Entry& link, const std::string& at) {
  auto target = ReadLink(link, "resolve " + at);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!IsAbsolutePath(*target)) return JoinPath(DirectoryOf(at), *target);
  return target;
}

}  // namespace

bool OthersMayWrite(const FileInfo& info) {
  return (info.permissions & kGroupOrOthersWrite) != 0;
}

Result<Place> PlaceOf(const std::string& path, const LinkRules& rules) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Fail("the path is empty or holds a NUL byte");
  }
  std::string current = path;
  for (int hops = 0;; ++hops) {
    const bool followed = hops > 0;
    const std::string name = NameOf(current);
    if (name.empty() || name == "." || name == "..") {
      if (followed) return refused(path, current, rules);
      return Fail(path + " is not a regular file");
    }
    const std::string dirPath = DirectoryOf(current);
    auto dir = OpenDirectory(dirPath, "create a file in " + dirPath);
    if (!dir) {
      if (followed) return refused(path, current, rules);
      return std::unexpected(dir.error());
    }
    // The entry itself, a link included, held for looking only.
    auto entry = HoldEntry(*dir, name, "resolve " + path);
    // A link's target only in a directory nobody else can change.
    const auto privateDir = [&dir] {
      const auto held = InfoOf(*dir, "");
      return held && held->ownedByMe && !OthersMayWrite(*held);
    };
    if (!entry || !*entry) {
      if (followed && !(entry && rules.mayCreate && privateDir())) {
        return refused(path, current, rules);
      }
      if (entry) return Place{std::move(*dir), name, current, std::nullopt};
      return std::unexpected(std::move(entry.error()));
    }
    const FileInfo& st = (*entry)->info;
    if (st.kind != FileKind::kLink) {
      if (!followed) return Place{std::move(*dir), name, current, st};
      const bool kindFits = st.kind == FileKind::kRegular ||
                            (!rules.regularOnly && st.kind == FileKind::kOther);
      if (!kindFits || !st.ownedByMe || !privateDir()) {
        return refused(path, current, rules);
      }
      return Place{std::move(*dir), name, current, st};
    }
    if (hops == kMaxLinks) {
      return std::unexpected(ErrnoError("resolve " + path, ELOOP));
    }
    auto next = linkTarget(**entry, current);
    if (!next) return std::unexpected(next.error());
    // Another user's link, even to a file of this user's, was not made on
    // purpose: someone who may write the directory put it there.
    if (!st.ownedByMe) return refused(path, *next, rules);
    current = std::move(*next);
  }
}

}  // namespace chorusdeck
