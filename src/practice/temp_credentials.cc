#include "practice/temp_credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "chat/net.h"
#include "practice/errno_text.h"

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
    return Fail("mkdtemp " + pattern + ": " + ErrnoText());
  }
  dir_ = pattern;
  const std::string path = dir_ + "/oauth.json";
  Socket fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail("open " + path + ": " + ErrnoText());
  path_ = path;
  const std::string content =
      "{\"password\": \"" + std::string(kPassword) + "\"}\n";
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.fd(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("write " + path + ": " + ErrnoText());
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace chorusdeck::practice
