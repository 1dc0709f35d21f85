/*
 * Checks the text side of the dock's API, with no server or bot started. A path is looked up to
 * get an action kind, that kind decides how the request body is parsed, and the bot's state goes
 * the other way, out as JSON. The parsing functions give back either a value or an error holding
 * one line of text, and both outcomes are compared exactly. The lookup and body tests run over
 * tables, so a new rule usually means a new row; the tests share no state and can run in any
 * order.
 */
#include "dock/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace chorusdeck {
namespace {

using Kind = DockActionKind;

// The table is written out by hand, not derived from the enum, so a new action kind goes untested
// until it gets a row. The misses include "queue", which is only the first part of "queue/clear".
TEST(DockActionOf, NamesEveryActionAndNothingElse) {
  struct Case {
    // What follows /api/ in the request: /api/queue/clear is looked up as "queue/clear".
    std::string_view path;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"pause", Kind::kPause},
      {"resume", Kind::kResume},
      {"deal", Kind::kDeal},
      {"redeal", Kind::kRedeal},
      {"queue/clear", Kind::kClearQueue},
      {"cooldown/reset", Kind::kResetCooldown},
      {"deck/add", Kind::kDeckAdd},
      {"deck/remove", Kind::kDeckRemove},
      {"deck/reload", Kind::kDeckReload},
      {"state", std::nullopt},  // a GET's
      {"Pause", std::nullopt},  // paths compare exactly
      {"pause/", std::nullopt},
      {"queue", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DockActionOf(c.path), c.kind);
  }
}

// The kind decides which member is read: pause reads none, deal needs "viewer", a cooldown reset
// may leave it out, and the deck edits need "prompt". A login comes out in lower case without a
// leading @, while a prompt keeps its case. When a member is given twice, the last one counts.
TEST(ParseDockBody, TakesWhatEachActionNeedsAndRefusesTheRest) {
  struct Case {
    Kind kind;
    std::string body;
    std::string text;        // the action's text when it parses
    // Empty means the row must parse, and the loop below branches on that.
    std::string_view error;  // else the one line
  };
  // These two lengths sit on either side of the login limit: 25 is taken whole, 26 is refused.
  const std::string longest(25, 'a');
  const std::string tooLong(26, 'a');
  // In the raw strings an escape such as \n reaches the JSON parser as two characters, so the
  // control character appears only after decoding and the prompt check has to catch it. In the
  // expected "Ünïcode" the literal is split because a hex escape takes in every hex digit after
  // it, and \xaf would swallow the c of "code".
  const Case cases[] = {
      {Kind::kPause, "", "", ""},  // no body is {}
      {Kind::kPause, "{}", "", ""},
      {Kind::kPause, R"({"viewer": 5})", "", ""},  // not read
      {Kind::kPause, "[]", "", "the body is not a JSON object"},
      {Kind::kPause, "{", "", "the body is not JSON"},
      {Kind::kPause, "{} {}", "", "the body is not JSON"},
      {Kind::kDeal, R"({"viewer": "Alice_1"})", "alice_1", ""},
      {Kind::kDeal, R"({"viewer": "@bob"})", "bob", ""},
      {Kind::kDeal, R"({"VIEWER": "bob"})", "bob", ""},  // any case
      {Kind::kDeal, R"({"viewer": "a", "viewer": "b"})", "b", ""},
      {Kind::kDeal, R"({"viewer": ")" + longest + R"("})", longest, ""},
      {Kind::kDeal, "{}", "", "\"viewer\" is missing"},
      {Kind::kDeal, R"({"viewer": 7})", "", "\"viewer\" is not a string"},
      {Kind::kDeal, R"({"viewer": ")" + tooLong + R"("})", "",
       "\"viewer\" is not a Twitch login (1 to 25 letters, digits or _)"},
      {Kind::kDeal, R"({"viewer": ""})", "",
       "\"viewer\" is not a Twitch login (1 to 25 letters, digits or _)"},
      {Kind::kDeal, R"({"viewer": "al ice"})", "",
       "\"viewer\" is not a Twitch login (1 to 25 letters, digits or _)"},
      {Kind::kDeal, R"({"viewer": "al\u001bice"})", "",
       "\"viewer\" is not a Twitch login (1 to 25 letters, digits or _)"},
      {Kind::kDeal, R"({"viewer": "élise"})", "",
       "\"viewer\" is not a Twitch login (1 to 25 letters, digits or _)"},
      {Kind::kResetCooldown, "{}", "", ""},  // everyone
      {Kind::kResetCooldown, R"({"viewer": "Carol"})", "carol", ""},
      {Kind::kResetCooldown, R"({"viewer": "#carol"})", "",
       "\"viewer\" is not a Twitch login (1 to 25 letters, digits or _)"},
      {Kind::kDeckAdd, R"({"prompt": "A song with a bell"})",
       "A song with a bell", ""},
      {Kind::kDeckAdd, R"({"prompt": "Ünïcode \u266b"})",
       "\xc3\x9c"
       "n\xc3\xaf"
       "code \xe2\x99\xab",
       ""},
      {Kind::kDeckRemove, R"({"prompt": "x"})", "x", ""},
      {Kind::kDeckAdd, "{}", "", "\"prompt\" is missing"},
      {Kind::kDeckAdd, R"({"prompt": ""})", "", "\"prompt\" is empty"},
      {Kind::kDeckAdd, R"({"prompt": "   "})", "", "\"prompt\" is empty"},
      {Kind::kDeckAdd, R"({"prompt": ["x"]})", "",
       "\"prompt\" is not a string"},
      {Kind::kDeckAdd, R"({"prompt": "one\ntwo"})", "",
       "\"prompt\" holds a control character"},
      {Kind::kDeckAdd, R"({"prompt": "tab\there"})", "",
       "\"prompt\" holds a control character"},
      {Kind::kDeckAdd, R"({"prompt": "del\u007f"})", "",
       "\"prompt\" holds a control character"},
      {Kind::kDeckAdd, R"({"prompt": "c1\u009b"})", "",
       "\"prompt\" holds a control character"},
      {Kind::kDeckAdd, R"({"prompt": "nul\u0000"})", "",
       "\"prompt\" holds a control character"},
      {Kind::kDeckAdd, "{\"prompt\": \"bad \xff byte\"}", "",
       "the body is not JSON"},  // the parser checks UTF-8 first
      {Kind::kDeckAdd, R"({"prompt": "lone \ud800"})", "",
       "the body is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto action = ParseDockBody(c.kind, c.body);
    if (c.error.empty()) {
      // ASSERT leaves the test at the first bad row, before a missing value is read.
      ASSERT_TRUE(action) << action.error().message;
      EXPECT_EQ(action->kind, c.kind);
      EXPECT_EQ(action->text, c.text);
    } else {
      ASSERT_FALSE(action);
      EXPECT_EQ(action.error().message, c.error);
    }
  }
}

// The prompt check is called directly here, since the JSON parser would refuse malformed UTF-8
// before it got this far.
TEST(CheckDockPrompt, KeepsTheLengthBound) {
  EXPECT_TRUE(CheckDockPrompt(std::string(kMaxDockPromptBytes, 'x')));
  // One byte past the bound: 400 pass, 401 do not.
  const auto over = CheckDockPrompt(std::string(kMaxDockPromptBytes + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "\"prompt\" is longer than 400 bytes");
  // A character cut at the end is no UTF-8.
  ASSERT_FALSE(CheckDockPrompt("cut \xe2\x99"));
  // The byte e2 opens a three-byte character, but only one of its two continuation bytes follows.
  EXPECT_EQ(CheckDockPrompt("cut \xe2\x99").error().message,
            "\"prompt\" is not UTF-8");
  // c0 af spells "/" (2f) in two bytes where one is enough, which UTF-8 forbids.
  EXPECT_FALSE(CheckDockPrompt("overlong \xc0\xaf"));
}

TEST(DockStateJson, HoldsEveryMemberTheApiPromises) {
  DockState state;
  state.channel = "lanternhall";
  state.connected = true;
  state.paused = false;
  state.waiting = {{"alice", "@alice Your prompt is : x"},
                   {"", "Cards paused."}};
  const auto at = std::chrono::sys_days{std::chrono::December / 20 / 2026} +
                  std::chrono::hours(12);
  state.cooldowns = {{"bob", at}};
  Card card;
  card.nick = "Carol";
  // ff occurs nowhere in valid UTF-8, and nlohmann's dump throws on such a byte unless told to
  // replace it. The expected ef bf bd below is U+FFFD, the replacement character.
  card.prompt = "bad \xff byte";
  card.at = at;
  // Copied once the prompt and time are set, so the two cards differ only in nick and redemption.
  Card redeemed = card;
  redeemed.nick = "Dan";
  redeemed.redemption = "17fa2df1-ad76-4804-bfa5-a40ef63efe63";
  state.cards = {card, redeemed};
  state.builtin = 178;
  state.bonus = 2;
  state.left = 17;
  state.bonusFile = "/x/strings.json";
  // On a const json, operator[] needs the key to exist, so the absent "source" is tested with
  // contains.
  const auto json = nlohmann::json::parse(DockStateJson(state));
  EXPECT_EQ(json["channel"], "lanternhall");
  EXPECT_EQ(json["connected"], true);
  EXPECT_EQ(json["paused"], false);
  EXPECT_EQ(json["waiting"].size(), 2u);
  EXPECT_EQ(json["waiting"][1]["nick"], "");
  EXPECT_EQ(json["cooldowns"][0]["nick"], "bob");
  EXPECT_EQ(json["cooldowns"][0]["until"], "2026-12-20T12:00:00Z");
  EXPECT_EQ(json["cards"][0]["nick"], "Carol");
  EXPECT_EQ(json["cards"][0]["prompt"], "bad \xef\xbf\xbd byte");
  EXPECT_EQ(json["cards"][0]["at"], "2026-12-20T12:00:00Z");
  // A redeemed card says so; its redemption's id stays inside.
  EXPECT_FALSE(json["cards"][0].contains("source"));
  EXPECT_EQ(json["cards"][1]["source"], "redemption");
  // Searches the raw text, so the id would be found under whatever member it appeared.
  EXPECT_EQ(DockStateJson(state).find("17fa2df1"), std::string::npos);
  EXPECT_EQ(json["deck"]["builtin"], 178);
  EXPECT_EQ(json["deck"]["bonus"], 2);
  EXPECT_EQ(json["deck"]["left"], 17);
  state.left.reset();
  EXPECT_TRUE(
      nlohmann::json::parse(DockStateJson(state))["deck"]["left"].is_null());
  // One line: the event stream's data field cannot hold a line feed.
  EXPECT_EQ(DockStateJson(state).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace chorusdeck
