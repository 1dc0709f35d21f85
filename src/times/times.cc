#include "times/times.h"

#include <cstddef>
#include <cstring>

namespace chorusdeck {
namespace {

// tzdata's abbreviations are at most 6 bytes; a longer one comes from a
// hand-written TZ and would only widen every line.
constexpr size_t kMaxZoneNameBytes = 16;

// True for an abbreviation worth showing: a name, not a numeric form such as
// "-03" or "+0530" (those are shown as the full offset instead), and nothing
// a terminal could take for a control (TZ may name any file).
bool isZoneName(std::string_view zone) {
  if (zone.empty() || zone.size() > kMaxZoneNameBytes) return false;
  bool letter = false;
  for (const char c : zone) {
    const bool isLetter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!isLetter && !(c >= '0' && c <= '9') && c != '+' && c != '-') {
      return false;
    }
    letter = letter || isLetter;
  }
  return letter;
}

}  // namespace

std::string FormatStamp(std::string_view layout, const std::tm& local) {
  const std::string fmt(layout);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &local);
  return std::string(buf, n);
}

std::string Stamp(const std::tm& local) {
  std::string stamp = FormatStamp("%b %-d %H:%M:%S ", local);
  const std::string_view zone =
      local.tm_zone
          ? std::string_view(local.tm_zone,
                             ::strnlen(local.tm_zone, kMaxZoneNameBytes + 1))
          : std::string_view();
  if (isZoneName(zone)) {
    stamp += zone;
  } else {
    stamp += FormatStamp("%z", local);
  }
  return stamp;
}

std::string TimeStamp() {
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return Stamp(local);
}

std::string UtcTime(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return FormatStamp("%Y-%m-%dT%H:%M:%SZ", utc);
}

std::optional<std::chrono::system_clock::time_point> ParseUtcTime(
    std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z, digits checked one by one.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size() + 1) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9')
                         : (c != kShape[i] && !(i == 10 && c == 't'))) {
      return std::nullopt;
    }
  }
  std::string_view rest = text.substr(kShape.size());
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    const size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(digits);
  }
  if (rest != "Z" && rest != "z" && rest != "+00:00") return std::nullopt;
  const auto number = [&](size_t at, size_t n) {
    int value = 0;
    for (size_t i = at; i < at + n; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm utc{};
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(5, 2) - 1;
  utc.tm_mday = number(8, 2);
  utc.tm_hour = number(11, 2);
  utc.tm_min = number(14, 2);
  utc.tm_sec = number(17, 2);
  if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 ||
      utc.tm_hour > 23 || utc.tm_min > 59 || utc.tm_sec > 60) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(::timegm(&utc));
}

}  // namespace chorusdeck
