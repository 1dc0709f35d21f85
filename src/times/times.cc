#include "times/times.h"

#include <charconv>
#include <cstddef>

#include "os/terminal.h"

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

// The numbers are written here, not by strftime: the Windows C library
// knows no "%-d" and writes its zone's name for "%z".

void appendNumber(std::string& out, long long value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// `value` (0 or more) with at least two digits.
void appendTwoDigits(std::string& out, long value) {
  if (value < 10) out += '0';
  appendNumber(out, value);
}

void appendClock(std::string& out, const std::tm& t) {
  appendTwoDigits(out, t.tm_hour);
  out += ':';
  appendTwoDigits(out, t.tm_min);
  out += ':';
  appendTwoDigits(out, t.tm_sec);
}

}  // namespace

std::string Stamp(const std::tm& local, std::string_view zone, long offset) {
  // The C locale's month names, as strftime's %b writes them there.
  static constexpr std::string_view kMonths[12] = {"Jan", "Feb", "Mar", "Apr",
                                                   "May", "Jun", "Jul", "Aug",
                                                   "Sep", "Oct", "Nov", "Dec"};
  std::string stamp;
  stamp.reserve(32);
  stamp += local.tm_mon >= 0 && local.tm_mon < 12 ? kMonths[local.tm_mon]
                                                  : std::string_view("?");
  stamp += ' ';
  appendNumber(stamp, local.tm_mday);
  stamp += ' ';
  appendClock(stamp, local);
  stamp += ' ';
  if (isZoneName(zone)) {
    stamp += zone;
  } else {
    // As %z: the sign, then hours and minutes, the seconds dropped.
    stamp += offset < 0 ? '-' : '+';
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    appendTwoDigits(stamp, minutes / 60);
    appendTwoDigits(stamp, minutes % 60);
  }
  return stamp;
}

std::string StampOf(std::time_t t) {
  const LocalTime local = LocalTimeOf(t);
  return Stamp(local.clock, local.zone, local.offset);
}

std::string TimeStamp() { return StampOf(CurrentSecond()); }

std::string UtcTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(t);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss clock(seconds - day);
  std::string out;
  out.reserve(24);
  // The year as strftime's %Y: its digits, no padding.
  appendNumber(out, static_cast<int>(date.year()));
  out += '-';
  appendTwoDigits(out, static_cast<long>(static_cast<unsigned>(date.month())));
  out += '-';
  appendTwoDigits(out, static_cast<long>(static_cast<unsigned>(date.day())));
  out += 'T';
  appendTwoDigits(out, clock.hours().count());
  out += ':';
  appendTwoDigits(out, clock.minutes().count());
  out += ':';
  appendTwoDigits(out, static_cast<long>(clock.seconds().count()));
  out += 'Z';
  return out;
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
  int year = number(0, 4);
  int month = number(5, 2);
  const int day = number(8, 2);
  const int hour = number(11, 2);
  const int minute = number(14, 2);
  const int second = number(17, 2);
  if (month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  // As timegm has it: month 00 is the December before, a day past the
  // month's end runs on into the next month (which sys_days does for a
  // valid year and month), a second 60 into the next minute.
  if (month == 0) {
    --year;
    month = 12;
  }
  using namespace std::chrono;
  const sys_days date = year_month_day(
      std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
      std::chrono::day(static_cast<unsigned>(day)));
  return system_clock::time_point(date + hours(hour) + minutes(minute) +
                                  seconds(second));
}

}  // namespace chorusdeck
