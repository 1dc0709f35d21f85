// The portable part of fd.h, the same on every system.
#include "os/fd.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace chorusdeck {

Error ErrnoError(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  message += std::strerror(err);
  return Error{std::move(message)};
}

Error ErrnoError(std::string_view context) {
  return ErrnoError(context, errno);
}

}  // namespace chorusdeck
