/*
 * Draws random passwords, writes them into small JSON files in a fresh directory, and removes them
 * again on destruction. Create records each path in a member as it goes, and the destructor acts
 * on the members that are set, so a Create that stops half way is cleaned up too.
 * CreateBroadcaster builds its path from the dir_ that Create sets, so it has to come second.
 */
#include "practice/temp_credentials.h"

#include <openssl/rand.h>

#include <string_view>

#include "auth/store.h"
#include "dock/token.h"
#include "os/fd.h"
#include "os/files.h"
#include "overlay/overlay_key.h"

namespace chorusdeck::practice {
namespace {

// What the drawn password starts with, in the form of a chat token.
constexpr std::string_view kPasswordStart = "oauth:practice-";
constexpr size_t kSecretBytes = 16;

// kPasswordStart and kSecretBytes random bytes in hex.
Result<std::string> drawPassword() {
  unsigned char bytes[kSecretBytes];
  // RAND_bytes returns 1 only on success; after any other result the buffer must not become a
  // password.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Fail("random: the system gave no random bytes for the password");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string password(kPasswordStart);
  for (const unsigned char byte : bytes) {
    // High half first: the byte 0xa7 adds 'a', then '7', so 16 bytes give 32 digits.
    password += kDigits[byte >> 4];
    password += kDigits[byte & 0xf];
  }
  return password;
}

// Writes a new file `path` of mode 0600 holding `password` and, when not
// empty, `clientId`.
Status writeCredentials(const std::string& path, const std::string& password,
                        std::string_view clientId) {
  OpenOptions options;
  options.access = OpenOptions::kWrite;
  options.create = true;
  options.exclusive = true;
  options.permissions = 0600;
  auto fd = OpenFile(path, options, "open " + path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Nothing is escaped here. That holds while the password has only letters, digits, ':' and '-',
  // and clientId keeps to the characters the header allows.
  std::string content = "{\"password\": \"" + password + "\"";
  if (!clientId.empty()) {
    content += ", \"client_id\": \"" + std::string(clientId) + "\"";
  }
  content += "}\n";
  return WriteFully(fd->get(), content, "write " + path);
}

}  // namespace

TempCredentials::~TempCredentials() {
  // Files go before the folders that hold them, since only an empty directory can be removed.
  // Results are dropped because a destructor has no caller to report to.
  if (!state_.empty()) {
    const std::string own = JoinPath(state_, kProgramFolder);
    (void)RemoveFile(OverlayKeyPath(state_), "");
    (void)RemoveFile(KeyFilePath(state_, kDockTokenFile), "");
    (void)RemoveEmptyDirectory(own, "");
    (void)RemoveEmptyDirectory(state_, "");
  }
  if (!broadcasterPath_.empty()) {
    // The bot saves the reward's id into it under a lock beside it.
    (void)RemoveFile(broadcasterPath_ + ".lock", "");
    (void)RemoveFile(broadcasterPath_, "");
  }
  if (!path_.empty()) (void)RemoveFile(path_, "");
  if (!dir_.empty()) (void)RemoveEmptyDirectory(dir_, "");
}

Status TempCredentials::Create(const std::string& parent,
                               std::string_view clientId) {
  auto password = drawPassword();
  if (!password) return std::unexpected(std::move(password.error()));
  password_ = std::move(*password);
  // A directory of mode 0700.
  auto dir = MakeUniqueDirectory(parent, "chorusdeck-practice-", "mkdtemp");
  if (!dir) return std::unexpected(std::move(dir.error()));
  dir_ = std::move(*dir);
  const std::string path = JoinPath(dir_, "oauth.json");
  // Set before the write, so that a file left incomplete by a failed write is still removed.
  path_ = path;
  if (auto ok = writeCredentials(path, password_, clientId); !ok) return ok;
  const std::string state = JoinPath(dir_, "state");
  const auto made = MakeDirectory(state, 0700, "mkdir " + state);
  if (!made) return std::unexpected(made.error());
  if (!*made) return Fail("mkdir " + state + ": it exists already");
  // Set only once this call has made the folder, so the destructor leaves alone one that was
  // already there.
  state_ = state;
  return {};
}

Status TempCredentials::CreateBroadcaster(std::string_view clientId) {
  auto password = drawPassword();
  if (!password) return std::unexpected(std::move(password.error()));
  broadcasterPassword_ = std::move(*password);
  broadcasterPath_ = JoinPath(dir_, "broadcaster.json");
  return writeCredentials(broadcasterPath_, broadcasterPassword_, clientId);
}

}  // namespace chorusdeck::practice
