/*
 * Copies strerror's text, so a later call cannot overwrite it.
 */
#include "practice/errno_text.h"

#include <cerrno>
#include <cstring>

namespace chorusdeck::practice {

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace chorusdeck::practice
