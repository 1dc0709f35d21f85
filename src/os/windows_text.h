// Text between UTF-8, the program's, and UTF-16, Windows' own: for the os
// module's Windows files only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace chorusdeck {

// `utf8` as UTF-16; bytes that are no UTF-8 become U+FFFD.
std::wstring WideText(std::string_view utf8);

// `path` as UTF-16 for the W calls; none for bytes that are not UTF-8, and
// for a NUL, at which the system would end the path early.
std::optional<std::wstring> WidePath(std::string_view path);

// `wide` as UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8Text(std::wstring_view wide);

}  // namespace chorusdeck
