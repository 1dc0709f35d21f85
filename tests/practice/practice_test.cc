// The practice chat's pure parts: its texts, the typed input, the service's
// lines, and the bot's output relayed.
#include "practice/practice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "chat/handler.h"
#include "chat/net.h"
#include "chat/reply_desk.h"
#include "chat/tags.h"
#include "console/console.h"
#include "deck/deck.h"
#include "jsonfile/jsonfile.h"
#include "os/terminal.h"
#include "overlay/overlay_key.h"
#include "practice/bot_process.h"
#include "startup/startup_settings.h"
#include "support/chat_bot.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck::practice {
namespace {

// The expected sentence is built from kEndOfInputKeys instead of being spelled out, so the test
// holds whatever keys that constant names.
TEST(CommandsText, NamesTheKeysThatEndTheInputHere) {
  const std::string text = CommandsText();
  EXPECT_NE(text.find("The end of the input (" + std::string(kEndOfInputKeys) +
                      ") sends the owner's !tbdown for you.\n"),
            std::string::npos);
  // Compares lengths to show that the rest of the text is kept. With the inserted keys taken off,
  // what remains must be as long as kCommands without the six characters of "Ctrl-D". A second
  // replacement would shift the count whenever the keys differ in length from "Ctrl-D".
  EXPECT_EQ(text.size() - kEndOfInputKeys.size(),
            kCommands.size() - std::string_view("Ctrl-D").size());
}

TEST(SettingsText, ListsEveryRowOfTheBotButTheReplacedOnes) {
  const std::vector<std::string_view> replaced = ReplacedVariables();
  // The order matters as well as the names, since two vectors are equal only when their elements
  // match position by position.
  EXPECT_EQ(replaced, (std::vector<std::string_view>{
                          "CHORUSDECK_SERVER", "TWITCH_OAUTH_JSON",
                          "CHORUSDECK_OVERLAY", kStateVariable}));
  const std::string text = SettingsText(replaced);
  // Must hold before the next line, which cuts kTrySettings off by length alone and would
  // otherwise cut into the list or wrap below zero.
  ASSERT_TRUE(text.ends_with(kTrySettings));
  const std::string list = text.substr(0, text.size() - kTrySettings.size());
  // This offset divides the list: replaced variables are expected before the phrase, those handed
  // on to the bot after it.
  const size_t passing = list.find("pass through");
  ASSERT_NE(passing, std::string::npos) << list;
  // Whole names: CHORUSDECK_REPLY is not CHORUSDECK_REPLY_TEXT.
  std::string words = list;
  // Each separator is overwritten by one space, so no character moves and offsets found in words
  // can still be compared with passing, which was found in list.
  for (char& c : words) {
    if (c == '\n' || c == ',' || c == '.') c = ' ';
  }
  // Finds a name only with a space on both sides, which is why separators became spaces first. It
  // gives the offset of the first hit, or npos when there is none.
  const auto at = [&words](std::string_view name) {
    return words.find(" " + std::string(name) + " ");
  };
  for (const Setting& setting : ChorusdeckSettingsForHelp()) {
    SCOPED_TRACE(setting.variable);
    const bool isReplaced =
        std::ranges::find(replaced, setting.variable) != replaced.end();
    // A missing name gives npos, the largest value, which would count as lying after passing.
    // Without this check an unlisted variable that is not replaced would slip through the next
    // comparison.
    ASSERT_NE(at(setting.variable), std::string::npos);
    EXPECT_EQ(at(setting.variable) > passing, !isReplaced);
  }
  size_t lineStart = 0;
  // Walks the list line by line, with lineStart moving to just past each line end. The loop stops
  // when no line end is left, so lineStart then marks the start of whatever follows the last one.
  for (size_t end; (end = list.find('\n', lineStart)) != std::string::npos;
       lineStart = end + 1) {
    EXPECT_LE(end - lineStart, kHelpWidth);
  }
  // Text after the last line end would escape the width check in the loop. Equality here proves
  // there is none, so the whole list was measured.
  EXPECT_EQ(lineStart, list.size()) << "the list ends with a line end";
}

TEST(ParseInput, TurnsTypedLinesIntoActions) {
  struct Case {
    std::string line;
    // Its members are the kind, the login, the text and, last, the display name. The display name
    // is set only where the typed nick differs from its lower-case login: "Alice_2" gives login
    // alice_2 and display name Alice_2, while "alice" leaves it empty.
    InputAction action;  // unused when `error` is set
    std::string_view error = "";
  };
  // Plain chat keeps its leading blank, but a command's text is trimmed: "/as  Alice_2   hi there
  // " yields "hi there". Empty and blank lines are no error and give a default action. Commands
  // without arguments accept trailing blanks yet refuse words, and they are case-sensitive. The
  // last row expects the escape character spelled out as \x1b, so that echoing a mistyped command
  // cannot drive the terminal.
  const Case cases[] = {
      {"!card", {InputKind::kChat, "viewer", "!card"}},
      {" !card", {InputKind::kChat, "viewer", " !card"}},  // kept as typed
      {"!card\r", {InputKind::kChat, "viewer", "!card"}},
      {"", {}},
      {"   ", {}},
      {"/as alice !card please", {InputKind::kChat, "alice", "!card please"}},
      {"/as  Alice_2   hi there ",  // the nick as typed is its display name
       {InputKind::kChat, "alice_2", "hi there", "Alice_2"}},
      {"/mod mo !cardpause", {InputKind::kModerator, "mo", "!cardpause"}},
      {"/mod Mo !cardresume",
       {InputKind::kModerator, "mo", "!cardresume", "Mo"}},
      {"/mod mo", {}, "Usage: /mod NICK text"},
      {"/mod bad-nick hi", {}, "(at most 25)."},
      {"/owner !tbdown", {InputKind::kOwner, "", "!tbdown"}},
      {"/redeem alice", {InputKind::kRedeem, "alice", ""}},
      {"/redeem  Alice ", {InputKind::kRedeem, "alice", "", "Alice"}},
      {"/redeem", {}, "Usage: /redeem NICK"},
      {"/redeem alice now", {}, "Usage: /redeem NICK"},
      {"/redeem bad-nick", {}, "(at most 25)."},
      {"/ping", {InputKind::kPing, "", ""}},
      {"/ping  ", {InputKind::kPing, "", ""}},
      {"/drop", {InputKind::kDrop, "", ""}},
      {"/help", {InputKind::kHelp, "", ""}},
      {"/as bad-nick hi",
       {},
       "The nick \"bad-nick\" may hold only letters, digits and underscore "
       "(at most 25)."},
      {"/as " + std::string(26, 'a') + " hi", {}, "(at most 25)."},
      {"/as caf\xc3\xa9 hi", {}, "(at most 25)."},
      {"/as alice", {}, "Usage: /as NICK text"},
      {"/as", {}, "Usage: /as NICK text"},
      {"/owner", {}, "Usage: /owner text"},
      {"/ping now", {}, "Usage: /ping"},
      {"/PING", {}, "Unknown command \"/PING\"; /help lists the commands."},
      {"/me waves", {}, "Unknown command \"/me\"; /help lists the commands."},
      {"/\x1b[2J", {}, "Unknown command \"/\\x1b[2J\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto action = ParseInput(c.line);
    // An empty error text marks a row that must parse, so a row expecting a failure has to name
    // some part of its message.
    if (c.error.empty()) {
      ASSERT_TRUE(action) << action.error().message;
      EXPECT_EQ(*action, c.action);
    } else {
      ASSERT_FALSE(action);
      // Searches for a part of the message, so rows may give just its telling end, such as "(at
      // most 25).", without repeating the nick.
      EXPECT_NE(action.error().message.find(c.error), std::string::npos)
          << action.error().message;
    }
  }
}

TEST(ParseInput, RefusesNicksThatAreNoLogin) {
  for (std::string_view nick : {"", "a-b", "a.b", "a b", "x!"}) {
    SCOPED_TRACE(nick);
    EXPECT_FALSE(IsLogin(nick));
  }
  // The accepted length runs from 1 to 25 characters, tested at both ends. Capitals pass here,
  // because ParseInput lowers the nick to a login itself.
  EXPECT_TRUE(IsLogin("a"));
  EXPECT_TRUE(IsLogin(std::string(25, 'Z')));
  EXPECT_FALSE(IsLogin(std::string(26, 'Z')));
}

// The stand-in must speak lines the bot's own parsers read as the real
// service's.
TEST(ServiceLines, AreReadByTheBotAsTheServiceMeansThem) {
  const std::string chat = ChatLineFrom("alice", "lanternhall", "!card now");
  EXPECT_EQ(chat,
            ":alice!alice@alice.tmi.twitch.tv PRIVMSG #lanternhall :!card now");
  const auto parsed = ParseChatLine(chat);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->userName, "alice");
  EXPECT_EQ(parsed->msg, "!card now");
  EXPECT_TRUE(IsKeepAlive(kKeepAlive));

  const auto welcome = WelcomeLines("Chorusdeck");
  // Stops the test on a wrong count before front() and back() are read, which would be undefined
  // on an empty vector.
  ASSERT_EQ(welcome.size(), 7u);
  EXPECT_EQ(welcome.front(), ":tmi.twitch.tv 001 chorusdeck :Welcome, GLHF!");
  EXPECT_EQ(welcome.back(), ":tmi.twitch.tv 376 chorusdeck :>");
  // The nick is given with a capital and expected in lower case throughout the line, as in the
  // welcome lines above.
  const auto joined = JoinLines("Chorusdeck", "lanternhall");
  EXPECT_EQ(joined.front(),
            ":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN "
            "#lanternhall");
  std::vector<std::string> all = welcome;
  all.insert(all.end(), joined.begin(), joined.end());
  for (const std::string& line : all) {
    SCOPED_TRACE(line);
    // Greeting lines must fall through all three of the bot's checks. Read as chat they would look
    // like a viewer speaking, and read as a rejection they would turn a good login into a failed
    // one.
    EXPECT_FALSE(ParseChatLine(line));  // echoed only
    EXPECT_FALSE(IsKeepAlive(line));
    EXPECT_FALSE(IsLoginRejection(line));
  }
}

// With tags, as the service sends them: the bot reads who speaks from them.
TEST(ServiceLines, CarryTheTagsTheBotReads) {
  EXPECT_EQ(CapabilityGrant("twitch.tv/tags twitch.tv/commands"),
            ":tmi.twitch.tv CAP * ACK :twitch.tv/tags twitch.tv/commands");
  EXPECT_TRUE(IsCapabilityGrant(CapabilityGrant("twitch.tv/tags")));
  // The same login must give the same id on every call, since the room-id check below recomputes
  // it and compares. Different people need different ids, or a viewer could be taken for the
  // owner.
  EXPECT_EQ(PracticeUserId("lanternhall"), PracticeUserId("lanternhall"));
  EXPECT_NE(PracticeUserId("lanternhall"), PracticeUserId("alice"));
  EXPECT_EQ(PracticeUserId("alice").size(), 9u);
  struct Case {
    Speaker speaker;
    std::string_view shownAs;
    bool owner;
    bool moderator;
  };
  // The owner's row leaves the moderator flag false and still expects the bot to see a moderator,
  // so owning the channel is enough. An empty display name falls back to the login, while "Mo" is
  // passed on as written.
  const Case cases[] = {
      {{"lanternhall", "", true, false}, "lanternhall", true, true},
      {{"mo", "Mo", false, true}, "Mo", false, true},
      {{"alice", "", false, false}, "alice", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speaker.login);
    const std::string line = TaggedChatLineFrom(
        c.speaker, "lanternhall", "0f8e-4d", 1700000000123, "!card now");
    const auto tagged = SplitTags(line);
    ASSERT_TRUE(tagged);
    // Once the tags are split off, the remainder must equal the untagged form exactly, so both
    // forms go through the same ParseChatLine.
    EXPECT_EQ(tagged->rest,
              ChatLineFrom(c.speaker.login, "lanternhall", "!card now"));
    const auto chat = ParseChatLine(tagged->rest);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->userName, c.speaker.login);
    EXPECT_EQ(TagValue(tagged->tags, "display-name"), c.shownAs);
    EXPECT_EQ(FindTag(tagged->tags, "id"), "0f8e-4d");
    EXPECT_EQ(FindTag(tagged->tags, "tmi-sent-ts"), "1700000000123");
    EXPECT_EQ(FindTag(tagged->tags, "room-id"), PracticeUserId("lanternhall"));
    // The name passed is "someone", matching neither the speaker nor the channel, so a true result
    // can come only from the tags.
    EXPECT_EQ(IsChannelOwner("someone", "lanternhall", tagged->tags), c.owner);
    EXPECT_EQ(IsModerator(tagged->tags), c.moderator);
    EXPECT_FALSE(IsFromOtherChannel(tagged->tags));
  }
  for (const std::string& line : TaggedJoinLines("Chorusdeck", "lanternhall")) {
    SCOPED_TRACE(line);
    const auto tagged = SplitTags(line);
    ASSERT_TRUE(tagged);
    EXPECT_FALSE(tagged->tags.empty());
    EXPECT_FALSE(ParseChatLine(tagged->rest));
  }
}

TEST(ParseBotLine, RecognisesTheBotsLines) {
  struct Case {
    std::string_view line;
    BotLine parsed;
  };
  // Lines that fit no known form give a default BotLine. A message's text starts after the first "
  // :", so "PRIVMSG #c :a :b" gives "a :b"; it may be empty, but the colon must be there. The PASS
  // row carries no password into the result. The fourth member is the id of the message replied
  // to, accepted on PRIVMSG but not on JOIN.
  const Case cases[] = {
      {"PASS oauth:x", {BotLineKind::kLogin, "", ""}},
      {"NICK Chorusdeck", {BotLineKind::kNick, "", "Chorusdeck"}},
      {"JOIN #lanternhall", {BotLineKind::kJoin, "lanternhall", ""}},
      {"PONG :tmi.twitch.tv", {BotLineKind::kPong, "", ""}},
      {"PRIVMSG #lanternhall :Your prompt is : Folk",
       {BotLineKind::kMessage, "lanternhall", "Your prompt is : Folk"}},
      {"PRIVMSG #c :a :b", {BotLineKind::kMessage, "c", "a :b"}},
      {"PRIVMSG #c :", {BotLineKind::kMessage, "c", ""}},
      {"PRIVMSG #c", {}},
      {"PONG :other.example", {}},
      {"PONG :tmi.twitch.tv ", {}},
      {"JOIN lanternhall", {}},
      {"CAP REQ :twitch.tv/tags twitch.tv/commands",
       {BotLineKind::kCapabilities, "", "twitch.tv/tags twitch.tv/commands"}},
      {"@reply-parent-msg-id=ab-1 PRIVMSG #c :Your prompt is : Folk",
       {BotLineKind::kMessage, "c", "Your prompt is : Folk", "ab-1"}},
      {"@reply-parent-msg-id=ab-1 JOIN #c", {}},
      {"@reply-parent-msg-id=ab-1", {}},
      {"CAP LS", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseBotLine(c.line), c.parsed);
  }
}

TEST(LineSplitter, CutsLinesWithinItsBound) {
  using Piece = LineSplitter::Piece;
  struct Case {
    const char* name;
    std::vector<std::string_view> chunks;
    bool finish;
    std::vector<Piece> lines;
  };
  // With a bound of 8, "123456789" comes out as "12345678" with its flag true; the 9 is dropped
  // and "ok" starts afresh. The line end does not count towards the bound, so eight characters and
  // CR LF are uncut, even though the CR arrives as a ninth byte. A CR is removed only directly
  // before LF, also when the two come in separate chunks.
  const Case cases[] = {
      {"whole lines", {"a\nb\r\n"}, false, {{"a"}, {"b"}}},
      {"split anywhere", {"ab", "c\r", "\nd", "\n"}, false, {{"abc"}, {"d"}}},
      {"empty lines", {"\n\r\n"}, false, {{""}, {""}}},
      {"unterminated waits", {"abc"}, false, {}},
      {"unterminated at the end", {"abc"}, true, {{"abc"}}},
      {"nothing at the end", {"a\n"}, true, {{"a"}}},
      {"exactly the bound", {"12345678\n"}, false, {{"12345678"}}},
      {"the bound and CR LF", {"12345678\r\n"}, false, {{"12345678"}}},
      {"one over", {"123456789\nok\n"}, false, {{"12345678", true}, {"ok"}}},
      {"far over, in pieces",
       {"1234", "56789abc", "def\nok\n"},
       false,
       {{"12345678", true}, {"ok"}}},
      {"a lone CR is kept", {"a\rb\n"}, false, {{"a\rb"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter(8);
    for (std::string_view chunk : c.chunks) splitter.Feed(chunk);
    // Finish hands over a last line that has no line end. After "a\n" nothing is pending, so it
    // must not add an empty piece.
    if (c.finish) splitter.Finish();
    std::vector<Piece> lines;
    while (!splitter.empty()) lines.push_back(splitter.Take());
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(RelayBotOutput, PrefixesEachLineAndKeepsTheColours) {
  // The colour reset stands after the line end, so it arrives at what looks like the start of a
  // new line. The relay has to pass it on without giving it a prefix of its own.
  const std::string yellowLine = std::string(kYellow) +
                                 "[Mar 5 09:07:00 PST] Connected!\n" +
                                 std::string(kColourEnd);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool end;
    std::string shown;
  };
  // The reset case cuts off the last four bytes, \x1b[0m, and sends them as a second read; still
  // only one prefix may appear. In "a line in pieces" the d stays held back because end is false.
  // An overlong line is passed on in full under a single prefix, unlike the LineSplitter, which
  // cuts.
  const Case cases[] = {
      {"a plain line",
       {"178  prompts available.\n"},
       false,
       "bot  | 178  prompts available.\n"},
      {"a coloured line", {yellowLine}, false, "bot  | " + yellowLine},
      {"two coloured lines",
       {yellowLine + yellowLine},
       false,
       "bot  | " + yellowLine + "bot  | " + yellowLine},
      {"the reset in a read of its own",
       {yellowLine.substr(0, yellowLine.size() - 4), "\x1b[0m"},
       false,
       "bot  | " + yellowLine},
      {"a line in pieces", {"ab", "c\nd"}, false, "bot  | abc\n"},
      {"an unfinished line at the end", {"abc"}, true, "bot  | abc\n"},
      {"an overlong line",
       {std::string(kMaxRelayLineBytes, 'x'), "yz\n"},
       false,
       "bot  | " + std::string(kMaxRelayLineBytes, 'x') + "yz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotOutput relay;
    std::string shown;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // The end flag goes only with the last chunk, since it also releases an unfinished line; set
      // earlier, it would break a line that is still arriving.
      shown +=
          RelayBotOutput(relay, c.chunks[i], c.end && i + 1 == c.chunks.size());
    }
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(BotMessageLine, ACardStandsOutAndTheNoticesDoNot) {
  const std::string card(kCardStyle);
  const std::string end(kColourEnd);
  const std::string marked = "Cards paused." + std::string(kRepeatMark);
  struct Case {
    std::string text;
    bool colours;
    std::string line;
  };
  // A notice is recognised by its whole text, with or without kRepeatMark after it, so "Cards
  // paused. Really" is styled as a card. Control characters in the bot's text are spelled out,
  // leaving the style and its end as the only real escape codes in the line.
  const Case cases[] = {
      {"Your prompt is : Folk", true,
       card + "<Chorusdeck> Your prompt is : Folk" + end},
      {"Your prompt is : Folk", false, "<Chorusdeck> Your prompt is : Folk"},
      {"Karte: \x1b[2J", true, card + "<Chorusdeck> Karte: \\x1b[2J" + end},
      {"Cards paused.", true, "<Chorusdeck> Cards paused."},
      {"Cards are back.", true, "<Chorusdeck> Cards are back."},
      {marked, true, "<Chorusdeck> " + marked},
      {"Cards paused. Really", true,
       card + "<Chorusdeck> Cards paused. Really" + end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BotMessageLine("Chorusdeck", c.text, c.colours), c.line);
  }
}

TEST(RelayBotOutput, HoldsBackAnUnfinishedLine) {
  BotOutput relay;
  EXPECT_EQ(RelayBotOutput(relay, "Conn", false), "");
  EXPECT_EQ(RelayBotOutput(relay, "ected\nnext", false), "bot  | Connected\n");
  // The held text is stored without the prefix, which is added when the line is released.
  EXPECT_EQ(relay.pending, "next");
}

// The password is compared whole: the line is "PASS " and it, exactly.
TEST(PasswordMatches, TakesOnlyTheWholePassword) {
  struct Case {
    std::string_view line;
    std::string_view password;
    bool matches;
  };
  // The near misses differ in one respect each: a character short, a character more, another last
  // character, lower-case "pass", a doubled space. "PASS " with an empty password would match by
  // plain comparison, so it needs a refusal of its own.
  const Case cases[] = {
      {"PASS oauth:practice-ab12", "oauth:practice-ab12", true},
      {"PASS oauth:practice-ab1", "oauth:practice-ab12", false},
      {"PASS oauth:practice-ab123", "oauth:practice-ab12", false},
      {"PASS oauth:practice-ab13", "oauth:practice-ab12", false},
      {"PASS oauth:practice", "oauth:practice-ab12", false},
      {"pass oauth:practice-ab12", "oauth:practice-ab12", false},
      {"PASS  oauth:practice-ab12", "oauth:practice-ab12", false},
      {"PASS ", "", false},  // no password is no login
      {"NICK oauth:practice-ab12", "oauth:practice-ab12", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(PasswordMatches(c.line, c.password), c.matches);
  }
}

}  // namespace
}  // namespace chorusdeck::practice
