#include "backoff/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesFromTheFirstPauseUpToTheCap) {
  struct Case {
    std::chrono::nanoseconds first, cap;
    int attempt;
    std::chrono::nanoseconds wait;
  };
  const Case cases[] = {
      {1s, 30s, -1, 0s},  // no retry yet: no pause
      {1s, 30s, 0, 0s},
      {1s, 30s, 1, 1s},  // the first retry waits the first pause
      {1s, 30s, 2, 2s},
      {1s, 30s, 5, 16s},
      {1s, 30s, 6, 30s},        // 32 s is past the cap
      {1s, 30s, INT_MAX, 30s},  // stays at the cap, without overflow
      {1min, 1h, 7, 1h},        // 64 min: capped
      {1min, 1h, 6, 32min},
      {40s, 30s, 1, 30s},      // a first pause beyond the cap is cut too
      {0s, 30s, INT_MAX, 0s},  // nothing to double
      {10ms, 320ms, 9, 320ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.first.count() << "ns, cap " << c.cap.count()
                 << "ns, attempt " << c.attempt);
    EXPECT_EQ(Backoff(c.first, c.cap, c.attempt), c.wait);
  }
}

}  // namespace
}  // namespace chorusdeck
