// Open directories and new files in them, and locks taken with a
// deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "error.h"
#include "os/fd.h"

namespace chorusdeck {

// An open directory, the base of the *at system calls: a name in it stays
// the same entry however the path to the directory changes meanwhile.
// `path` is for messages.
struct Directory {
  Fd fd;
  std::string path;
};

// Opens the directory at `path` (links on the way followed). Fails with
// ErrnoError(context), ENOTDIR for a path that names no directory.
[[nodiscard]] Result<Directory> OpenDirectory(std::string path,
                                              std::string_view context);

// A file CreateUniqueFile made, open for writing, and its name in the
// directory.
struct UniqueFile {
  Fd fd;
  std::string name;
};

// Creates a new file named `prefix` and 12 random letters and digits in
// `dir`, with `mode` less the umask. It never opens a file that exists nor
// follows a link (O_EXCL, O_NOFOLLOW), and tries other names while the one
// drawn is taken. Fails with ErrnoError(context).
[[nodiscard]] Result<UniqueFile> CreateUniqueFile(const Directory& dir,
                                                  std::string_view prefix,
                                                  mode_t mode,
                                                  std::string_view context);

// Takes the exclusive flock on `fd`, trying again every few milliseconds
// while another open file description holds it, for at most `wait`. True
// once taken; false when it was still held at the end. Fails with
// ErrnoError(context) when flock fails otherwise.
[[nodiscard]] Result<bool> LockWithin(int fd, std::chrono::nanoseconds wait,
                                      std::string_view context);

}  // namespace chorusdeck
