/*
 * Points the console at a new temporary file and puts the earlier descriptor back on destruction.
 * Text opens the file again by its path, so reading never moves the offset the console writes at.
 * A capture that cannot be set up or opened aborts the test binary.
 */
#include "support/console_capture.h"

#include <cstdio>
#include <cstdlib>

#include "console/console.h"
#include "os/files.h"

namespace chorusdeck::testing {
namespace {

[[noreturn]] void giveUp(const Error& error) {
  std::fprintf(stderr, "console capture: %s\n", error.message.c_str());
  std::abort();
}

}  // namespace

ConsoleCapture::ConsoleCapture() {
  auto dir = OpenDirectory(TemporaryDirectory(), "console capture");
  if (!dir) giveUp(dir.error());
  auto file =
      CreateUniqueFile(*dir, "chorusdeck-console-", 0600, "console capture");
  if (!file) giveUp(file.error());
  path_ = JoinPath(dir->path, file->name);
  file_ = std::move(file->fd);
  previous_ = RedirectConsole(file_.get());
}

ConsoleCapture::~ConsoleCapture() {
  // The console goes back first, so nothing prints to a closed descriptor.
  RedirectConsole(previous_);
  (void)file_.Close();
  (void)RemoveFile(path_, "console capture");
}

std::string ConsoleCapture::Text() const {
  auto in = OpenFile(path_, {}, "console capture");
  if (!in) giveUp(in.error());
  std::string out;
  char buf[65536];
  for (;;) {
    const auto n = ReadSome(in->get(), buf, sizeof buf, "console capture");
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

int Count(std::string_view text, std::string_view needle) {
  int n = 0;
  // Matches do not overlap: "aa" occurs once in "aaa". The needle must not be empty, as the search
  // moves on by its length.
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::string WithoutColour(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // In "\x1b[31mhi" the 'm' is at 4, and the loop goes on at the 'h'. A sequence without an
      // 'm' stays as it is.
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
