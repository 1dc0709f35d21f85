#include "times/times.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "os/os.h"
#include "os/terminal.h"
#include "support/scoped_variable.h"

namespace chorusdeck {
namespace {

std::tm makeTm(int year, int mon, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

// What `stamp` returns with TZ set to `zone`; TZ and the C library's idea
// of the zone are restored after.
std::string inZone(const char* zone,
                   const std::function<std::string()>& stamp) {
  std::string out;
  {
    const testing::ScopedVariable tz("TZ", zone);
    tzset();
    out = stamp();
  }
  tzset();
  return out;
}

std::string stampIn(const char* zone, long long epoch) {
  return inZone(zone,
                [epoch] { return StampOf(static_cast<std::time_t>(epoch)); });
}

// Zones from tzdata, named in TZ: the Windows C library knows neither, and
// the system's zone there is the one the machine is set to.
TEST(TimeStamp, NamesTheLocalZoneOrItsOffset) {
  if (kWindows) GTEST_SKIP() << "TZ names no zone on Windows";
  struct Case {
    const char* zone;
    long long epoch;
    std::string_view stamp;
  };
  const Case cases[] = {
      {"Europe/Berlin", 1797784264, "Dec 20 17:31:04 CET"},
      {"Europe/Berlin", 1782000000, "Jun 21 02:00:00 CEST"},
      {"America/Los_Angeles", 1797784264, "Dec 20 08:31:04 PST"},
      {"America/Los_Angeles", 1782000000, "Jun 20 17:00:00 PDT"},
      // The switch to summer time, one second apart.
      {"America/Los_Angeles", 1772963999, "Mar 8 01:59:59 PST"},
      {"America/Los_Angeles", 1772964000, "Mar 8 03:00:00 PDT"},
      {"UTC", 0, "Jan 1 00:00:00 UTC"},
      {"XYZ-3", 1797784264, "Dec 20 19:31:04 XYZ"},  // a POSIX rule
      // Zones whose abbreviation is only a number: the offset in full.
      {"America/Sao_Paulo", 1797784264, "Dec 20 13:31:04 -0300"},
      {"Asia/Kathmandu", 1797784264, "Dec 20 22:16:04 +0545"},
      {"<+0530>-5:30", 1797784264, "Dec 20 22:01:04 +0530"},
      {"<+00>0", 1797784264, "Dec 20 16:31:04 +0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(stampIn(c.zone, c.epoch), c.stamp);
  }
}

TEST(TimeStamp, ShowsTheDayWithoutLeadingZeroAndOnlyAZoneThatIsAName) {
  struct Case {
    std::tm local;
    const char* zone;
    long offset;
    std::string_view stamp;
  };
  const Case cases[] = {
      {makeTm(2026, 3, 5, 9, 7, 0), "PST", -28800, "Mar 5 09:07:00 PST"},
      {makeTm(2026, 12, 31, 23, 59, 59), "CET", 3600, "Dec 31 23:59:59 CET"},
      {makeTm(2027, 1, 1, 0, 0, 5), "UTC+3", 10800, "Jan 1 00:00:05 UTC+3"},
      {makeTm(2026, 10, 10, 12, 30, 45), "IST", 19800, "Oct 10 12:30:45 IST"},
      {makeTm(2026, 3, 5, 9, 7, 0), "", 19800, "Mar 5 09:07:00 +0530"},
      {makeTm(2026, 3, 5, 9, 7, 0), "-03", -10800, "Mar 5 09:07:00 -0300"},
      {makeTm(2026, 3, 5, 9, 7, 0), "+1345", 49500, "Mar 5 09:07:00 +1345"},
      // The seconds of an offset are dropped, as %z drops them.
      {makeTm(2026, 3, 5, 9, 7, 0), "", -9059, "Mar 5 09:07:00 -0230"},
      {makeTm(1900, 1, 1, 0, 0, 0), "", 0, "Jan 1 00:00:00 +0000"},
      // Windows' names for its zones are no abbreviations.
      {makeTm(2026, 6, 21, 2, 0, 0), "W. Europe Daylight Time", 7200,
       "Jun 21 02:00:00 +0200"},
      {makeTm(2026, 6, 21, 2, 0, 0), "Mitteleurop\xc3\xa4ische Sommerzeit",
       7200, "Jun 21 02:00:00 +0200"},
      // Never anything a terminal could obey, nor an endless name.
      {makeTm(2026, 3, 5, 9, 7, 0), "A\x1b[2J", 3600, "Mar 5 09:07:00 +0100"},
      {makeTm(2026, 3, 5, 9, 7, 0), "C E T", 3600, "Mar 5 09:07:00 +0100"},
      {makeTm(2026, 3, 5, 9, 7, 0), "ABCDEFGHIJKLMNOP", 0,
       "Mar 5 09:07:00 ABCDEFGHIJKLMNOP"},
      {makeTm(2026, 3, 5, 9, 7, 0), "ABCDEFGHIJKLMNOPQ", 0,
       "Mar 5 09:07:00 +0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(Stamp(c.local, c.zone, c.offset), c.stamp);
  }
}

// TZ set within the process: a zone of its own for the C library, which
// the Windows one does not take from TZ (see LocalTimeOf).
TEST(TimeStamp, ShowsTheLocalClockAndZone) {
  if (kWindows) GTEST_SKIP() << "TZ names no zone on Windows";
  const auto utcHour = [] {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    return static_cast<int>(hh_mm_ss(now - floor<days>(now)).hours().count());
  };
  const int before = utcHour();
  const std::string stamp =
      inZone("XYZ-3", TimeStamp);  // three hours east of UTC
  const int after = utcHour();

  ASSERT_TRUE(stamp.ends_with(" XYZ")) << stamp;
  const int hour = std::stoi(stamp.substr(stamp.find(':') - 2, 2));
  // The hour may turn between the readings: the stamp's is one of the two.
  EXPECT_TRUE(hour == (before + 3) % 24 || hour == (after + 3) % 24) << stamp;
}

// Whatever the zone, the stamp is the local time the system gives.
TEST(TimeStamp, IsTheStampOfTheLocalTime) {
  for (const std::time_t t : {std::time_t{0}, std::time_t{1797784264}}) {
    SCOPED_TRACE(t);
    const LocalTime local = LocalTimeOf(t);
    EXPECT_EQ(StampOf(t), Stamp(local.clock, local.zone, local.offset));
  }
}

TEST(UtcTime, WritesRfc3339ToTheSecondThatParseUtcTimeReadsBack) {
  using std::chrono::system_clock;
  struct Case {
    long long epoch;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1797784264, "2026-12-20T16:31:04Z"},
      {1835481599, "2028-02-29T23:59:59Z"},  // a leap day
      {-1, "1969-12-31T23:59:59Z"},
      {4102444800, "2100-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The fraction of a second is dropped, never rounded up.
    const auto t =
        system_clock::from_time_t(c.epoch) + std::chrono::milliseconds(999);
    EXPECT_EQ(UtcTime(t), c.text);
    const auto back = ParseUtcTime(UtcTime(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(system_clock::to_time_t(*back), c.epoch);
  }
}

TEST(ParseUtcTime, ReadsRfc3339InUtc) {
  using std::chrono::system_clock;
  struct Case {
    std::string_view text;
    long long epoch;  // -1: not a time
  };
  const Case cases[] = {
      {"2026-12-20T16:31:04Z", 1797784264},
      {"2026-12-20t16:31:04z", 1797784264},
      {"2026-12-20T16:31:04.123456Z", 1797784264},
      {"2026-12-20T16:31:04+00:00", 1797784264},
      {"1970-01-01T00:00:00Z", 0},
      // Out of range as timegm takes it: into the next month or minute,
      // month 00 the December before.
      {"2026-02-31T00:00:00Z", 1772496000},
      {"2026-12-31T23:59:60Z", 1798761600},
      {"2026-00-10T00:00:00Z", 1765324800},
      {"", -1},
      {"2026-12-20T16:31:04", -1},        // no zone
      {"2026-12-20T16:31:04+01:00", -1},  // not UTC
      {"2026-13-20T16:31:04Z", -1},
      {"2026-12-20 16:31:04Z", -1},
      {"2026-12-20T16:31:04.Z", -1},
      {"soon", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseUtcTime(c.text);
    if (c.epoch < 0) {
      EXPECT_FALSE(parsed);
    } else {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(system_clock::to_time_t(*parsed), c.epoch);
    }
  }
}

}  // namespace
}  // namespace chorusdeck
