#include <time.h>
#include <unistd.h>

#include <cstring>

#include "os/terminal.h"

namespace chorusdeck {
namespace {

// tzdata's abbreviations are at most 6 bytes; a longer one comes from a
// hand-written TZ, and one byte past the longest the stamp shows tells it
// apart.
constexpr size_t kZoneBytes = 17;

}  // namespace

void SetUpConsole() {}

void HoldWindowAtExit() {}

std::time_t CurrentSecond() {
  // The clock system_clock::now() reads, read without its wrapper and its
  // conversion to nanoseconds and back: a stamp is made for every line.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

LocalTime LocalTimeOf(std::time_t t) {
  LocalTime local;
  ::localtime_r(&t, &local.clock);
  if (local.clock.tm_zone != nullptr) {
    local.zone.assign(local.clock.tm_zone,
                      ::strnlen(local.clock.tm_zone, kZoneBytes));
  }
  local.offset = local.clock.tm_gmtoff;
  return local;
}

}  // namespace chorusdeck
