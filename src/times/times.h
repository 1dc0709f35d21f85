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

// The stamp of every event line for the local date and time `local` (its
// zone fields unused) in the zone `zone` (an abbreviation as the system
// gives it, untrusted) `offset` seconds east of UTC: the date, the clock and
// the zone, "Dec 20 17:00:06 CET" (the month in English, the day without a
// leading zero). The zone is `zone` when it is a name: 1 to 16 letters,
// digits, '+' and '-', at least one a letter. Otherwise, as where the zone
// has only a numeric form ("-03", "+0545"), none, or one that is no name
// (Windows' "W. Europe Standard Time"), it is the offset with its sign and
// four digits, hours and minutes: "-0300".
std::string Stamp(const std::tm& local, std::string_view zone, long offset);

// Stamp(the current local time).
std::string TimeStamp();

// The stamp of the moment `t`, in the local zone: what TimeStamp shows at
// that second.
std::string StampOf(std::time_t t);

// `t` in UTC as RFC 3339 to the second: "2026-12-20T12:31:04Z". The form
// of every time the program writes for other programs to read.
std::string UtcTime(std::chrono::system_clock::time_point t);

// An RFC 3339 time in UTC ("2026-12-20T16:31:04Z", a fraction of seconds
// allowed); nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> ParseUtcTime(
    std::string_view text);

}  // namespace chorusdeck
