/*
 * Converts in two calls to the same Windows function: the first, given no buffer, returns the
 * length needed, and the second fills a string of exactly that length. Lengths are passed
 * explicitly, so no terminator is counted.
 */
#include "os/windows_text.h"

#include <windows.h>

#include <algorithm>
#include <climits>

namespace chorusdeck {

std::wstring WideText(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(
      CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                          static_cast<int>(utf8.size()), wide.data(), n);
  }
  return wide;
}

std::optional<std::wstring> WidePath(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.size() > INT_MAX) {
    return std::nullopt;
  }
  std::wstring out;
  // The API fails on a length of zero, which below would read as invalid UTF-8; an empty path
  // stays an empty string instead.
  if (text.empty()) return out;
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                      text.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                        out.data(), n);
  return out;
}

std::string Utf8Text(std::wstring_view wide) {
  // The API takes lengths as int; longer text gives an empty string, as a failed conversion does.
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr,
                        nullptr);
  return utf8;
}

}  // namespace chorusdeck
