// The overlay's key: 128 random bits that the page's URL carries and the
// cards' paths require, so that only who was given the URL can watch or
// hold the stream. Kept in the user's state folder, the same for every start
// until it is renewed.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace chorusdeck {

// The key's text: 32 lowercase hexadecimal digits.
inline constexpr size_t kOverlayKeyDigits = 32;

// A new key from the system's random source (RAND_bytes). Fails with
// "Overlay key: no random bytes".
[[nodiscard]] Result<std::string> NewOverlayKey();

// True for what NewOverlayKey makes.
bool IsOverlayKey(std::string_view text);

// True when `given` is `key`, in a time that does not depend on where they
// differ.
bool SameOverlayKey(std::string_view given, std::string_view key);

// Where the key is kept for `stateFolder` (StateDirectory()):
// STATE/chorusdeck/overlay-key (STATE\Chorusdeck\overlay-key on Windows);
// empty when `stateFolder` is.
std::string OverlayKeyPath(std::string_view stateFolder);

// The kept key and what became of the file.
struct KeptOverlayKey {
  std::string key;
  std::string path;
  // Why the file held no usable key when it was replaced by a new one
  // ("it is a symbolic link"); empty when it was read, or made where none
  // was.
  std::string replaced;
};

// The key kept in OverlayKeyPath(stateFolder): read when the file is a
// regular file of this user's, private (no bit for group or others) and
// holds a key; else a new key is written there (the folder made with mode
// 0700 where missing), the file made anew with mode 0600 and renamed over
// what was at the name, never written through a link. Fails with "Overlay
// key: " and the reason, "no state folder (HOME is not set)" among them.
[[nodiscard]] Result<KeptOverlayKey> LoadOverlayKey(
    std::string_view stateFolder);

// Writes a new key to OverlayKeyPath(stateFolder) as LoadOverlayKey does,
// whatever was there, and returns it. Fails as LoadOverlayKey.
[[nodiscard]] Result<KeptOverlayKey> RenewOverlayKey(
    std::string_view stateFolder);

// A file in the state folder that keeps such a key: the overlay's, the
// dock's token (dock/token.h).
struct KeyFile {
  std::string_view name;        // "overlay-key"
  std::string_view tempPrefix;  // ".overlay-key.", while it is written
  std::string_view what;        // "Overlay key", first in its errors
};

// The overlay's: "overlay-key".
extern const KeyFile kOverlayKeyFile;

// LoadOverlayKey and RenewOverlayKey for the key file `file`.
[[nodiscard]] Result<KeptOverlayKey> LoadKeyFile(std::string_view stateFolder,
                                                 const KeyFile& file);
[[nodiscard]] Result<KeptOverlayKey> RenewKeyFile(std::string_view stateFolder,
                                                  const KeyFile& file);
// STATE/chorusdeck/NAME; empty when `stateFolder` is.
std::string KeyFilePath(std::string_view stateFolder, const KeyFile& file);

}  // namespace chorusdeck
