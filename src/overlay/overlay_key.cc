/*
 * Keeps a secret key in a private file of the user's state folder and makes, checks and compares
 * such keys. Loading opens the folder, tries to read the file, and falls through to writing a new
 * key when the file is missing or fails a check; renewing goes straight to the writing. Both
 * report the key, its path and, for a replaced file, the reason. A KeyFile says which file is
 * meant, so the overlay's functions are thin calls of the general ones.
 */
#include "overlay/overlay_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "auth/store.h"
#include "os/fd.h"
#include "os/files.h"

namespace chorusdeck {
namespace {

// A key and its line end, with room to notice a longer file.
constexpr size_t kMaxKeyFileBytes = 64;

// Both loading and renewing come through here first, so a missing state folder or one that cannot
// be opened ends them before any key is made.
Result<Directory> keyFolder(std::string_view stateFolder, const KeyFile& file) {
  if (stateFolder.empty()) {
    return Fail(std::string(file.what) +
                (kWindows ? ": no state folder (LOCALAPPDATA is not set)"
                          : ": no state folder (HOME is not set)"));
  }
  return OpenPrivateFolder(JoinPath(stateFolder, kProgramFolder),
                           std::string(file.what));
}

Result<KeptOverlayKey> writeNew(const Directory& dir, const KeyFile& file,
                                std::string path, std::string replaced) {
  auto key = NewOverlayKey();
  if (!key) return std::unexpected(key.error());
  // The key is returned only after the file holds it; on a failed write the caller gets the error
  // and never a key that would be gone at the next start.
  if (auto ok = ReplacePrivateFile(dir, std::string(file.name), *key + "\n",
                                   file.tempPrefix, file.what, path);
      !ok) {
    return std::unexpected(ok.error());
  }
  return KeptOverlayKey{std::move(*key), std::move(path), std::move(replaced)};
}

// The key in the file `dir` holds; none, with `why` there is none usable
// (left empty for a missing file).
std::string readKey(const Directory& dir, const KeyFile& file,
                    std::string& why) {
  OpenOptions options;
  // With links not followed, a link at the name fails to open with Cause::kLink, which gets its
  // own reason below.
  options.followLinks = false;
  options.wait = false;  // a FIFO put at the name must not hold up the start
  auto fd = OpenIn(dir, std::string(file.name), options, "");
  if (!fd) {
    if (fd.error().cause == Cause::kLink) {
      why = "it is a symbolic link";
    } else if (fd.error().cause != Cause::kMissing) {
      why = "it cannot be read";
    }
    return "";
  }
  // Asked of the open descriptor and not of the name, so the file that is checked is the very one
  // read below, even if the name is given to another file meanwhile.
  const auto info = InfoOf(fd->get(), "");
  if (!info || info->kind != FileKind::kRegular || !info->ownedByMe) {
    why = "it is not a regular file of this user";
    return "";
  }
  // A key that the group or others have any permission on is treated as known to them, so it is
  // given up and not merely made private again.
  if ((info->permissions & kGroupOrOthersAny) != 0) {
    why = "others could read it";
    return "";
  }
  char buf[kMaxKeyFileBytes];
  // A file longer than the buffer yields 64 bytes, which cannot be a key of 32 digits, so its
  // start is not mistaken for one.
  const auto n = ReadSome(fd->get(), buf, sizeof buf, "");
  std::string_view text(buf, n ? *n : 0);
  // One line end is taken off, either LF or CR LF, so a file saved by an editor still works; a
  // second empty line leaves 33 characters and fails the check.
  if (text.ends_with("\n")) text.remove_suffix(1);
  if (text.ends_with("\r")) text.remove_suffix(1);
  if (!n || !IsOverlayKey(text)) {
    why = "it holds no key";
    return "";
  }
  return std::string(text);
}

}  // namespace

// KeyFile holds only views, so its texts must outlive it, as these literals do.
const KeyFile kOverlayKeyFile = {"overlay-key", ".overlay-key.", "Overlay key"};

Result<std::string> NewOverlayKey() {
  // Two digits come from each byte, so 32 digits need 16 bytes; the byte 0x3f becomes "3f", high
  // half first.
  unsigned char bytes[kOverlayKeyDigits / 2];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Fail("Overlay key: no random bytes");
  }
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string key;
  for (const unsigned char b : bytes) {
    key += kDigits[b >> 4];
    key += kDigits[b & 0xf];
  }
  return key;
}

bool IsOverlayKey(std::string_view text) {
  return text.size() == kOverlayKeyDigits &&
         std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The sizes are compared first because CRYPTO_memcmp reads key.size() bytes from both texts.
bool SameOverlayKey(std::string_view given, std::string_view key) {
  // The length is no secret: every key has the same.
  return given.size() == key.size() &&
         CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

// Names the same folder that keyFolder opens, so the path shown to the user is where the file
// really is; a change to one has to be made in the other.
std::string KeyFilePath(std::string_view stateFolder, const KeyFile& file) {
  if (stateFolder.empty()) return "";
  return JoinPath(JoinPath(stateFolder, kProgramFolder), file.name);
}

Result<KeptOverlayKey> LoadKeyFile(std::string_view stateFolder,
                                   const KeyFile& file) {
  auto dir = keyFolder(stateFolder, file);
  if (!dir) return std::unexpected(dir.error());
  std::string path = KeyFilePath(stateFolder, file);
  std::string why;
  std::string key = readKey(*dir, file, why);
  if (!key.empty()) return KeptOverlayKey{std::move(key), path, ""};
  // `why` is still empty when the file was merely missing, which is how the caller tells a first
  // key from a replaced one.
  return writeNew(*dir, file, std::move(path), std::move(why));
}

Result<KeptOverlayKey> RenewKeyFile(std::string_view stateFolder,
                                    const KeyFile& file) {
  auto dir = keyFolder(stateFolder, file);
  if (!dir) return std::unexpected(dir.error());
  return writeNew(*dir, file, KeyFilePath(stateFolder, file), "");
}

std::string OverlayKeyPath(std::string_view stateFolder) {
  return KeyFilePath(stateFolder, kOverlayKeyFile);
}

Result<KeptOverlayKey> LoadOverlayKey(std::string_view stateFolder) {
  return LoadKeyFile(stateFolder, kOverlayKeyFile);
}

Result<KeptOverlayKey> RenewOverlayKey(std::string_view stateFolder) {
  return RenewKeyFile(stateFolder, kOverlayKeyFile);
}

}  // namespace chorusdeck
