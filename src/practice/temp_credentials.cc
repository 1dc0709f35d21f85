#include "practice/temp_credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "os/os.h"

namespace chorusdeck::practice {
namespace {

// The token the stand-in chat takes; the bot sends it as its password.
constexpr std::string_view kPassword = "oauth:practice";

}  // namespace

std::string TempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

TempCredentials::~TempCredentials() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

Status TempCredentials::Create(const std::string& parent) {
  std::string pattern = parent + "/chorusdeck-practice-XXXXXX";
  // mkdtemp makes the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(ErrnoError("mkdtemp " + pattern));
  }
  dir_ = pattern;
  const std::string path = dir_ + "/oauth.json";
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(ErrnoError("open " + path));
  path_ = path;
  const std::string content =
      "{\"password\": \"" + std::string(kPassword) + "\"}\n";
  return WriteFully(fd.get(), content, "write " + path);
}

}  // namespace chorusdeck::practice
