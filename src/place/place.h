// Where a file the program writes at a path the user names really is: the
// path itself, or the target of a link the user made on purpose, looked at
// through the directory that holds it so that what is checked is what is
// then opened. The credentials store and the card history share it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "os/files.h"

namespace chorusdeck {

// The directory that holds the file, open, the file's name there and what
// it is, if it exists.
struct Place {
  Directory dir;
  std::string name;
  std::string path;  // for messages: the path given, or a link's target
  std::optional<FileInfo> file;
};

// True when the group or others may write the file or directory.
[[nodiscard]] bool OthersMayWrite(const FileInfo& info);

// What PlaceOf lets a link lead to, and what it says when it does not.
struct LinkRules {
  // The end of the refusal, after "PATH is a link to TARGET, ".
  std::string_view refusal;
  // False: the final target may be a FIFO or a device as well.
  bool regularOnly = true;
  // True: the final target may be missing too, to be made there.
  bool mayCreate = false;
};

// Where a write of `path` goes. A link is followed only when it and every
// link after it belong to the user (the effective uid) and the final
// target lies in a directory the user owns and nobody else may write, and
// is a file of the user's there (a regular one unless rules.regularOnly is
// false), or is missing when rules.mayCreate allows it: another user who may
// write a directory on the way could have put the link there. Every step holds
// the entry without following a link. Fails with "PATH is a link to TARGET, "
// and rules.refusal, "the path is empty or holds a NUL byte", "PATH is not a
// regular file" (a name that is "", "." or ".."), or the system's words
// after "create a file in DIR" or "resolve PATH".
[[nodiscard]] Result<Place> PlaceOf(const std::string& path,
                                    const LinkRules& rules);

}  // namespace chorusdeck
