// ASCII letter case: how the program compares and folds names that the
// service and the files treat as ASCII (logins, commands, JSON member
// names, HTTP header names). Other bytes, UTF-8 ones included, stay as
// they are.
#pragma once

#include <string>
#include <string_view>

namespace chorusdeck {

// `c` with 'A' to 'Z' made 'a' to 'z'; any other byte unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII capitals made small.
constexpr std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// True when `a` and `b` are the same bytes but for ASCII letter case.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace chorusdeck
