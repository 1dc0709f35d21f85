// The system's reason for a failed call, as the practice chat reports it.
#pragma once

#include <string>

namespace chorusdeck::practice {

// strerror(errno): the text of the last failed system call. Read it before
// any other call can change errno. Never fails.
std::string ErrnoText();

}  // namespace chorusdeck::practice
