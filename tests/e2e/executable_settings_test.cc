// The real executable's help, version and settings, and the console
// lines they shape (colours, stamps).
#include <gtest/gtest.h>

#include "e2e/executable_fixture.h"

namespace chorusdeck::executable_test {
namespace {

// Every run names a credentials file that does not exist, so a start that gets past its arguments
// ends with status 1 and the missing-file text. That tells an ignored argument from one that was
// answered, which ends with status 0.
TEST_F(ExecutableTest, HelpAndVersionAnswerAndOtherArgumentsAreIgnored) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::optional<std::string> out;  // exact, when known
  };
  const std::string missing =
      preamble() + missingNamedFile(scratch.path() + "/missing.json");
  const Case cases[] = {
      {{"--version"}, 0, "chorusdeck 1.1.0\n"},
      {{"--bogus", "--version"}, 0, "chorusdeck 1.1.0\n"},
      {{"--help-all"}, 0, std::nullopt},
      {{"--bogus"}, 1, missing},  // as without arguments
      {{"-h", "x"}, 1, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Launch launch = bot(BaseEnvironment(
        home, {"TWITCH_OAUTH_JSON=" + scratch.path() + "/missing.json"}));
    // bot() has already put the program's path in argv[0], so the case's arguments must go after
    // it.
    launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
    const auto run = RunProcess(launch);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "");
    // Runs with a known text end here; the only case without one, --help-all, goes on to the
    // search below.
    if (c.out) {
      EXPECT_EQ(run.out, *c.out);
      continue;
    }
    // "CHORUSDECK_REPLY=" keeps its equals sign because the bare name is also the start of
    // CHORUSDECK_REPLY_TEXT and would be found there. The status needles begin with a line end, so
    // a digit in running text cannot match.
    for (const char* needle : {"CHORUSDECK_SERVER",
                               "CHORUSDECK_CHANNEL",
                               "CHORUSDECK_NICK",
                               "CHORUSDECK_COOLDOWN",
                               "CHORUSDECK_REPLY_TEXT",
                               "CHORUSDECK_CARD_COMMANDS",
                               "CHORUSDECK_DRAW",
                               "CHORUSDECK_HISTORY",
                               "CHORUSDECK_AUTH_SERVER",
                               "CHORUSDECK_DECK",
                               "CHORUSDECK_BUILTIN",
                               "CHORUSDECK_REPLY=",
                               "CHORUSDECK_SHARED_CHAT",
                               "CHORUSDECK_SHOW_TAGS",
                               "!cardpause",
                               "refresh_token",
                               "TWITCH_OAUTH_JSON",
                               "NO_COLOR",
                               "Exit status",
                               "\n  0 ",
                               "\n  1 ",
                               "\n  2 "}) {
      EXPECT_NE(run.out.find(needle), std::string::npos) << needle;
    }
    // The count line of the preamble is absent, so the help comes in place of a normal start, not
    // after one.
    EXPECT_EQ(run.out.find("prompts available"), std::string::npos);
  }
}

// The short help is the first thing a newcomer reads: it must start with the
// usage, fit one 80 x 24 terminal, and point at the whole list.
TEST_F(ExecutableTest, ShortHelpFitsOneScreen) {
  Launch launch = bot(BaseEnvironment(home, {}));
  launch.argv.push_back("--help");
  const auto run = RunProcess(launch);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.starts_with("Usage: chorusdeck [--help | --help-all"))
      << run.out;
  size_t lines = 0;
  // `at` is the start of a line and `end` its line end: for "ab\ncd\n" the lengths are 2 and 2,
  // and `at` goes 0, 3, 6, where the loop stops.
  for (size_t at = 0; at < run.out.size();) {
    const size_t end = run.out.find('\n', at);
    // This must stop the test: npos + 1 wraps to 0, and the loop would start over without end.
    ASSERT_NE(end, std::string::npos) << "the help ends with a line end";
    // The length is in bytes without the line end, so a character of several UTF-8 bytes counts
    // more than once.
    EXPECT_LE(end - at, 80u) << run.out.substr(at, end - at);
    ++lines;
    at = end + 1;
  }
  EXPECT_LE(lines, 23u);  // and a prompt below it
  for (const char* needle :
       {"chorusdeck-practice", "chorusdeck-login --client-id",
        "CHORUSDECK_CHANNEL", "CHORUSDECK_OVERLAY", "--help-all"}) {
    EXPECT_NE(run.out.find(needle), std::string::npos) << needle;
  }
}

TEST_F(ExecutableTest, MalformedSettingsGiveOneLineAndStatus2) {
  struct Case {
    std::string variable;
    std::string value;
  };
  // Cases for one variable differ in what is wrong. Port 99999 is above 65535, the highest there
  // is. The 600-letter reply text does hold {prompt}, which "Your prompt is : " lacks, so its
  // length is what is tested. A CR LF ends an IRC message, so the QUIT after it would reach the
  // server as a command of its own.
  const Case cases[] = {
      {"CHORUSDECK_SERVER", "nocolon"},
      {"CHORUSDECK_SERVER", "host:0"},
      {"CHORUSDECK_SERVER", "host:99999"},
      {"CHORUSDECK_SERVER", "host:"},
      {"CHORUSDECK_SERVER", ":6697"},
      {"CHORUSDECK_SERVER", "http://x:1"},
      {"CHORUSDECK_SERVER", "irc://"},
      {"CHORUSDECK_SERVER", "a b:6697"},
      {"CHORUSDECK_SERVER", "::1:6697"},  // IPv6 needs brackets
      {"CHORUSDECK_SERVER", "[::1]6697"},
      {"CHORUSDECK_CHANNEL", "#lanternhall"},
      {"CHORUSDECK_CHANNEL", "bad-name"},
      {"CHORUSDECK_CHANNEL", std::string(26, 'a')},
      {"CHORUSDECK_CHANNEL", "caf\xc3\xa9"},
      {"CHORUSDECK_NICK", "My Bot"},
      {"CHORUSDECK_NICK", std::string(26, 'b')},
      {"CHORUSDECK_NICK", "red\x1b[31m"},  // shown, not obeyed
      {"CHORUSDECK_COOLDOWN", "abc"},
      {"CHORUSDECK_COOLDOWN", "-1"},
      {"CHORUSDECK_COOLDOWN", "3601"},
      {"CHORUSDECK_COOLDOWN", "1.5"},
      {"CHORUSDECK_COOLDOWN", "30s"},
      {"CHORUSDECK_REPLY_TEXT", "Your prompt is : "},
      {"CHORUSDECK_REPLY_TEXT", "{prompt}\r\nQUIT"},
      {"CHORUSDECK_REPLY_TEXT", std::string(600, 'x') + "{prompt}"},
      {"CHORUSDECK_CARD_COMMANDS", "card,!karte"},
      {"CHORUSDECK_CARD_COMMANDS", "card,tbdown"},
      {"CHORUSDECK_CARD_COMMANDS", ","},
      {"CHORUSDECK_CARD_COMMANDS", "card,cardpause"},
      {"CHORUSDECK_REPLY", "threaded"},
      {"CHORUSDECK_SHARED_CHAT", "everyone"},
      {"CHORUSDECK_SHOW_TAGS", "yes"},
      {"CHORUSDECK_DRAW", "Shuffle"},
      {"CHORUSDECK_DRAW", "deal"},
      {"CHORUSDECK_BUILTIN", "OFF"},
      {"CHORUSDECK_BUILTIN", "no"},
      {"CHORUSDECK_AUTH_SERVER", "http://id.twitch.tv"},  // plain, not local
      {"CHORUSDECK_AUTH_SERVER", "id.twitch.tv"},
      // Cannot be opened: refused at start, while the streamer is there.
      {"CHORUSDECK_HISTORY", scratch.path() + "/no such dir/cards.jsonl"},
      // A FIFO nobody reads: refused at once, not waited on.
      {"CHORUSDECK_HISTORY", scratch.MakeFifo("cards.fifo")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    // Credentials that do not exist: the settings are checked first.
    const auto run = RunProcess(bot(BaseEnvironment(
        home, {c.variable + "=" + c.value,
               "TWITCH_OAUTH_JSON=" + scratch.path() + "/missing.json"})));
    // Status 2 shows that the setting stopped the start; had it been accepted, the missing
    // credentials file would give status 1, as in the first test.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "");
    // The value is compared as VisibleText shows it, up to the closing quote and a space; the
    // reason that follows is left open.
    EXPECT_TRUE(
        run.out.starts_with(c.variable + ": \"" + VisibleText(c.value) + "\" "))
        << run.out;
    // One line end in all: the preamble alone has two, so it must not come first, and the line
    // break inside a refused value must not be printed as one.
    EXPECT_EQ(Count(run.out, "\n"), 1) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n"));
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  }
}

// The console of a whole session of the bot against `server` with `env`
// added: a viewer's line holding an escape sequence, a !card answered, the
// owner's !tbdown. Empty (and a failure) when the session does not go so.
std::string cardSession(FakeChatServer& server, const std::string& home,
                        const std::string& credentials,
                        std::vector<std::string> env) {
  env.push_back("TWITCH_OAUTH_JSON=" + credentials);
  env.push_back("CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port());
  auto child = ChildProcess::Start(bot(BaseEnvironment(home, env)));
  if (!child) {
    // The ASSERT macros return no value and so cannot be used in a function that returns a string;
    // the failure is added by hand.
    ADD_FAILURE() << child.error().message;
    return "";
  }
  auto session = server.Accept();
  const std::string login = defaultLogin();
  // The whole login must be in before going on, because its length is the offset at which the
  // reply is looked for below.
  if (!session || !session->WaitForBytes(login.size())) {
    ADD_FAILURE() << "no login: " << child->out();
    return "";
  }
  session->SendLine(ChatLine("viewer", "lanternhall", "\x1b[31mred\x1b[0m"));
  session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  // Waiting for the reply before the owner's command makes sure that the session holds an answered
  // card.
  EXPECT_TRUE(lineFrom(*session, login.size())
                  .starts_with("PRIVMSG #lanternhall :Your prompt is : "));
  session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_TRUE(session->WaitForClose());
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(child->err(), "");
  // A failed EXPECT above does not end the function, so the caller still gets the output to print.
  return child->out();
}

// `out` with its colour sequences, stamps, the time it was live and the
// prompt drawn masked.
std::string wordsOf(const std::string& out) {
  // Both patterns cover what differs from run to run: "Live for: 3.141593s" becomes "Live for:
  // Ns", and the card's text is replaced up to its line end.
  static const RE2 live(R"(Live for: [0-9]+\.[0-9]{6}s)");
  static const RE2 card(R"(Card for viewer: [^\n]*)");
  std::string words = masked(testing::WithoutColour(out));
  RE2::GlobalReplace(&words, live, "Live for: Ns");
  RE2::GlobalReplace(&words, card, "Card for viewer: PROMPT");
  return words;
}

TEST_F(ExecutableTest, NoColorSetAndNotEmptyTurnsOffTheColoursAlone) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool colours;
  };
  const Case cases[] = {
      {"unset", {}, true},
      {"empty: as if unset", {"NO_COLOR="}, true},
      {"set", {"NO_COLOR=1"}, false},
      {"any value", {"NO_COLOR=0"}, false},
  };
  FakeChatServer server;
  std::string words;  // of the first session, as every other must read
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = cardSession(server, home, credentials, c.env);
    // The preamble has neither stamp nor colour, even in a coloured session. Stopping here also
    // catches the empty string of a session that failed.
    ASSERT_TRUE(out.starts_with(preamble())) << out;
    if (c.colours) {
      // Each styled piece must be closed once, or its colour would run on into later lines; hence
      // the five opening styles together must equal the ends.
      EXPECT_EQ(Count(out, kYellow) + Count(out, kGreen) + Count(out, kCyan) +
                    Count(out, kCardStyle) + Count(out, kWarningStyle),
                Count(out, kColourEnd));
      EXPECT_EQ(Count(out, kCardStyle), 1) << out;  // the card alone
      EXPECT_GE(Count(out, kGreen), 2) << out;      // the viewer's two lines
    } else {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
    // The doubled backslash stands for one printed backslash: the viewer's escape byte appears as
    // the text \x1b, whether colours are on or off.
    EXPECT_EQ(Count(out, "] viewer: \\x1b[31mred\\x1b[0m\n"), 1) << out;
    EXPECT_EQ(Count(out, "] Card asked for!\n"), 1) << out;
    // The first session sets the wording, and the later ones must match it once colours and
    // varying parts are gone.
    if (words.empty()) words = wordsOf(out);
    EXPECT_EQ(wordsOf(out), words);
  }
}

TEST_F(ExecutableTest, StampsNameTheLocalZone) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  struct Case {
    const char* tz;
    std::string zone;  // as every stamp must end
  };
  // In a POSIX TZ value the offset is what is added to local time to get UTC, so XYZ-3 lies three
  // hours east and <-03>3 three hours west. The second is stamped as -0300, not by its bracketed
  // name.
  const Case cases[] = {
      {"XYZ-3", " XYZ] "},
      {"<-03>3", " -0300] "},  // a zone named only by its offset
  };
  FakeChatServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    const std::string out =
        cardSession(server, home, credentials, {"TZ=" + std::string(c.tz)});
    // masked() finds stamps of any zone, so a single stamp with another zone would make the right
    // side larger.
    EXPECT_EQ(Count(out, c.zone), Count(masked(out), "[STAMP] ")) << out;
    // Without a lower bound, an output with no stamps would pass the line above as 0 equal to 0.
    EXPECT_GE(Count(out, c.zone), 10) << out;
  }
}

}  // namespace
}  // namespace chorusdeck::executable_test
