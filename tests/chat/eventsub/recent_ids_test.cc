#include "chat/eventsub/recent_ids.h"

#include <gtest/gtest.h>

namespace chorusdeck {
namespace {

using std::chrono::steady_clock;

TEST(RecentIds, TellsARepeatedId) {
  RecentIds recent;
  const auto now = steady_clock::now();
  EXPECT_TRUE(Remember(recent, "a", now));
  EXPECT_FALSE(Remember(recent, "a", now));
  EXPECT_TRUE(Seen(recent, "a"));
  EXPECT_FALSE(Seen(recent, "b"));
  // An empty id is never remembered, so never a repeat.
  EXPECT_TRUE(Remember(recent, "", now));
  EXPECT_TRUE(Remember(recent, "", now));
}

TEST(RecentIds, KeepsTheLast500OrTenMinutes) {
  RecentIds recent;
  const auto start = steady_clock::now();
  // Within ten minutes every id is kept, however many.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(Remember(recent, std::to_string(i), start));
  }
  EXPECT_TRUE(Seen(recent, "0"));
  // Later the old ones go, but the last 500 stay.
  const auto later = start + kKeptFor;
  EXPECT_TRUE(Remember(recent, "new", later));
  EXPECT_FALSE(Seen(recent, "0"));
  EXPECT_FALSE(Seen(recent, "1500"));
  EXPECT_TRUE(Seen(recent, "1501"));
  EXPECT_FALSE(Remember(recent, "1999", later));
  EXPECT_EQ(recent.order.size(), kKeptIds);
}

TEST(RecentIds, NeverHoldsMoreThanItsBound) {
  RecentIds recent;
  const auto now = steady_clock::now();
  for (size_t i = 0; i < kMaxIds + 10; ++i) {
    (void)Remember(recent, std::to_string(i), now);
  }
  EXPECT_EQ(recent.order.size(), kMaxIds);
  EXPECT_EQ(recent.ids.size(), kMaxIds);
  EXPECT_FALSE(Seen(recent, "0"));
}

}  // namespace
}  // namespace chorusdeck
