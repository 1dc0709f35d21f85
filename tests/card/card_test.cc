/*
 * Checks the exact JSON text that CardJson gives for one fixed card, comparing whole strings so
 * that member order, escaping and the lack of spaces all count. The tests build on sampleCard,
 * which returns a fresh card each time, so a test may change its copy freely.
 */
#include "card/card.h"

#include <gtest/gtest.h>

#include "times/times.h"

namespace chorusdeck {
namespace {

Card sampleCard() {
  Card card;
  card.n = 7;
  card.at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 20} +
            std::chrono::hours{12} + std::chrono::minutes{31} +
            std::chrono::seconds{4};
  card.channel = "lanternhall";
  card.nick = "Hank B";
  card.login = "hank";
  card.prompt = "Song with \"rain\" in it";
  return card;
}

TEST(CardJson, WritesTheMembersAskedForInTheirOrder) {
  struct Case {
    std::initializer_list<CardMember> members;
    std::string_view json;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{CardMember::kN}, R"({"n":7})"},
      {{CardMember::kPrompt, CardMember::kN},
       R"({"prompt":"Song with \"rain\" in it","n":7})"},
      {{CardMember::kAt, CardMember::kChannel, CardMember::kNick,
        CardMember::kLogin},
       R"({"at":"2026-12-20T12:31:04Z","channel":"lanternhall",)"
       R"("nick":"Hank B","login":"hank"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(CardJson(sampleCard(), c.members), c.json);
  }
}

TEST(CardJson, NamesTheSourceOfARedeemedCardAlone) {
  // sampleCard leaves the redemption unset, so kSource is asked for but yields no member at all,
  // not an empty one.
  Card card = sampleCard();
  EXPECT_EQ(CardJson(card, {CardMember::kN, CardMember::kSource}),
            R"({"n":7})");
  card.redemption = "17fa2df1-ad76-4804-bfa5-a40ef63efe63";
  // The redemption's id stays inside: only its kind is said.
  EXPECT_EQ(CardJson(card, {CardMember::kN, CardMember::kSource}),
            R"({"n":7,"source":"redemption"})");
}

TEST(CardJson, ReplacesBytesThatAreNoUtf8AndKeepsTheRestOnOneLine) {
  Card card = sampleCard();
  // The byte ff cannot occur in UTF-8, so it becomes U+FFFD, the bytes ef bf bd, while the valid
  // pair c3 a9 passes through. The space after \xff also ends the escape, which would otherwise
  // take in the "a".
  card.prompt = "caf\xc3\xa9 \xff a\nb\rc";
  card.nick = "\xfe";
  EXPECT_EQ(CardJson(card, {CardMember::kNick, CardMember::kPrompt}),
            "{\"nick\":\"\xef\xbf\xbd\",\"prompt\":\"caf\xc3\xa9 "
            "\xef\xbf\xbd a\\nb\\rc\"}");
}

}  // namespace
}  // namespace chorusdeck
