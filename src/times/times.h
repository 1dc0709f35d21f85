// The program's time formats: the console's stamp, and the UTC times it
// writes into files and reads back (the history, the overlay's cards, the
// credentials' expiry).
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace chorusdeck {

// strftime layout of every stamp: "Mar 5 09:07:00 PST" in local time. The
// letters PST are literal; no zone conversion takes place.
inline constexpr std::string_view stampLayout = "%b %-d %H:%M:%S PST";

// Formats the broken-down time `local` with a strftime layout; a result
// longer than 127 bytes comes out empty.
std::string FormatStamp(std::string_view layout, const std::tm& local);

// The current local time formatted with `layout`.
std::string TimeStamp(std::string_view layout);

// `t` in UTC as RFC 3339 to the second: "2026-12-20T12:31:04Z". The form
// of every time the program writes for other programs to read.
std::string UtcTime(std::chrono::system_clock::time_point t);

// An RFC 3339 time in UTC ("2026-12-20T16:31:04Z", a fraction of seconds
// allowed); nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> ParseUtcTime(
    std::string_view text);

}  // namespace chorusdeck
