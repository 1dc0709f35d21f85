/*
 * Table-driven tests for reading the tags of a chat line: cutting the leading '@' block off,
 * finding a raw value by its key, undoing the escapes, and checking badges and message ids. The
 * functions follow the path of a line: the block SplitTags gives is the kind of text FindTag
 * searches, and TagValue gives that value with its escapes undone. Each test walks its own table
 * of inputs and expected results, and a trace names the row that fails. No state passes from one
 * test to another.
 */
#include "chat/tags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"

namespace chorusdeck {
namespace {

TEST(SplitTags, CutsTheBlockFromTheLineWithinItsBound) {
  // The space counts towards the bound even when it is absent: '@' and `longest` alone are one
  // byte short of kMaxTagBlockBytes and pass, while one more 'k' makes exactly kMaxTagBlockBytes
  // without a space and is refused.
  const std::string longest(kMaxTagBlockBytes - 2, 'k');  // '@' + ' ' fit
  struct Case {
    std::string line;
    // nullopt means the line is refused, which differs from a line without tags: that one gives
    // empty tags and the whole line as rest.
    std::optional<std::pair<std::string, std::string>> tagsAndRest;
  };
  const Case cases[] = {
      {":a!a@a.tmi.twitch.tv PRIVMSG #c :x",  // no tags: the rest is whole
       {{"", ":a!a@a.tmi.twitch.tv PRIVMSG #c :x"}}},
      {"PING :tmi.twitch.tv", {{"", "PING :tmi.twitch.tv"}}},
      {"", {{"", ""}}},
      {"@id=1;mod=0 :a!a@a.tmi.twitch.tv PRIVMSG #c :x",
       {{"id=1;mod=0", ":a!a@a.tmi.twitch.tv PRIVMSG #c :x"}}},
      {"@id=1   :rest", {{"id=1", ":rest"}}},  // any run of spaces ends it
      {"@ :rest", {{"", ":rest"}}},            // an empty block
      {"@id=1", {{"id=1", ""}}},               // a block alone
      {"@id=1 ", {{"id=1", ""}}},
      {"@", {{"", ""}}},
      {"@a=b\\s;c=d :x y", {{"a=b\\s;c=d", ":x y"}}},  // escapes stay raw
      {"@" + longest + " :x", {{longest, ":x"}}},      // at the bound
      {"@" + longest + "k :x", std::nullopt},          // one byte over
      {"@" + longest, {{longest, ""}}},
      {"@" + longest + "k", std::nullopt},
      {"@" + std::string(100000, 'k') + " :x", std::nullopt},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes because one row is over 100000 bytes long.
    SCOPED_TRACE(VisibleText(c.line.substr(0, 80)));
    const auto split = SplitTags(c.line);
    // ASSERT, not EXPECT: a mismatch must end the test before either optional is dereferenced
    // below.
    ASSERT_EQ(split.has_value(), c.tagsAndRest.has_value());
    if (!split) continue;
    EXPECT_EQ(split->tags, c.tagsAndRest->first);
    EXPECT_EQ(split->rest, c.tagsAndRest->second);
    // Views into the line, not copies.
    if (!split->rest.empty()) {
      // Equal text would also hold for a copy, so the end addresses are compared: the rest has to
      // end where the line itself ends.
      EXPECT_EQ(split->rest.data() + split->rest.size(),
                c.line.data() + c.line.size());
    }
  }
}

TEST(FindTag, GivesTheRawValueOfTheKeyNamed) {
  struct Case {
    std::string_view tags;
    std::string_view key;
    // nullopt is a key that is absent; an empty value is a key that is there with nothing after
    // it.
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"badges=moderator/1;id=abc;mod=1", "id", "abc"},
      {"badges=moderator/1;id=abc;mod=1", "badges", "moderator/1"},
      {"badges=moderator/1;id=abc;mod=1", "mod", "1"},
      {"badges=;color=", "badges", ""},  // '=' and nothing
      {"flag;id=1", "flag", ""},         // no '=' at all
      {"id=1;flag", "flag", ""},
      {"id=1;id=2", "id", "2"},           // the last counts
      {"id=1;mod=0", "i", std::nullopt},  // a key is matched whole
      {"id=1;mod=0", "id=", std::nullopt},
      {"+mod=1;mod=0", "mod", "0"},  // a client tag is another key
      {"+mod=1", "mod", std::nullopt},
      {"a=b=c", "a", "b=c"},  // the first '=' ends the key
      {"display-name=Riot\\sGames", "display-name", "Riot\\sGames"},
      {"", "id", std::nullopt},
      {";;id=7;;", "id", "7"},
      {"msg-id=msg_duplicate", "msg-id", "msg_duplicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tags) + " / " + std::string(c.key));
    EXPECT_EQ(FindTag(c.tags, c.key), c.value);
  }
}

TEST(UnescapeTagValue, UndoesTheServicesEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"Riot\\sGames", "Riot Games"},
      {"a\\:b", "a;b"},
      {"back\\\\slash", "back\\slash"},
      {"cr\\rlf\\n", "cr\rlf\n"},
      {"\\x\\-", "x-"},  // before any other byte: that byte
      {"end\\", "end"},  // a lone '\' at the end is dropped
      {"\\\\\\", "\\"},  // "\\" then a lone '\'
      {"\\s\\s", "  "},
      {"\xe3\x83\x8f\\s\xe3\x83\xb3", "\xe3\x83\x8f \xe3\x83\xb3"},
      {"\\", ""},
  };
  for (const auto& [raw, value] : cases) {
    SCOPED_TRACE(raw);
    // Escapes are read in pairs from the left: of three backslashes the first two give one, and
    // the third, left alone, is dropped.
    EXPECT_EQ(UnescapeTagValue(raw), value);
  }
  // TagValue does both steps, and an absent key stays nullopt instead of becoming an empty string.
  EXPECT_EQ(TagValue("display-name=Hank\\sB;id=1", "display-name"), "Hank B");
  EXPECT_EQ(TagValue("id=1", "display-name"), std::nullopt);
}

TEST(HasBadge, FindsABadgeInAnyVersion) {
  struct Case {
    std::string_view badges;
    std::string_view badge;
    bool has;
  };
  const Case cases[] = {
      {"moderator/1,subscriber/12", "moderator", true},
      {"subscriber/12,moderator/1", "moderator", true},
      {"broadcaster/1", "broadcaster", true},
      {"moderator", "moderator", true},  // without a version
      {"vip/1,subscriber/3", "moderator", false},
      {"moderators/1", "moderator", false},
      {"moderator/1", "moderators", false},
      {"", "moderator", false},
      {"sub/moderator", "moderator", false},  // the version is no badge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.badges) + " / " + std::string(c.badge));
    // Names are compared whole, up to the '/' or the end of the entry, so neither "moderators" nor
    // "moderator" matches the other.
    EXPECT_EQ(HasBadge(c.badges, c.badge), c.has);
  }
}

TEST(IsMessageId, TakesOnlyIdsThatNeedNoEscape) {
  // The ids are owned strings, since two rows are built at run time and a view of them would
  // dangle.
  const std::pair<std::string, bool> cases[] = {
      {"b34ccfc7-4977-403a-8a94-33c6bac34fb8", true},
      {"1", true},
      {std::string(kMaxMessageIdBytes, 'a'), true},
      {std::string(kMaxMessageIdBytes + 1, 'a'), false},
      {"", false},
      {"a b", false},
      {"a;b", false},
      {"a\\sb", false},
      {"a\rb", false},
      {"a\nPRIVMSG", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [id, ok] : cases) {
    SCOPED_TRACE(VisibleText(id));
    EXPECT_EQ(IsMessageId(id), ok);
  }
}

}  // namespace
}  // namespace chorusdeck
