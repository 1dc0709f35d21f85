/*
 * Writes a credentials file with a fixed practice password into a fresh private directory, and
 * removes both when the object goes away.
 */
#include "practice/temp_credentials.h"

#include <string_view>

#include "os/fd.h"
#include "os/files.h"

namespace chorusdeck::practice {
namespace {

// The token the stand-in chat takes; the bot sends it as its password.
constexpr std::string_view kPassword = "oauth:practice";

}  // namespace

// The file goes first, because only an empty directory can be removed. Failures are ignored, as a
// destructor has nobody to report them to.
TempCredentials::~TempCredentials() {
  if (!path_.empty()) (void)RemoveFile(path_, "");
  if (!dir_.empty()) (void)RemoveEmptyDirectory(dir_, "");
}

Status TempCredentials::Create(const std::string& parent) {
  // A directory of mode 0700.
  auto dir = MakeUniqueDirectory(parent, "chorusdeck-practice-", "mkdtemp");
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Stored before the file is opened, so a failed open still leaves the directory to the
  // destructor.
  dir_ = std::move(*dir);
  const std::string path = JoinPath(dir_, "oauth.json");
  OpenOptions options;
  options.access = OpenOptions::kWrite;
  options.create = true;
  options.exclusive = true;
  options.permissions = 0600;
  auto fd = OpenFile(path, options, "open " + path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  path_ = path;
  const std::string content =
      "{\"password\": \"" + std::string(kPassword) + "\"}\n";
  return WriteFully(fd->get(), content, "write " + path);
}

}  // namespace chorusdeck::practice
