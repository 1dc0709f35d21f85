// Test support: sends the console to a temporary file for the scope of one
// object, and reads back what was printed.
#pragma once

#include <string>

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
  int fd_ = -1;
  int previous_ = -1;
};

// `text` with the colour sequences removed, for tests about the words.
std::string WithoutColour(const std::string& text);

}  // namespace chorusdeck::testing
