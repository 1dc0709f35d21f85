#include "support/console_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include "console/console.h"

namespace chorusdeck::testing {

ConsoleCapture::ConsoleCapture()
    : fd_(::memfd_create("console", MFD_CLOEXEC)),
      previous_(RedirectConsole(fd_)) {}

ConsoleCapture::~ConsoleCapture() {
  RedirectConsole(previous_);
  ::close(fd_);
}

std::string ConsoleCapture::Text() const {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

std::string WithoutColour(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const size_t m = text.find('m', i);
      if (m != std::string::npos) {
        i = m;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace chorusdeck::testing
