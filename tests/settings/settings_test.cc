/*
 * Checks how settings come in from the environment and what becomes of them: the table of settings
 * is applied row by row, each parser takes or refuses a value, the help text is built from the
 * same rows, and a credentials file is chosen. Most tests run a table of cases through one
 * function and name the row in a SCOPED_TRACE, so a failure says which case broke. Refusals are
 * checked by their message, which has to name the source of the value and quote it with control
 * bytes made visible. Environment variables and the console's colours belong to the whole process,
 * so tests set them through scoped objects or put them back by hand.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"
#include "os/files.h"
#include "support/scoped_variable.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using testing::ScopedVariable;

// The value comes back untouched, spaces at both ends included. Trimming or refusing them is left
// to the parsers; ParseCooldown, for one, refuses " 5".
TEST(EnvValue, IsTheValueOrEmptyWhenUnset) {
  {
    // nullopt takes the variable out of the environment, so the check holds even where the shell
    // that started the test had set it.
    const ScopedVariable unset("CHORUSDECK_TEST_VALUE", std::nullopt);
    EXPECT_EQ(EnvValue("CHORUSDECK_TEST_VALUE"), "");
  }
  const ScopedVariable set("CHORUSDECK_TEST_VALUE", " a b ");
  EXPECT_EQ(EnvValue("CHORUSDECK_TEST_VALUE"), " a b ");
}

// A bad value is echoed in error messages, so a raw escape byte would reach the terminal and act
// there. It becomes the four characters \x1b, while the "[2J" after it is ordinary text and stays.
TEST(QuotedValue, QuotesAndShowsControlBytes) {
  EXPECT_EQ(QuotedValue("abc"), "\"abc\"");
  EXPECT_EQ(QuotedValue(""), "\"\"");
  EXPECT_EQ(QuotedValue("a\x1b[2Jb"), "\"a\\x1b[2Jb\"");
}

// A Setting that notes each value it is given, in `applied`, and refuses
// "bad".
Setting noting(const char* variable, std::vector<std::string>& applied) {
  // The lambda keeps a reference to `applied` and a bare pointer to the name, so the vector must
  // outlive the Setting and the name must be a literal or live as long.
  return {variable, [variable, &applied](std::string_view value) -> Status {
            // Noted before the check, so a refused value is in the list too. That is how
            // StopsAtTheFirstBadValue tells a row that was tried from one that was never reached.
            applied.push_back(std::string(variable) + "=" + std::string(value));
            if (value == "bad") {
              return Fail(std::string(variable) + ": " + QuotedValue(value) +
                          " is bad.");
            }
            // An empty Status is success, on which ApplySettings goes on to the next row.
            return {};
          }};
}

// B is unset and C is set to nothing; both must be passed over without a call to their apply,
// which would have left "CHORUSDECK_TEST_C=" in the list. Only D and A remain, in that order.
TEST(ApplySettings, AppliesWhatIsSetAndNotEmptyInTableOrder) {
  const ScopedVariable a("CHORUSDECK_TEST_A", "1");
  const ScopedVariable b("CHORUSDECK_TEST_B", std::nullopt);
  const ScopedVariable c("CHORUSDECK_TEST_C", "");
  const ScopedVariable d("CHORUSDECK_TEST_D", "4");
  std::vector<std::string> applied;
  // D first: the table's order, not the alphabet's.
  const Setting settings[] = {
      noting("CHORUSDECK_TEST_D", applied),
      noting("CHORUSDECK_TEST_B", applied),
      noting("CHORUSDECK_TEST_C", applied),
      noting("CHORUSDECK_TEST_A", applied),
  };
  ASSERT_TRUE(ApplySettings(settings));
  EXPECT_EQ(applied, (std::vector<std::string>{"CHORUSDECK_TEST_D=4",
                                               "CHORUSDECK_TEST_A=1"}));
  applied.clear();
  // A table without rows is a success, not an error.
  ASSERT_TRUE(ApplySettings({}));
  EXPECT_TRUE(applied.empty());
}

// B and C both hold a bad value, but only B's error comes back and C is never tried. A was applied
// before the failure and is not undone, so a caller that gets an error may have some settings
// changed already.
TEST(ApplySettings, StopsAtTheFirstBadValue) {
  const ScopedVariable a("CHORUSDECK_TEST_A", "good");
  const ScopedVariable b("CHORUSDECK_TEST_B", "bad");
  const ScopedVariable c("CHORUSDECK_TEST_C", "bad");
  std::vector<std::string> applied;
  const Setting settings[] = {
      noting("CHORUSDECK_TEST_A", applied),
      noting("CHORUSDECK_TEST_B", applied),
      noting("CHORUSDECK_TEST_C", applied),
  };
  const Status status = ApplySettings(settings);
  ASSERT_FALSE(status);
  // The row's own message is handed on as it is, with nothing put before or after it.
  EXPECT_EQ(status.error().message, "CHORUSDECK_TEST_B: \"bad\" is bad.");
  EXPECT_EQ(applied, (std::vector<std::string>{"CHORUSDECK_TEST_A=good",
                                               "CHORUSDECK_TEST_B=bad"}));
}

// The row for A has a variable and a help but nothing to call. Its variable is set, so it is the
// missing apply, not a missing value, that makes ApplySettings pass over it and go on to B.
TEST(ApplySettings, LeavesARowWithoutAnApplyToThePartThatReadsIt) {
  const ScopedVariable a("CHORUSDECK_TEST_A", "1");
  const ScopedVariable b("CHORUSDECK_TEST_B", "2");
  std::vector<std::string> applied;
  const Setting settings[] = {
      {.variable = "CHORUSDECK_TEST_A", .help = "read elsewhere"},
      noting("CHORUSDECK_TEST_B", applied),
  };
  ASSERT_TRUE(ApplySettings(settings));
  EXPECT_EQ(applied, (std::vector<std::string>{"CHORUSDECK_TEST_B=2"}));
  // A help's copy applies nothing.
  applied.clear();
  // B is still "2" in the environment here, so a copy that had kept its apply would have added an
  // entry to the list.
  ASSERT_TRUE(ApplySettings(ForHelp({noting("CHORUSDECK_TEST_B", applied)})));
  EXPECT_TRUE(applied.empty());
}

// Words are put on a line while it stays within 80 columns, counting what the line starts with.
// Spaces at the end of a line are dropped, and each result ends with a newline, even when there
// are no words.
TEST(FillLines, WrapsAtTheHelpWidthAndIndentsTheLinesAfterTheFirst) {
  // With "ww" added below this makes a word of 80 letters. After an indent of 2 it ends at column
  // 82, so it fits no line and has to stand alone and run over.
  const std::string w78(78, 'w');
  struct Case {
    const char* name;
    std::string first;
    // Spaces before each line after the first; the first line begins with `first` instead.
    size_t indent;
    std::string words;
    std::string text;
  };
  // The limits, in numbers: "ab " and 77 letters make exactly 80 and stay together. A start of 72
  // columns and a word of 10 make 82, so the word goes below. When the start is no wider than the
  // indent, going below would gain nothing, so even 90 letters stay on the first line.
  const Case cases[] = {
      {"after the start of the first line", "  AB  ", 6, "one two",
       "  AB  one two\n"},
      {"80 columns stay on one line", "", 0, "ab " + std::string(77, 'c'),
       "ab " + std::string(77, 'c') + "\n"},
      {"81 columns wrap, indented", "  A ", 4, "ab " + std::string(76, 'c'),
       "  A ab\n    " + std::string(76, 'c') + "\n"},
      {"a word too long for a line stands alone", "", 2, "a " + w78 + "ww b",
       "a\n  " + w78 + "ww\n  b\n"},
      {"after a long start, the first word goes below when it does not fit",
       std::string(70, 'L') + "  ", 4, "abcdefghij",
       std::string(70, 'L') + "\n    abcdefghij\n"},
      {"a start as wide as the indent takes a word of any length",
       std::string(4, ' '), 4, std::string(90, 'x'),
       "    " + std::string(90, 'x') + "\n"},
      {"runs of spaces count as one", "", 0, " a   b ", "a b\n"},
      {"no words", "  A  ", 4, "", "  A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FillLines(c.first, c.indent, c.words), c.text);
  }
}

// Help texts begin at column 22, counted from 0. "  NO_COLOR" takes 10 columns and is padded with
// 12 spaces, while "  CHORUSDECK_COOLDOWN=SECONDS" takes 29 and so gets its own line. The long
// help wraps after "card", at 22 + 57 = 79 columns, since " before" would make it 86. The brief
// form leaves out the "=SECONDS" part.
TEST(SettingsHelp, GivesEachRowItsEntryAndTheBriefOnesTheirLine) {
  // NO_COLOR has no brief, which keeps it out of the short help, and no value, so its entry in the
  // full help has no "=".
  const Setting settings[] = {
      {.variable = "CHORUSDECK_COOLDOWN",
       .value = "SECONDS",
       .help = "seconds (0 to 3600) a viewer waits after an answered card "
               "before the next is answered",
       .brief = "seconds a viewer waits between cards"},
      {.variable = "NO_COLOR", .help = "set: no colours"},
      {.variable = "CHORUSDECK_AUTH_SERVER",
       .value = "URL",
       .help = "x",
       .brief = "the identity service"},
  };
  // A term that reaches the help's column stands on a line of its own.
  const std::string all =
      "  CHORUSDECK_COOLDOWN=SECONDS\n"
      "                      seconds (0 to 3600) a viewer waits after an "
      "answered card\n"
      "                      before the next is answered\n"
      "  NO_COLOR            set: no colours\n"
      "  CHORUSDECK_AUTH_SERVER=URL\n"
      "                      x\n";
  EXPECT_EQ(SettingsHelp(settings), all);
  // Past the column, two spaces.
  const std::string brief =
      "  CHORUSDECK_COOLDOWN seconds a viewer waits between cards\n"
      "  CHORUSDECK_AUTH_SERVER  the identity service\n";
  // "  CHORUSDECK_COOLDOWN" ends at column 21, which leaves one space before the text. "
  // CHORUSDECK_AUTH_SERVER" ends at 24, past the column, and in the brief form it keeps its text
  // on the same line.
  EXPECT_EQ(BriefSettingsHelp(settings), brief);
  // The four parts are the start and end of the short help, then the start and end of the full
  // one. The flag of HelpText picks the pair and also which list of settings goes between them.
  const ProgramHelp help = {"short\n", "end\n", "all\n", "all end\n"};
  EXPECT_EQ(HelpText(help, false, settings), "short\n" + brief + "end\n");
  EXPECT_EQ(HelpText(help, true, settings), "all\n" + all + "all end\n");
}

// Unset and empty both leave the colours on, as ApplySettings calls no apply for either; any of
// the two would otherwise have to be told apart by the setting itself.
TEST(ColourSetting, TurnsTheColoursOffWhenSetAndNotEmpty) {
  const Setting settings[] = {ColourSetting()};
  // SetConsoleColours returns the state it replaces. That is how the test saves the state here and
  // reads it further down.
  const bool before = SetConsoleColours(true);
  for (const auto& [value, on] :
       {std::pair<std::optional<std::string>, bool>{std::nullopt, true},
        {"", true},
        {"1", false}}) {
    SCOPED_TRACE(value.value_or("unset"));
    const ScopedVariable noColor("NO_COLOR", value);
    // Colours are on at the start of each round, so only the setting can be what turns them off.
    SetConsoleColours(true);
    ASSERT_TRUE(ApplySettings(settings));
    // Reads by setting: the call returns what ApplySettings left behind and turns the colours on
    // again.
    EXPECT_EQ(SetConsoleColours(true), on);
  }
  // The colours are shared by the process, so the state found at the start is put back for the
  // tests that follow.
  SetConsoleColours(before);
}

// ParsedInto joins a parser and a variable into an apply. It writes through to the caller's
// variable, which must therefore outlive the Setting.
TEST(ParsedInto, StoresWhatTheParserReturnsAndNothingOnAFailure) {
  std::string nick = "Chorusdeck";
  const Setting setting{"CHORUSDECK_NICK", ParsedInto(ParseNick, nick)};
  EXPECT_EQ(std::string_view(setting.variable), "CHORUSDECK_NICK");
  ASSERT_TRUE(setting.apply("MyBot"));
  EXPECT_EQ(nick, "MyBot");
  const Status bad = setting.apply("My Bot");
  ASSERT_FALSE(bad);
  // The parser's error has to pass through unchanged, so it is compared with the one ParseNick
  // gives when called directly.
  EXPECT_EQ(bad.error(), ParseNick("My Bot").error());
  // A refused value leaves the last good one in place, not an empty or half-written one.
  EXPECT_EQ(nick, "MyBot");

  // The same with a type other than string: the target takes whatever the parser returns, here
  // std::chrono::seconds.
  std::chrono::seconds cooldown{7};
  const Setting seconds{"CHORUSDECK_COOLDOWN",
                        ParsedInto(ParseCooldown, cooldown)};
  ASSERT_TRUE(seconds.apply("30"));
  EXPECT_EQ(cooldown.count(), 30);
  ASSERT_FALSE(seconds.apply("3601"));
  EXPECT_EQ(cooldown.count(), 30);
}

// Goes through all 256 byte values, so a byte wrongly taken or refused shows up as a difference in
// the collected string.
TEST(IsLoginByte, TakesAsciiLettersDigitsAndUnderscoreAlone) {
  std::string taken;
  // The counter is an int because an eight-bit one could never reach 256 and the loop would not
  // end. Where char is signed, the cast makes the values from 128 up negative, and IsLoginByte has
  // to refuse those as well.
  for (int byte = 0; byte < 256; ++byte) {
    if (IsLoginByte(static_cast<char>(byte))) taken += static_cast<char>(byte);
  }
  // The bytes are collected in ascending order: digits, capitals, underscore, small letters.
  EXPECT_EQ(taken,
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
  // Compiles only while IsLoginByte can be evaluated at compile time.
  static_assert(IsLoginByte('a') && !IsLoginByte('-'));
}

TEST(ParseEndpoint, TakesHostAndPortWithTlsUnlessIrcScheme) {
  struct Case {
    std::string value;
    std::optional<Endpoint> endpoint;  // none: refused
  };
  // 253 characters is the longest a DNS name can be when written out, so this host is taken and
  // one letter more is refused.
  const std::string longHost(253, 'h');
  const Case cases[] = {
      {"irc.chat.twitch.tv:6697", Endpoint{"irc.chat.twitch.tv", "6697", true}},
      {"irc://127.0.0.1:6667", Endpoint{"127.0.0.1", "6667", false}},
      {"[::1]:6697", Endpoint{"::1", "6697", true}},
      {"irc://[fe80::1%eth0]:1", Endpoint{"fe80::1%eth0", "1", false}},
      {"localhost:65535", Endpoint{"localhost", "65535", true}},
      {longHost + ":1", Endpoint{longHost, "1", true}},
      {longHost + "h:1", std::nullopt},  // 254 bytes
      {"nocolon", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:99999", std::nullopt},
      {"host:123456", std::nullopt},
      {"host:", std::nullopt},
      {"host:66a", std::nullopt},
      {"host:+1", std::nullopt},
      {":6697", std::nullopt},
      {"http://x:1", std::nullopt},
      {"ircs://x:1", std::nullopt},
      {"irc://", std::nullopt},
      {"irc://irc://x:1", std::nullopt},
      {"a b:6697", std::nullopt},
      {"user@host:6697", std::nullopt},
      {"host/path:6697", std::nullopt},
      {"h\x7fst:6697", std::nullopt},
      {"::1:6697", std::nullopt},   // IPv6 without brackets
      {"[::1]6697", std::nullopt},  // no colon after the bracket
      {"[::1]", std::nullopt},
      {"[]:6697", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto endpoint = ParseEndpoint(c.value);
    if (c.endpoint) {
      ASSERT_TRUE(endpoint) << endpoint.error().message;
      EXPECT_EQ(*endpoint, *c.endpoint);
    } else {
      ASSERT_FALSE(endpoint);
      // The message starts with the variable's name, which tells the user what to change.
      EXPECT_TRUE(endpoint.error().message.starts_with("CHORUSDECK_SERVER: "))
          << endpoint.error().message;
    }
  }
}

// Pins the whole message, so a change of its wording has to be made here too. The second value
// shows that the quoted part is escaped in a real error.
TEST(ParseEndpoint, SaysWhatIsExpectedAndShowsControlBytes) {
  EXPECT_EQ(ParseEndpoint("nocolon").error().message,
            "CHORUSDECK_SERVER: \"nocolon\" is not an endpoint; expected "
            "host:port (TLS) or irc://host:port (plain text), such as "
            "irc.chat.twitch.tv:6697 or irc://127.0.0.1:6667.");
  EXPECT_TRUE(ParseEndpoint("a\x1b[2Jb")
                  .error()
                  .message.starts_with("CHORUSDECK_SERVER: \"a\\x1b[2Jb\" "));
}

// Twitch logins are lower case, so the channel is lowered whatever case it was given in, where
// ParseNick keeps the case.
TEST(ParseChannel, TakesALoginAndLowersIt) {
  struct Case {
    std::string value;
    std::optional<std::string> channel;  // none: refused
    // Only the end is compared; the start, with the variable and the quoted value, is checked for
    // each refused row below.
    std::string_view reason = "";        // the end of the error
  };
  // 25 characters is the limit and 26 is refused. '#' is no login byte either, so its check has to
  // come before the general one, or the user would not get the hint to leave it out.
  const Case cases[] = {
      {"lanternhall", "lanternhall"},
      {"LanternHall", "lanternhall"},
      {"my_chan_42", "my_chan_42"},
      {std::string(25, 'A'), std::string(25, 'a')},
      {std::string(26, 'a'), std::nullopt, " is longer than 25 characters."},
      {"#lanternhall", std::nullopt,
       " starts with '#'; give the name without it."},
      {"bad-name", std::nullopt,
       " may hold only letters, digits and underscore (a Twitch login "
       "name)."},
      {"two words", std::nullopt, "(a Twitch login name)."},
      {"caf\xc3\xa9", std::nullopt, "(a Twitch login name)."},
      {"", std::nullopt, " is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto channel = ParseChannel(c.value);
    if (c.channel) {
      ASSERT_TRUE(channel) << channel.error().message;
      EXPECT_EQ(*channel, *c.channel);
    } else {
      ASSERT_FALSE(channel);
      const std::string& message = channel.error().message;
      // The value can be put in as it is because no refused row holds a control byte; the two
      // bytes of the é are expected to be shown unchanged.
      EXPECT_TRUE(
          message.starts_with("CHORUSDECK_CHANNEL: \"" + c.value + "\" "))
          << message;
      EXPECT_TRUE(message.ends_with(c.reason)) << message;
    }
  }
}

// The same length and bytes as for a channel, but a good name comes back exactly as given.
TEST(ParseNick, TakesALoginAsItIs) {
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"Chorusdeck", true},
      {"MyBot_2", true},
      {std::string(25, 'b'), true},
      {std::string(26, 'b'), false},
      {"My Bot", false},
      {"#MyBot", false},
      {"bot!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto nick = ParseNick(c.value);
    ASSERT_EQ(nick.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*nick, c.value);  // the case is kept
    } else {
      EXPECT_TRUE(nick.error().message.starts_with("CHORUSDECK_NICK: \"" +
                                                   c.value + "\" "))
          << nick.error().message;
    }
  }
}

// The first argument takes the place that the variable's name has in the messages of ParseChannel
// and ParseNick, so a value from an option or a file is reported under its own source. The rules
// and the lowering of a channel stay the same.
TEST(ParseChannelFrom, NamesWhereTheValueCameFrom) {
  const auto channel = ParseChannelFrom("--channel", "MyChannel");
  ASSERT_TRUE(channel);
  EXPECT_EQ(*channel, "mychannel");
  const auto nick = ParseNickFrom("the file", "MyBot");
  ASSERT_TRUE(nick);
  EXPECT_EQ(*nick, "MyBot");
  EXPECT_EQ(ParseChannelFrom("--channel", "#x").error().message,
            "--channel: \"#x\" starts with '#'; give the name without it.");
  EXPECT_EQ(ParseNickFrom("the file", "a\x1b").error().message,
            "the file: \"a\\x1b\" may hold only letters, digits and "
            "underscore (a Twitch login name).");
}

TEST(ParseAuthServer, TakesHttpsOrLocalPlainHttp) {
  struct Case {
    std::string_view value;
    // What request paths are added to: a slash at the end is dropped, while a port stays.
    std::string base;  // empty: refused
    // Only the plain http row that is taken needs false; for refused rows the field is not looked
    // at.
    bool tls = true;
  };
  const Case cases[] = {
      {"https://id.twitch.tv", "https://id.twitch.tv"},
      {"https://id.example:8443", "https://id.example:8443"},
      {"https://id.example:8443/", "https://id.example:8443"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
      {"http://127.0.0.1", ""},  // a local service names its port
      {"http://id.twitch.tv", ""},
      {"http://127.0.0.1.example:80", ""},
      {"id.twitch.tv", ""},
      {"https://", ""},
      {"https://id.example:0", ""},
      {"https://id.example:99999", ""},
      {"https://id.example/path", ""},
      {"https://user@id.example", ""},
      {"https://id example", ""},
      {"ftp://id.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto parsed = ParseAuthServer(c.value);
    if (c.base.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(parsed.error().message.starts_with(
          "CHORUSDECK_AUTH_SERVER: \"" + std::string(c.value) + "\""));
      // The error must stay on one line.
      EXPECT_EQ(parsed.error().message.find('\n'), std::string::npos);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(parsed->base, c.base);
      EXPECT_EQ(parsed->tls, c.tls);
    }
  }
}

// Digits alone count: a sign, a space, a fraction or a unit is refused, not skipped. "0045" is
// read as decimal 45, not as octal, and a number too large for any integer type is refused and
// does not wrap around.
TEST(ParseCooldown, TakesWholeSecondsUpToAnHour) {
  const std::pair<std::string_view, std::optional<long long>> cases[] = {
      {"0", 0},
      {"1", 1},
      {"30", 30},
      {"3600", 3600},
      {"0045", 45},
      {"3601", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"5s", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [value, seconds] : cases) {
    SCOPED_TRACE(value);
    const auto parsed = ParseCooldown(value);
    // Stops the row here on a mismatch, since the next lines read `seconds` whenever the parse
    // succeeded.
    ASSERT_EQ(parsed.has_value(), seconds.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->count(), *seconds);
    } else {
      EXPECT_TRUE(parsed.error().message.starts_with(
          "CHORUSDECK_COOLDOWN: \"" + std::string(value) + "\" "));
    }
  }
  // The raw escape byte may not appear anywhere in the message, wherever the value is quoted.
  EXPECT_EQ(ParseCooldown("\x1b[2J").error().message.find('\x1b'),
            std::string::npos);
}

// Only A to Z are folded onto a to z, and the length must match, so neither "car" nor "cards" is
// "card".
TEST(SameCommand, IgnoresTheCaseOfAsciiLettersAlone) {
  struct Case {
    std::string_view word, command;
    bool same;
  };
  // '@' is 0x40 and '`' is 0x60: setting the 0x20 bit without checking for a letter first would
  // make them equal. The last bytes of É and é, 0x89 and 0xa9, differ by that same bit.
  const Case cases[] = {
      {"card", "card", true},
      {"Card", "card", true},
      {"CARD", "card", true},
      {"card", "KaRtE", false},
      {"TbDown", "tbdown", true},
      {"karte", "KARTE", true},
      {"cards", "card", false},  // a look-alike is another word
      {"car", "card", false},
      {"card_", "card", false},
      {"", "", true},
      // Bytes 32 apart that are no letters do not fold.
      {"@", "`", false},
      {"[", "{", false},
      {"_", "\x7f", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: ASCII letters only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " / " + std::string(c.command));
    EXPECT_EQ(SameCommand(c.word, c.command), c.same);
    // The order of the arguments must not matter, so each pair is also tried the other way round.
    EXPECT_EQ(SameCommand(c.command, c.word), c.same);
  }
  // Compiles only while SameCommand can be evaluated at compile time.
  static_assert(SameCommand("CaRd", "card"));
}

// A template is taken as it stands or refused with the reason. It must hold {prompt} in exactly
// this spelling, while {nick} is optional. Control bytes are refused because a line break ends an
// IRC message, and what follows it would be read as a command of its own.
TEST(ParseReplyTemplate, TakesOneLineWithThePromptPlaceholder) {
  // The length is counted with an empty prompt and the shortest nick, one letter: 511 + 1 + 0 =
  // 512 just fits. With one more "x" it is 513 and refused.
  const std::string longest = std::string(511, 'x') + "{nick}{prompt}";
  struct Case {
    std::string value;
    std::string_view problem;  // empty: taken as it is
  };
  // The row with a zero byte gives its length, 8 for "{prompt}", 1 for the zero and 1 for "x",
  // because a string built from the bare literal would end at the zero. "\xc2\x9b" is a control
  // character in two bytes, so looking at single bytes below 0x20 would miss it.
  const Case cases[] = {
      {"Your prompt is : {prompt}", ""},
      {"{prompt}", ""},
      {"@{nick} sing this: {prompt} ({prompt}, {nick})", ""},
      {"{Prompt} {prompt} {} {nick {prompt", ""},  // other braces are text
      {"Dein Lied: {prompt} \xe2\x99\xaa", ""},    // UTF-8 is text
      {longest, ""},  // 511 bytes and a one-letter nick: 512
      {"x" + longest,
       " makes replies over 512 bytes even before the prompt goes in"},
      {std::string(600, 'x') + "{prompt}",
       " makes replies over 512 bytes even before the prompt goes in"},
      {"Your prompt is : ", " holds no {prompt}"},
      {"Your prompt is : {Prompt}", " holds no {prompt}"},
      {"{nick}", " holds no {prompt}"},
      {"{prompt}\r\nPRIVMSG #x :owned", " holds a control byte"},
      {"{prompt}\n", " holds a control byte"},
      {std::string("{prompt}\0x", 10), " holds a control byte"},
      {"\t{prompt}", " holds a control byte"},
      {"{prompt}\x1b[2J", " holds a control byte"},
      {"{prompt}\x7f", " holds a control byte"},
      {"{prompt}\xc2\x9b", " holds a control byte"},  // C1 in UTF-8
  };
  for (const Case& c : cases) {
    // Some values hold control bytes, so the trace shows them in visible form.
    SCOPED_TRACE(VisibleText(c.value));
    const auto parsed = ParseReplyTemplate(c.value);
    if (c.problem.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, c.value);
      continue;
    }
    ASSERT_FALSE(parsed);
    const std::string& message = parsed.error().message;
    EXPECT_TRUE(
        message.starts_with("CHORUSDECK_REPLY_TEXT: " + QuotedValue(c.value) +
                            std::string(c.problem) + "; it takes "))
        << message;
    EXPECT_TRUE(message.ends_with(" such as \"Your prompt is : {prompt}\"."))
        << message;
    EXPECT_EQ(message.find('\n'), std::string::npos);
    // The refusal quotes the very value that held the control byte, so it must not pass that byte
    // on.
    EXPECT_EQ(message.find('\x1b'), std::string::npos);
  }
}

// Goes once from left to right and copies what it puts in without looking at it, so a viewer's
// prompt that holds "{nick}" stays text.
TEST(FillReply, ReplacesEachPlaceholderInOnePass) {
  struct Case {
    std::string_view replyTemplate, prompt, nick, reply;
  };
  // Two replacements one after the other would fail the fourth row: "{prompt} for {nick}" would
  // first become "{nick} for {nick}" and then "{prompt} for {prompt}". In "{{prompt}}" the outer
  // braces are text and only the inner placeholder is replaced, which gives "{x}".
  const Case cases[] = {
      {"Your prompt is : {prompt}", "Rock", "alice", "Your prompt is : Rock"},
      {"@{nick}: {prompt}!", "Rock", "alice", "@alice: Rock!"},
      {"{prompt}{prompt}{nick}{nick}", "a", "b", "aabb"},
      // What is put in is not read again.
      {"{prompt} for {nick}", "{nick}", "{prompt}", "{nick} for {prompt}"},
      {"{prompt}", "{prompt}{prompt}", "n", "{prompt}{prompt}"},
      // Other braces stay as they are.
      {"{{prompt}} {Nick} {nick", "x", "n", "{x} {Nick} {nick"},
      {"{prompt}{", "x", "n", "x{"},
      {"{prompt}", "", "n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replyTemplate);
    EXPECT_EQ(FillReply(c.replyTemplate, c.prompt, c.nick), c.reply);
  }
}

// The value is split at commas and nothing is trimmed, so the space in "card, karte" belongs to
// the second word and gets it refused. One bad word refuses the whole list.
TEST(ParseCardCommands, TakesCommaSeparatedCommandWords) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string value;
    std::optional<Words> words;  // none: refused
    std::string reason = "";     // what follows the quoted value
  };
  // An empty value and an empty word have separate reasons. The reserved commands are compared
  // without regard to case, so "TbDown" is refused, but as whole words, so "cardpauses" is taken.
  // An accepted word keeps the case it was given in.
  const Case cases[] = {
      {"card", Words{"card"}},
      {"card,prompt,karte", Words{"card", "prompt", "karte"}},
      {"Karte,SONG_2", Words{"Karte", "SONG_2"}},  // kept as given
      {std::string(25, 'k'), Words{std::string(25, 'k')}},
      {"", std::nullopt, " is empty;"},
      {",", std::nullopt, " holds an empty word;"},
      {"card,", std::nullopt, " holds an empty word;"},
      {"card,,karte", std::nullopt, " holds an empty word;"},
      {"card,!karte", std::nullopt, " holds \"!karte\"; give it without '!';"},
      {"card, karte", std::nullopt, " holds \" karte\", not a command word;"},
      {"card;karte", std::nullopt,
       " holds \"card;karte\", not a command word;"},
      {"k\xc3\xa4rtchen", std::nullopt,
       " holds \"k\xc3\xa4rtchen\", not a command word;"},
      {"card\x1b[2J", std::nullopt,
       " holds \"card\\x1b[2J\", not a command word;"},
      {"card," + std::string(26, 'k'), std::nullopt,
       " holds \"" + std::string(26, 'k') + "\", not a command word;"},
      {"card,tbdown", std::nullopt,
       " holds \"tbdown\", the owner's shutdown command;"},
      {"TbDown", std::nullopt, " holds \"TbDown\", the owner's shutdown"},
      {"card,cardpause", std::nullopt,
       " holds \"cardpause\", the moderators' pause;"},
      {"CardResume", std::nullopt,
       " holds \"CardResume\", the moderators' pause;"},
      {"cardpauses", Words{"cardpauses"}},  // another word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VisibleText(c.value));
    const auto parsed = ParseCardCommands(c.value);
    if (c.words) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.words);
      continue;
    }
    ASSERT_FALSE(parsed);
    const std::string& message = parsed.error().message;
    const std::string start =
        "CHORUSDECK_CARD_COMMANDS: " + QuotedValue(c.value);
    EXPECT_TRUE(message.starts_with(start)) << message;
    // Comparing the position, not just asking whether the reason occurs, pins it directly behind
    // the quoted value; a missing reason gives npos and fails as well.
    EXPECT_EQ(message.find(c.reason), start.size()) << message;
    EXPECT_TRUE(
        message.ends_with(" it takes command words without '!' separated by "
                          "commas, such as card,prompt,karte: letters, digits "
                          "and underscore, at most 25 each, and not tbdown, "
                          "cardpause or cardresume."))
        << message;
    EXPECT_EQ(message.find('\x1b'), std::string::npos);
  }
}

// The two words must match exactly: neither the case nor a space at the front is forgiven, and a
// longer word that starts with "thread" is refused.
TEST(ParseReplyMode, TakesThreadOrPlain) {
  EXPECT_EQ(ParseReplyMode("thread"), ReplyMode::kThread);
  EXPECT_EQ(ParseReplyMode("plain"), ReplyMode::kPlain);
  for (const std::string_view bad : {"Thread", "threaded", " plain", "1"}) {
    SCOPED_TRACE(bad);
    const auto parsed = ParseReplyMode(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message,
              "CHORUSDECK_REPLY: \"" + std::string(bad) +
                  "\" is not a way to reply; expected thread (a card's reply "
                  "answers the viewer's message, the default) or plain (a "
                  "message of its own).");
  }
}

// The whole value is compared, so "all" with something behind it is refused, and the refusal shows
// its escape byte in visible form.
TEST(ParseSharedChat, TakesOwnOrAll) {
  EXPECT_EQ(ParseSharedChat("own"), SharedChat::kOwn);
  EXPECT_EQ(ParseSharedChat("all"), SharedChat::kAll);
  for (const std::string_view bad : {"ALL", "yes", "all\x1b[2J"}) {
    SCOPED_TRACE(VisibleText(bad));
    const auto parsed = ParseSharedChat(bad);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message.starts_with(
        "CHORUSDECK_SHARED_CHAT: " + QuotedValue(bad) +
        " is neither own nor all;"))
        << parsed.error().message;
  }
}

// Only the single digits count, so "true" and "10" are errors and not a guess at on or off.
TEST(ParseShowTags, TakesOneOrZero) {
  EXPECT_EQ(ParseShowTags("1"), true);
  // The false here is the parsed value; a refusal is a result without a value and is not the same
  // thing.
  EXPECT_EQ(ParseShowTags("0"), false);
  for (const std::string_view bad : {"yes", "on", "10", "true"}) {
    SCOPED_TRACE(bad);
    const auto parsed = ParseShowTags(bad);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message.starts_with("CHORUSDECK_SHOW_TAGS: \"" +
                                                   std::string(bad) +
                                                   "\" is neither 1 nor 0;"))
        << parsed.error().message;
  }
}

// The question whether a file exists is passed in as a function, so the order of the search can be
// tested without touching the disk. Reading looks at the named file alone if there is one, else at
// the user's and then the system's. Writing asks nothing and never picks the system's.
TEST(ChooseCredentials, ReadsTheFirstPlaceThatHoldsAFileAndWritesNoneInEtc) {
  using enum CredentialsUse;
  const std::string named = "/run/named.json";
  // Windows joins the parts with its own separator.
  const std::string user = kPosixFileSystem ? "/home/u/.twitch/oauth.json"
                                            : "/home/u\\.twitch\\oauth.json";
  const std::string system(kSystemCredentials);
  // An empty home still gets the parts joined to it, which gives a path from the root.
  const std::string homeless =
      kPosixFileSystem ? "/.twitch/oauth.json" : "\\.twitch\\oauth.json";
  if (kPosixFileSystem) {
    EXPECT_EQ(system, "/etc/twitch/oauth.json");
  } else {
    EXPECT_TRUE(system.ends_with("\\twitch\\oauth.json")) << system;
  }
  struct Case {
    const char* name;
    CredentialsUse use;
    std::string_view oauthJson, home;
    std::vector<std::string> existing;
    // Written as path, inHome, passedOver. passedOver is the user's file when it was looked for
    // and not found, so that a caller can name it.
    CredentialsChoice choice;
    std::vector<std::string> asked;  // of `exists`, in order
  };
  // A named file that is missing gives no path, even though the user's and the system's exist:
  // falling back would quietly use other credentials than the ones asked for. Without a home,
  // reading still tries the path from the root, but writing gives no path at all.
  const Case cases[] = {
      {"named", kRead, named, "/home/u", {named}, {named, false, ""}, {named}},
      {"named alone, though missing",
       kRead,
       named,
       "/home/u",
       {user, system},
       {"", false, ""},
       {named}},
      {"the user's",
       kRead,
       "",
       "/home/u",
       {user, system},
       {user, true, ""},
       {user}},
      {"the system's, the user's passed over",
       kRead,
       "",
       "/home/u",
       {system},
       {system, false, user},
       {user, system}},
      {"none", kRead, "", "/home/u", {}, {"", false, user}, {user, system}},
      {"no HOME: from the root",
       kRead,
       "",
       "",
       {homeless},
       {homeless, true, ""},
       {homeless}},
      {"no HOME: the system's",
       kRead,
       "",
       "",
       {system},
       {system, false, homeless},
       {homeless, system}},
      {"writing the named",
       kWrite,
       named,
       "/home/u",
       {},
       {named, false, ""},
       {}},
      {"writing the user's, never the system's",
       kWrite,
       "",
       "/home/u",
       {system},
       {user, true, ""},
       {}},
      {"writing without HOME", kWrite, "", "", {system}, {"", false, ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    // The lambda notes each path before answering, so `asked` holds both which files were looked
    // for and in what order.
    const CredentialsChoice choice = ChooseCredentials(
        c.use, c.oauthJson, c.home, [&](const std::string& path) {
          asked.push_back(path);
          return std::ranges::find(c.existing, path) != c.existing.end();
        });
    EXPECT_EQ(choice.path, c.choice.path);
    EXPECT_EQ(choice.inHome, c.choice.inHome);
    EXPECT_EQ(choice.passedOver, c.choice.passedOver);
    // Catches a search that gets the right answer but looks further than it should, such as past a
    // named file.
    EXPECT_EQ(asked, c.asked);
  }
}

// Without a named file, the last part of the bot's path is replaced by broadcaster.json and inHome
// is carried over. If the bot has no file there is no folder to look in, and the choice is empty.
// Whether the chosen file exists is not asked here.
TEST(ChooseBroadcasterCredentials, TakesTheNamedFileElseOneBesideTheBots) {
  // The home's path uses the system's own separator, the other rows a plain slash, so on Windows
  // both kinds have to be found as the end of the folder.
  const std::string sep(1, kPathSeparator);
  struct Case {
    const char* name;
    std::string_view broadcasterJson;
    CredentialsChoice bot;
    CredentialsChoice choice;
  };
  const Case cases[] = {
      {"named",
       "/run/owner.json",
       {"/home/u/.twitch/oauth.json", true, ""},
       {"/run/owner.json", false, ""}},
      {"beside the bot's in the home",
       "",
       {"/home/u" + sep + ".twitch" + sep + "oauth.json", true, ""},
       {"/home/u" + sep + ".twitch" + sep + "broadcaster.json", true, ""}},
      {"beside the bot's named one",
       "",
       {"/srv/bot/creds.json", false, ""},
       {"/srv/bot/broadcaster.json", false, ""}},
      {"beside a bot's file in the root",
       "",
       {"/oauth.json", false, ""},
       {"/broadcaster.json", false, ""}},
      {"beside a bot's file of the working folder",
       "",
       {"oauth.json", false, ""},
       {"broadcaster.json", false, ""}},
      {"no bot's file", "", {"", false, ""}, {"", false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CredentialsChoice choice =
        ChooseBroadcasterCredentials(c.broadcasterJson, c.bot);
    EXPECT_EQ(choice.path, c.choice.path);
    EXPECT_EQ(choice.inHome, c.choice.inHome);
    EXPECT_EQ(choice.passedOver, "");
  }
}

// Runs the choice against real variables and files, where the ChooseCredentials test passes in its
// own. Each named file is set in a block of its own, so that only one is in force at a time.
TEST(CredentialsPath, LooksAtTheFileSystemAndTheVariables) {
  using enum CredentialsUse;
  const testing::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string file = scratch.Write("oauth.json", "{}");
  const std::string home = scratch.path() + "/home";
  std::filesystem::create_directories(home + "/.twitch");
  // Built with JoinPath so that the separators match those of the returned path, which is compared
  // as text.
  const std::string user = JoinPath(JoinPath(home, ".twitch"), "oauth.json");
  scratch.Write("home/.twitch/oauth.json", "{}");
  // The variable that names the home differs between systems, so its name is asked for and not
  // written out.
  const ScopedVariable homeVariable(std::string(HomeVariable()), home);
  {
    const ScopedVariable named("TWITCH_OAUTH_JSON", file);
    EXPECT_EQ(CredentialsPath(kRead).path, file);
  }
  {
    const ScopedVariable named("TWITCH_OAUTH_JSON",
                               scratch.path() + "/missing.json");
    // The same missing file gives no path for reading but its own path for writing, since writing
    // may create it.
    EXPECT_EQ(CredentialsPath(kRead).path, "");
    EXPECT_EQ(CredentialsPath(kWrite).path, scratch.path() + "/missing.json");
  }
  {
    // Not ENOENT but ENOTDIR: taken, for reading it to say why. On Windows
    // a path through a file names nothing.
    const ScopedVariable named("TWITCH_OAUTH_JSON", file + "/below");
    EXPECT_EQ(CredentialsPath(kRead).path,
              kPosixFileSystem ? file + "/below" : "");
  }
  // From here on no file is named, so the search goes on to the home directory set above.
  const ScopedVariable unnamed("TWITCH_OAUTH_JSON", std::nullopt);
  const CredentialsChoice read = CredentialsPath(kRead);
  EXPECT_EQ(read.path, user);
  EXPECT_TRUE(read.inHome);
  std::filesystem::remove(user);
  // Whether the system file is there is the machine's affair.
  EXPECT_EQ(CredentialsPath(kRead).passedOver, user);
  // The user's file was just removed, yet its path is still the one to write to: writing does not
  // depend on the file being there.
  EXPECT_EQ(CredentialsPath(kWrite).path, user);
}

}  // namespace
// The flag says whether the system uses POSIX paths and is passed in, so both forms can be tested
// on either system. With true the text comes back unchanged.
TEST(WithLocalPaths, NamesTheFilesWhereWindowsKeepsThem) {
  const std::string help =
      "default $HOME/.twitch/oauth.json, else /etc/twitch/oauth.json;\n"
      "(~/.twitch/oauth.json -> ~/secrets/oauth.json) and "
      "/etc/chorusdeck/strings.json;\n"
      "in $XDG_RUNTIME_DIR/chorusdeck (else ~/.local/state/chorusdeck),";
  EXPECT_EQ(WithLocalPaths(help, true), help);
  // Known paths are replaced, not each slash or tilde, so "~/secrets/oauth.json" stays as it is.
  // $HOME and ~ before .twitch both become %USERPROFILE%, and the runtime folder with its "(else
  // ...)" shrinks to the single folder used on Windows.
  EXPECT_EQ(WithLocalPaths(help, false),
            "default %USERPROFILE%\\.twitch\\oauth.json, else "
            "%ProgramData%\\twitch\\oauth.json;\n"
            "(%USERPROFILE%\\.twitch\\oauth.json -> ~/secrets/oauth.json) and "
            "%ProgramData%\\Chorusdeck\\strings.json;\n"
            "in %LOCALAPPDATA%\\Chorusdeck,");
  EXPECT_EQ(WithLocalPaths("no path", false), "no path");
}

}  // namespace chorusdeck
