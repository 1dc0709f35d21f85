// Test support: sends the console to a temporary file for the scope of one
// object, and reads back what was printed.
#pragma once

#include <string>
#include <string_view>

#include "os/fd.h"

namespace chorusdeck::testing {

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything printed since construction.
  std::string Text() const;

 private:
  std::string path_;  // a new file in the temporary folder, removed after
  Fd file_;
  int previous_ = -1;
};

// How many times `needle` occurs in `text`.
int Count(std::string_view text, std::string_view needle);

// `text` with the colour sequences removed, for tests about the words.
std::string WithoutColour(const std::string& text);

}  // namespace chorusdeck::testing
