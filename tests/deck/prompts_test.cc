/*
 * Pins down the built-in deck: how many prompts it holds, which ones repeat, how many there are of
 * each kind and which bytes they are made of. The tests read the same deck and share no other
 * state, so they can run in any order. Their totals depend on one another, so a change to the deck
 * usually has to be carried into several of them: 16 + 16 + 12 + 4 prompts with a prefix, 7 eras
 * and 123 others make the 178 that the first test expects.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "deck/deck.h"

namespace chorusdeck {
namespace {

constexpr std::string_view kApostrophe = "\u2019";
constexpr std::string_view kOpeningQuote = "\u2018";

TEST(DeckPrompts, HoldsTheRepeatsAndNothingElseTwice) {
  std::map<std::string_view, int> counts;
  for (std::string_view prompt : chorusdeck) ++counts[prompt];
  EXPECT_EQ(chorusdeck.size(), 178u);
  // The five repeated prompts take up 4 + 4 + 3 + 2 + 2 = 15 places, which leaves 178 - 15 + 5 =
  // 168 different prompts.
  EXPECT_EQ(counts.size(), 168u);

  const std::map<std::string_view, int> repeats = {
      {"Rock", 4}, {"Pop", 4}, {"R&B", 3}, {"Soul", 2}, {"Rap", 2}};
  for (const auto& [prompt, count] : counts) {
    SCOPED_TRACE(prompt);
    const auto repeat = repeats.find(prompt);
    EXPECT_EQ(count, repeat == repeats.end() ? 1 : repeat->second);
  }
  for (const auto& [prompt, count] : repeats) {
    SCOPED_TRACE(prompt);
    // The loop above sees only what is in the deck. This one catches a listed repeat that has left
    // it, for which operator[] gives 0.
    EXPECT_EQ(counts[prompt], count);
  }
  // Spread through the deck: no copy stands next to another.
  for (size_t i = 1; i < chorusdeck.size(); ++i) {
    EXPECT_NE(chorusdeck[i - 1], chorusdeck[i]) << "at " << i;
  }
}

TEST(DeckPrompts, HasEveryKindInItsNumber) {
  struct Kind {
    std::string_view prefix;
    size_t count;
  };
  const Kind kinds[] = {
      {"Chorus contains ", 16},
      {"Artist begins with ", 16},
      {"Refers to ", 12},
      {"Title ", 4},
  };
  const std::set<std::string_view> eras = {
      "Pre-sixties", "1960s", "1970s", "1980s", "1990s", "2000s", "2010s"};
  size_t others = 0;
  size_t era_count = 0;
  std::map<std::string_view, size_t> per_kind;
  for (std::string_view prompt : chorusdeck) {
    bool kinded = false;
    for (const Kind& kind : kinds) {
      if (prompt.starts_with(kind.prefix)) {
        ++per_kind[kind.prefix];
        kinded = true;
      }
    }
    if (eras.contains(prompt)) {
      ++era_count;
    } else if (!kinded) {
      ++others;
    }
  }
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.prefix);
    EXPECT_EQ(per_kind[kind.prefix], kind.count);
  }
  EXPECT_EQ(era_count, eras.size());
  EXPECT_EQ(others, 123u);
}

TEST(DeckPrompts, ArtistLettersAreSingleCapitalsAndThe) {
  std::set<char> letters;
  size_t the = 0;
  for (std::string_view prompt : chorusdeck) {
    if (!prompt.starts_with("Artist begins with ")) continue;
    SCOPED_TRACE(prompt);
    // 19 is the length of the prefix "Artist begins with ".
    std::string_view rest = prompt.substr(19);
    if (rest == "\u2018The\u2019") {
      ++the;
      continue;
    }
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(rest[0] >= 'A' && rest[0] <= 'Z');
    letters.insert(rest[0]);
  }
  EXPECT_EQ(letters.size(), 15u);
  EXPECT_EQ(the, 1u);
}

TEST(DeckPrompts, IsAsciiSaveForFiveTypographicQuotes) {
  size_t with_apostrophe = 0;
  size_t with_opening_quote = 0;
  for (std::string_view prompt : chorusdeck) {
    SCOPED_TRACE(prompt);
    EXPECT_GE(prompt.size(), 3u);
    EXPECT_LE(prompt.size(), 46u);
    // The same character closes ‘The’, so that prompt is counted here and again below.
    if (prompt.find(kApostrophe) != std::string_view::npos) ++with_apostrophe;
    if (prompt.find(kOpeningQuote) != std::string_view::npos) {
      ++with_opening_quote;
      EXPECT_EQ(prompt, "Artist begins with \u2018The\u2019");
    }
    // Without the two quotes, what is left must be plain ASCII.
    std::string rest(prompt);
    for (std::string_view quote : {kApostrophe, kOpeningQuote}) {
      for (size_t at = rest.find(quote); at != std::string::npos;
           at = rest.find(quote)) {
        rest.erase(at, quote.size());
      }
    }
    for (char c : rest) {
      // Where char is signed, a byte of 0x80 or more is negative and fails the first comparison;
      // where it is unsigned, it fails the second.
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c);
    }
  }
  EXPECT_EQ(with_apostrophe, 5u);
  EXPECT_EQ(with_opening_quote, 1u);
}

}  // namespace
}  // namespace chorusdeck
