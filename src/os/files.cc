// The portable part of files.h: the syntax of paths, written once for both
// systems' rules (Windows also takes '\\' and drives, "C:"), which
// kPosixFileSystem tells apart. Plain bytes rather than std::filesystem:
// its paths convert to the system's wide text on Windows, which throws for
// bytes that are not UTF-8.
#include "os/files.h"

#include <string>

namespace chorusdeck {
namespace {

constexpr std::string_view kSeparators = kPosixFileSystem ? "/" : "/\\";

bool hasDrive(std::string_view path) {
  return !kPosixFileSystem && path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') ||
          (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += kPathSeparator;
  path += name;
  return path;
}

std::size_t LastSeparator(std::string_view path) {
  return path.find_last_of(kSeparators);
}

std::string DirectoryOf(std::string_view path) {
  const size_t slash = LastSeparator(path);
  if (slash == std::string_view::npos) {
    return hasDrive(path) ? std::string(path.substr(0, 2)) : ".";
  }
  if (slash == 0) return std::string(path.substr(0, 1));
  if (slash == 2 && hasDrive(path)) return std::string(path.substr(0, 3));
  return std::string(path.substr(0, slash));
}

std::string NameOf(std::string_view path) {
  const size_t slash = LastSeparator(path);
  if (slash != std::string_view::npos) {
    return std::string(path.substr(slash + 1));
  }
  return std::string(hasDrive(path) ? path.substr(2) : path);
}

bool IsAbsolutePath(std::string_view path) {
  return LastSeparator(path.substr(0, 1)) == 0 || hasDrive(path);
}

Result<FileInfo> InfoOf(const Directory& dir, std::string_view context) {
  return InfoOf(dir.fd.get(), context);
}

}  // namespace chorusdeck
