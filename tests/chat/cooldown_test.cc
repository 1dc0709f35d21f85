/*
 * Checks the per-viewer waiting time between cards, with time points passed in so that no test
 * sleeps. RecordAnswered notes when a viewer got a card, CheckCooldown judges a later request
 * against that note, and ForgetAnswered removes it. CheckCooldown also changes the record: the
 * first refusal is marked as told, so repeated requests are refused quietly until a new card is
 * recorded. CooldownAllows turns the verdict into a yes or no and prints a line for the first
 * refusal.
 */
#include "chat/cooldown.h"

#include <gtest/gtest.h>

#include "support/chat_bot.h"
#include "support/console_capture.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ConsoleCapture;
using testing::Count;

TEST(CheckCooldown, RefusesWithinTheCooldownAndTellsOnce) {
  using enum CooldownVerdict;
  const auto t0 = Clock::time_point{} + 1000h;
  struct Case {
    const char* name;
    std::chrono::seconds length;
    std::string nick;
    std::chrono::nanoseconds after;  // since the last answered card
    CooldownVerdict first, again;    // asked once, then once more
  };
  // The cooldown covers times strictly less than its length: 30 s minus 1 ns is refused, exactly
  // 30 s is answered.
  const Case cases[] = {
      {"inside", 30s, "viewer", 10s, kRefuse, kRefuseQuietly},
      {"just inside", 30s, "viewer", 30s - 1ns, kRefuse, kRefuseQuietly},
      {"at the edge", 30s, "viewer", 30s, kAnswer, kAnswer},
      {"after", 30s, "viewer", 31s, kAnswer, kAnswer},
      {"the owner", 30s, "lanternhall", 1s, kAnswer, kAnswer},
      {"another viewer", 30s, "other", 1s, kAnswer, kAnswer},
      {"off", 0s, "viewer", 0s, kAnswer, kAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardCooldown cooldown;
    cooldown.length = c.length;
    RecordAnswered(cooldown, "viewer", "lanternhall", t0);
    // The owner is recorded too, one second before asking in that case, so the answer comes from
    // the exemption and not from a missing record.
    RecordAnswered(cooldown, "lanternhall", "lanternhall", t0);
    EXPECT_EQ(CheckCooldown(cooldown, c.nick, "lanternhall", t0 + c.after),
              c.first);
    // Asking again at the same instant shows that the verdict changes because the first refusal
    // was remembered, not because time passed.
    EXPECT_EQ(CheckCooldown(cooldown, c.nick, "lanternhall", t0 + c.after),
              c.again);
  }
}

TEST(CheckCooldown, ANewCooldownTellsAgain) {
  CardCooldown cooldown;
  cooldown.length = 30s;
  const auto t0 = Clock::time_point{} + 1000h;
  RecordAnswered(cooldown, "viewer", "lanternhall", t0);
  EXPECT_EQ(CheckCooldown(cooldown, "viewer", "lanternhall", t0 + 1s),
            CooldownVerdict::kRefuse);
  EXPECT_EQ(CheckCooldown(cooldown, "viewer", "lanternhall", t0 + 30s),
            CooldownVerdict::kAnswer);
  // A new card starts a new period and clears the mark that the viewer was told, so the next
  // refusal is a spoken one again.
  RecordAnswered(cooldown, "viewer", "lanternhall", t0 + 30s);
  EXPECT_EQ(CheckCooldown(cooldown, "viewer", "lanternhall", t0 + 31s),
            CooldownVerdict::kRefuse);
}

TEST(RecordAnswered, ForgetsViewersWhoseCooldownRanOut) {
  CardCooldown cooldown;
  cooldown.length = 10s;
  auto t = Clock::time_point{} + 1000h;
  // A card every second from a new viewer each time, for ten minutes: the
  // record never holds much more than two cooldowns' worth.
  for (int i = 0; i < 600; ++i, t += 1s) {
    RecordAnswered(cooldown, "v" + std::to_string(i), "lanternhall", t);
    // With a card each second and a 10 s cooldown, 21 is two cooldowns' worth of viewers plus the
    // one just added. Expired records may linger for a while, but they must not pile up to 600.
    EXPECT_LE(cooldown.viewers.size(), 21u);
  }
  // Nothing is kept for the owner or with no cooldown.
  CardCooldown off;
  RecordAnswered(off, "viewer", "lanternhall", t);
  // Emptied first, since viewers left over from the loop would hide whether the owner was stored.
  cooldown.viewers.clear();
  RecordAnswered(cooldown, "lanternhall", "lanternhall", t);
  EXPECT_TRUE(off.viewers.empty());
  EXPECT_TRUE(cooldown.viewers.empty());
}

TEST(CooldownAllows, PrintsOneCyanLinePerCooldown) {
  const ConsoleCapture console;
  CardCooldown cooldown;
  cooldown.length = 60s;
  const auto t0 = Clock::time_point{} + 1000h;
  RecordAnswered(cooldown, "viewer", "lanternhall", t0);
  // Keyed by the login, shown by the name (a display name).
  EXPECT_FALSE(CooldownAllows(cooldown, "lanternhall", "viewer",
                              "\xe3\x83\x8f\x1b[2J", t0 + 1s));
  EXPECT_FALSE(
      CooldownAllows(cooldown, "lanternhall", "viewer", "Viewer", t0 + 2s));
  // Exactly 60 s after the card the request is allowed, and nothing is printed for it.
  EXPECT_TRUE(
      CooldownAllows(cooldown, "lanternhall", "viewer", "Viewer", t0 + 60s));
  const std::string text = console.Text();
  // The escape character in the display name has to appear as the visible text \x1b, so that a
  // name cannot send commands to the terminal, while the Japanese letter stays as it is.
  EXPECT_EQ(
      Count(text, "] \xe3\x83\x8f\\x1b[2J asked again within the cooldown.\n"),
      1);
  // Counting the colour code together with the stamp's bracket shows that the second refusal
  // printed no line at all.
  EXPECT_EQ(Count(text, "\x1b[0;36m["), 1);
}

TEST(ForgetAnswered, LetsTheViewerAskAgainAtOnce) {
  CardCooldown cooldown;
  cooldown.length = 60s;
  const auto t0 = Clock::time_point{} + 1000h;
  RecordAnswered(cooldown, "viewer", "lanternhall", t0);
  RecordAnswered(cooldown, "other", "lanternhall", t0);
  ForgetAnswered(cooldown, "viewer");
  ForgetAnswered(cooldown, "never");  // no record: nothing to forget
  // One second is well inside the 60 s cooldown, so only the removed record explains the answer;
  // the other viewer's refusal shows that just one record went.
  EXPECT_EQ(CheckCooldown(cooldown, "viewer", "lanternhall", t0 + 1s),
            CooldownVerdict::kAnswer);
  EXPECT_EQ(CheckCooldown(cooldown, "other", "lanternhall", t0 + 1s),
            CooldownVerdict::kRefuse);
}

}  // namespace
}  // namespace chorusdeck
