#include "times/times.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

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

TEST(TimeStamp, FormatsLocalTimeWithLiteralPst) {
  struct Case {
    std::tm local;
    std::string stamp;
  };
  const Case cases[] = {
      {makeTm(2026, 3, 5, 9, 7, 0), "Mar 5 09:07:00 PST"},  // no leading zero
      {makeTm(2026, 12, 31, 23, 59, 59), "Dec 31 23:59:59 PST"},
      {makeTm(2027, 1, 1, 0, 0, 5), "Jan 1 00:00:05 PST"},
      {makeTm(2026, 10, 10, 12, 30, 45), "Oct 10 12:30:45 PST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(FormatStamp(stampLayout, c.local), c.stamp);
  }
}

TEST(TimeStamp, ShowsTheLocalClockWhateverTheZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, not Pacific
  tzset();
  const std::time_t now = std::time(nullptr);
  const std::string stamp = TimeStamp(stampLayout);
  std::tm utc{};
  gmtime_r(&now, &utc);
  old ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();

  ASSERT_TRUE(stamp.ends_with(" PST")) << stamp;
  const int hour = std::stoi(stamp.substr(stamp.find(':') - 2, 2));
  // Allow for the second that may have ticked between the two readings.
  EXPECT_EQ(hour, (utc.tm_hour + 3) % 24) << stamp;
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
