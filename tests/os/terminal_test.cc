// The console as the system has it: a program's lines as it writes them,
// terminals, and the clock and zone of the stamps.
#include "os/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "os/os.h"
#include "os/process_child.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SetUpConsole, LetsTheLinesOutAsTheyAreWritten) {
  auto child = ChildProcess::Start(testing::TestChild({"console"}));
  ASSERT_TRUE(child) << child.error().message;
  const testing::ReadText got = testing::ReadAll(std::move(child->output()));
  EXPECT_EQ(got.text,
            "\x1b[0;33m[T] Stop requested (SIGINT).\n\x1b[0m"
            "178  prompts available.\n");
  EXPECT_EQ(child->Wait(Clock::now() + 30s), 0);
}

TEST(IsOwnConsole, IsTrueForAWindowOfThisProgramAlone) {
  struct Case {
    const char* name;
    unsigned long attached;
    bool windowShown;
    bool own;
  };
  const Case cases[] = {
      {"started from Explorer", 1, true, true},
      {"in a terminal, with its shell", 2, true, false},
      {"in a terminal, in a pipeline", 3, true, false},
      // A child started without a window; Wine in a Unix terminal.
      {"a console no one sees", 1, false, false},
      {"no console", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsOwnConsole(c.attached, c.windowShown), c.own);
  }
}

TEST(HoldWindowAtExit, LetsAProgramOutOfItsOwnWindowEndAtOnce) {
  // The child's console is not its own (on Windows one with no window):
  // no wait at its end, and nothing more in its output.
  auto child = ChildProcess::Start(testing::TestChild({"hold-window"}));
  ASSERT_TRUE(child) << child.error().message;
  const testing::ReadText got = testing::ReadAll(std::move(child->output()));
  EXPECT_EQ(got.text, "held\n");
  EXPECT_EQ(child->Wait(Clock::now() + 30s), 4);
}

TEST(IsTerminal, IsFalseForAPipeAndForNoDescriptor) {
  auto child = ChildProcess::Start(testing::TestChild({"args"}));
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_FALSE(IsTerminal(child->output().get()));
  EXPECT_FALSE(IsTerminal(-1));
  EXPECT_EQ(child->Wait(Clock::now() + 30s), 3);
}

TEST(CurrentSecond, IsTheSystemClocksSecond) {
  using std::chrono::system_clock;
  const std::time_t before = system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(system_clock::now()));
  const std::time_t now = CurrentSecond();
  const std::time_t after = system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(system_clock::now()));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// Whatever the zone, the local clock is UTC moved by the offset.
TEST(LocalTimeOf, IsUtcMovedByTheZonesOffset) {
  using namespace std::chrono;
  for (const std::time_t t :
       {std::time_t{0}, std::time_t{1772963999}, std::time_t{1772964000},
        std::time_t{1782000000}, std::time_t{1797784264}, CurrentSecond()}) {
    SCOPED_TRACE(t);
    const LocalTime local = LocalTimeOf(t);
    EXPECT_LE(local.offset, 14 * 3600);
    EXPECT_GE(local.offset, -12 * 3600);
    EXPECT_LE(local.zone.size(), 17u);
    const sys_seconds moved{seconds(t + local.offset)};
    const auto day = floor<days>(moved);
    const year_month_day date(day);
    const hh_mm_ss clock(moved - day);
    EXPECT_EQ(local.clock.tm_year + 1900, static_cast<int>(date.year()));
    EXPECT_EQ(local.clock.tm_mon + 1,
              static_cast<int>(static_cast<unsigned>(date.month())));
    EXPECT_EQ(local.clock.tm_mday,
              static_cast<int>(static_cast<unsigned>(date.day())));
    EXPECT_EQ(local.clock.tm_hour, clock.hours().count());
    EXPECT_EQ(local.clock.tm_min, clock.minutes().count());
    EXPECT_EQ(local.clock.tm_sec, clock.seconds().count());
  }
}

}  // namespace
}  // namespace chorusdeck
