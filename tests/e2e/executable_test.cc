// The real executable, run as a child process with a controlled
// environment: its exact console bytes and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/reply_desk.h"
#include "console/console.h"
#include "deck/deck.h"
#include "fixtures/fake_chat_server.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::BaseEnvironment;
using testing::ChatLine;
using testing::ChildProcess;
using testing::Count;
using testing::DeadPort;
using testing::FakeChatServer;
using testing::Launch;
using testing::RunProcess;
using testing::ScratchDir;
using testing::TlsIdentity;

constexpr std::string_view kSystemCredentials = "/etc/twitch/oauth.json";
constexpr std::string_view kCountLine = "178  prompts available.\n";
constexpr std::string_view kPassword = "oauth:e2e-s3cret";
// What the bot asks of the chat service before its login.
constexpr std::string_view kCapRequest =
    "CAP REQ :twitch.tv/tags twitch.tv/commands\r\n";

// Stamps vary; the tests compare lines with "[STAMP]" in their place.
std::string masked(std::string_view text) {
  static const RE2 stamp(
      R"(\[[A-Z][a-z]{2} [1-3]?[0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] )"
      R"([A-Za-z0-9+-]{1,16}\])");
  std::string out(text);
  RE2::GlobalReplace(&out, stamp, "[STAMP]");
  return out;
}

std::string yellow(std::string_view text) {
  return std::string(kYellow) + "[STAMP] " + std::string(text) + "\n" +
         std::string(kColourEnd);
}

// A warning the streamer must act on: a style of its own.
std::string streamerWarning(std::string_view text) {
  return std::string(kWarningStyle) + "[STAMP] " + std::string(text) + "\n" +
         std::string(kColourEnd);
}

std::string cyan(std::string_view text) {
  return std::string(kCyan) + "[STAMP] " + std::string(text) + "\n" +
         std::string(kColourEnd);
}

// The pattern of the closing line, with any uptime.
std::string closingPattern(std::string_view server) {
  return RE2::QuoteMeta(std::string(kYellow) +
                        "[STAMP] Closed connection from " +
                        std::string(server) + "! | Live for: ") +
         R"([0-9]+\.[0-9]{6}s\n)" + RE2::QuoteMeta(std::string(kColourEnd));
}

// The folder of the bot's executable, or of the copy a child runs.
std::string binaryDir(const std::string& program = CHORUSDECK_BINARY) {
  return std::filesystem::canonical(program).parent_path().string();
}

// What every run without a bonus file beside the binary prints first.
std::string noBonusLine(const std::string& dir) {
  return "Could not read `strings.json`, will only have builtin prompts. File "
         "reading error open " +
         dir + "/strings.json: No such file or directory\n";
}

std::string preamble(const std::string& program = CHORUSDECK_BINARY) {
  return noBonusLine(binaryDir(program)) + std::string(kCountLine);
}

constexpr std::string_view kCreateHint =
    "Create it with chorusdeck-login --client-id <id> (README: Your first "
    "stream).\n";

// What follows the preamble when TWITCH_OAUTH_JSON names no file.
std::string missingNamedFile(const std::string& path) {
  return "The credentials file " + VisibleText(path) +
         " that TWITCH_OAUTH_JSON names does not exist.\n" +
         std::string(kCreateHint);
}

Launch bot(std::vector<std::string> env) {
  Launch launch;
  launch.argv = {CHORUSDECK_BINARY};
  launch.env = std::move(env);
  return launch;
}

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    home = scratch.path() + "/home";
    std::filesystem::create_directories(home);
    ASSERT_FALSE(std::filesystem::exists(binaryDir() + "/strings.json"))
        << "a bonus file beside the binary changes every expected output";
  }

  std::string WriteUserCredentials(std::string_view content) {
    std::filesystem::create_directories(home + "/.twitch");
    return scratch.Write("home/.twitch/oauth.json", content);
  }

  ScratchDir scratch;
  std::string home;
};

// Everything the child needs, made before fork: it runs between fork and
// exec and so only makes system calls.
struct SystemCredentials {
  std::string scratch;  // a directory of the test's own for the overlay
  std::string upper;
  std::string work;
  std::string overlayOptions;
  std::optional<std::string> content;  // none: no file at all

  SystemCredentials(const std::string& dir, std::optional<std::string> text)
      : scratch(dir),
        upper(dir + "/upper"),
        work(dir + "/work"),
        overlayOptions("lowerdir=/etc,upperdir=" + upper + ",workdir=" + work),
        content(std::move(text)) {}

  // In a mount namespace of the child's own, /etc/twitch/oauth.json holds
  // `content` or does not exist, whatever the machine has. An existing
  // /etc/twitch is covered with an empty tmpfs; a missing one is made in
  // an overlay of /etc whose changes live in a tmpfs. Nothing outside the
  // namespace changes.
  bool Apply() const {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return false;
    }
    struct stat st;
    if (::stat("/etc/twitch", &st) == 0) {
      if (::mount("tmpfs", "/etc/twitch", "tmpfs", 0, "mode=0755") != 0) {
        return false;
      }
    } else if (content) {
      if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0 ||
          ::mkdir(upper.c_str(), 0755) != 0 ||
          ::mkdir(work.c_str(), 0755) != 0 ||
          ::mount("overlay", "/etc", "overlay", 0, overlayOptions.c_str()) !=
              0 ||
          ::mkdir("/etc/twitch", 0755) != 0) {
        return false;
      }
    }
    if (!content) return true;
    const int fd = ::open("/etc/twitch/oauth.json",
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, content->data(), content->size()) ==
                         static_cast<ssize_t>(content->size());
    ::close(fd);
    return written;
  }
};

TEST_F(ExecutableTest, SystemCredentialsFileIsTheLastResort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  struct Case {
    const char* name;
    std::optional<std::string> systemFile;
    int status;
    std::string after;  // what follows the warning
  };
  const std::string warning =
      yellow("Warning " + home + "/.twitch/oauth.json doesn't exist, trying " +
             std::string(kSystemCredentials) + " next!");
  const Case cases[] = {
      {"neither file exists", std::nullopt, 1,
       yellow("Error /etc/twitch/oauth.json doesn't exist either, bailing!") +
           std::string(kCreateHint)},
      // Invalid JSON ends the run before any connection.
      {"the system file exists", "not json", 1,
       "ReadCredentials: /etc/twitch/oauth.json: invalid JSON at byte 2\n"
       "Aborting...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir overlay;
    const SystemCredentials system(overlay.path(), c.systemFile);
    FakeChatServer server;
    Launch launch = bot(BaseEnvironment(
        home, {"CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()}));
    launch.setup = [&system] { return system.Apply(); };
    const auto run = RunProcess(launch);
    if (run.status == testing::kSetupFailed) {
      GTEST_SKIP() << "no private mount namespace here: " << run.err;
    }
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(masked(run.out), preamble() + warning + c.after);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(server.Accept(0ms));  // nothing dialled
  }
}

TEST_F(ExecutableTest, AMissingCredentialsPathIsNamedWithTheNextStep) {
  // Shown, not obeyed: the path is outside text.
  const std::string missing = scratch.path() + "/missing\x1b[2J.json";
  const auto run =
      RunProcess(bot(BaseEnvironment(home, {"TWITCH_OAUTH_JSON=" + missing})));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, preamble() + missingNamedFile(missing));
  EXPECT_NE(run.out.find("missing\\x1b[2J.json"), std::string::npos);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.err, "");
}

TEST_F(ExecutableTest, CredentialsThatCannotBeLoadedAbortWithStatus1) {
  const std::string userFile = WriteUserCredentials("not json");
  const std::string decodeError =
      "ReadCredentials: " + userFile + ": invalid JSON at byte 2\n";
  const std::string big = scratch.Write(
      "big.json", R"({"password": ")" + std::string(1024 * 1024, 'x') + "\"}");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {"unset: the per-user file", {}, decodeError},
      {"empty: as if unset", {"TWITCH_OAUTH_JSON="}, decodeError},
      {"a directory passes the existence test",
       {"TWITCH_OAUTH_JSON=" + scratch.path()},
       "read " + scratch.path() + ": Is a directory\n"},
      // Read no further than the bound: an endless source ends at once.
      {"an endless source",
       {"TWITCH_OAUTH_JSON=/dev/zero"},
       "read /dev/zero: the file is larger than 1 MiB\n"},
      {"a file over 1 MiB",
       {"TWITCH_OAUTH_JSON=" + big},
       "read " + big + ": the file is larger than 1 MiB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatServer server;
    std::vector<std::string> env = c.env;
    env.push_back("CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port());
    const auto run = RunProcess(bot(BaseEnvironment(home, env)), 10s);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, preamble() + c.error + "Aborting...\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(server.Accept(0ms));
  }
}

TEST_F(ExecutableTest, ATokenHoldingAControlByteOrSpaceAbortsWithStatus1) {
  using namespace std::string_literals;
  const std::string bytes[] = {"\r", "\n",   "\r\n", "\0"s, " ",
                               "\t", "\x7f", "\x01", "\x1f"};
  constexpr std::string_view kBefore = "Tk5before";
  constexpr std::string_view kAfter = "Tk5after";
  for (const std::string& byte : bytes) {
    const std::string token = std::string(kBefore) + byte + std::string(kAfter);
    SCOPED_TRACE(VisibleText(token));
    for (const std::string_view member : {"password", "refresh_token"}) {
      SCOPED_TRACE(member);
      nlohmann::json document = {{"password", "oauth:Tk5good"},
                                 {"client_id", "client9"}};
      document[std::string(member)] =
          member == "password" ? "oauth:" + token : token;
      const std::string file = scratch.Write("oauth.json", document.dump());
      FakeChatServer server;
      const auto run = RunProcess(
          bot(BaseEnvironment(
              home, {"TWITCH_OAUTH_JSON=" + file,
                     "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()})),
          10s);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, preamble() + "ReadCredentials: " + file +
                             ": member \"" + std::string(member) +
                             "\" holds a control byte or space\nAborting...\n");
      EXPECT_EQ(run.err, "");
      EXPECT_FALSE(server.Accept(0ms));  // no line went to the chat service
    }
  }
}

TEST_F(ExecutableTest, BonusPromptsComeFromTheExecutablesRealDirectory) {
  namespace fs = std::filesystem;
  const fs::path real = fs::path(scratch.path()) / "real";
  const fs::path linked = fs::path(scratch.path()) / "linked";
  const fs::path cwd = fs::path(scratch.path()) / "cwd";
  for (const fs::path& dir : {real, linked, cwd}) fs::create_directory(dir);
  fs::copy_file(CHORUSDECK_BINARY, real / "chorusdeck");
  scratch.Write("real/strings.json", R"({"strings": ["a", "b"]})");
  // Decoys: the link's directory and the working directory.
  fs::create_symlink(real / "chorusdeck", linked / "chorusdeck");
  scratch.Write("linked/strings.json", R"({"strings": ["x", "y", "z"]})");
  scratch.Write("cwd/strings.json", R"({"strings": ["x", "y", "z", "w"]})");

  for (const fs::path& program : {real, linked}) {
    SCOPED_TRACE(program.string());
    Launch launch = bot(BaseEnvironment(
        home, {"TWITCH_OAUTH_JSON=" + scratch.path() + "/missing.json"}));
    launch.argv = {(program / "chorusdeck").string()};
    launch.workDir = cwd.string();
    const auto run = RunProcess(launch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(
        run.out,
        "Read  2  prompts from `strings.json`\n180  prompts available.\n" +
            missingNamedFile(scratch.path() + "/missing.json"));
  }
}

TEST_F(ExecutableTest, ADeckFileTheStreamerNamesTakesThePlaceOfStringsJson) {
  const std::string deck =
      scratch.Write("deck.json", R"({"strings": ["Lied", "Fado"]})");
  const std::string read = "Read  2  prompts from `" + deck + "`\n";
  struct Case {
    std::vector<std::string> env;
    std::string out;
  };
  const Case cases[] = {
      // strings.json beside the executable is not even looked for.
      {{"CHORUSDECK_DECK=" + deck}, read + "180  prompts available.\n"},
      {{"CHORUSDECK_DECK=" + deck, "CHORUSDECK_BUILTIN=on"},
       read + "180  prompts available.\n"},
      {{"CHORUSDECK_DECK=" + deck, "CHORUSDECK_BUILTIN=off"},
       read + "2  prompts available.\n"},
      {{"CHORUSDECK_DECK=", "CHORUSDECK_BUILTIN="}, preamble()},  // as unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.back());
    std::vector<std::string> env = c.env;
    env.push_back("TWITCH_OAUTH_JSON=" + scratch.path() + "/missing.json");
    const auto run = RunProcess(bot(BaseEnvironment(home, env)));
    EXPECT_EQ(run.status, 1);  // on to the credentials, which are missing
    EXPECT_EQ(run.out,
              c.out + missingNamedFile(scratch.path() + "/missing.json"));
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(ExecutableTest, ABadDeckStopsTheStartWithOneLineAndStatus2) {
  const std::string missing = scratch.path() + "/missing.json";
  const std::string malformed =
      scratch.Write("malformed.json", "{\"strings\": [\"Lied\", 5]}");
  const std::string empty = scratch.Write("empty.json", R"({"strings": []})");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string out;
  };
  const Case cases[] = {
      {"a named file that is missing",
       {"CHORUSDECK_DECK=" + missing},
       "CHORUSDECK_DECK: cannot read the deck file: open " + missing +
           ": No such file or directory\n"},
      {"a named file that is malformed",
       {"CHORUSDECK_DECK=" + malformed},
       "CHORUSDECK_DECK: " + malformed +
           " is not a deck file (expected {\"strings\": [\"...\", ...]}): "
           "[json.exception.type_error.302] type must be string, but is "
           "number\n"},
      {"built-ins off and an empty deck file",
       {"CHORUSDECK_DECK=" + empty, "CHORUSDECK_BUILTIN=off"},
       "Read  0  prompts from `" + empty +
           "`\nNo prompt to draw: CHORUSDECK_BUILTIN=off leaves out the "
           "built-in prompts, and " +
           empty + " gave none.\n"},
      // strings.json beside the executable is missing: reported, and then
      // nothing is left.
      {"built-ins off and no bonus file",
       {"CHORUSDECK_BUILTIN=off"},
       noBonusLine(binaryDir()) +
           "No prompt to draw: CHORUSDECK_BUILTIN=off leaves out the "
           "built-in prompts, and strings.json beside the executable gave "
           "none.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("TWITCH_OAUTH_JSON=" + missing);
    const auto run = RunProcess(bot(BaseEnvironment(home, env)));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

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
    launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
    const auto run = RunProcess(launch);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "");
    if (c.out) {
      EXPECT_EQ(run.out, *c.out);
      continue;
    }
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
  for (size_t at = 0; at < run.out.size();) {
    const size_t end = run.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the help ends with a line end";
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
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(
        run.out.starts_with(c.variable + ": \"" + VisibleText(c.value) + "\" "))
        << run.out;
    EXPECT_EQ(Count(run.out, "\n"), 1) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n"));
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  }
}

// Reads one line the bot sent from byte `from` on; empty on timeout.
std::string lineFrom(testing::ServerSession& session, size_t from) {
  if (!session.WaitFor("\r\n", from)) return "";
  const std::string& received = session.Received();
  return received.substr(from, received.find("\r\n", from) + 2 - from);
}

// What the bot sends first with the default channel and nick.
std::string defaultLogin() {
  return std::string(kCapRequest) + "PASS " + std::string(kPassword) +
         "\r\nNICK Chorusdeck\r\nJOIN #lanternhall\r\n";
}

TEST_F(ExecutableTest, RunsWholeSessionsAgainstAChatServer) {
  testing::TrustTestAuthority();
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::string> env;
    std::string channel;  // as the bot must join it
    std::string nick;
    std::string outsider;  // a viewer whose !tbdown is ignored
  };
  const Case cases[] = {
      {"plain text", false, {}, "lanternhall", "Chorusdeck", "viewer"},
      {"TLS", true, {}, "lanternhall", "Chorusdeck", "viewer"},
      {"own channel and nick",
       false,
       {"CHORUSDECK_CHANNEL=MyChannel", "CHORUSDECK_NICK=MyBot"},
       "mychannel",
       "MyBot",
       "lanternhall"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeChatServer> server;
    if (c.tls) {
      server.emplace(TlsIdentity::ForLoopback());
    } else {
      server.emplace();
    }
    std::vector<std::string> env = c.env;
    env.push_back("TWITCH_OAUTH_JSON=" + credentials);
    env.push_back("CHORUSDECK_SERVER=" + std::string(c.tls ? "" : "irc://") +
                  "127.0.0.1:" + server->port());
    if (c.tls)
      env.push_back("SSL_CERT_FILE=" +
                    std::string(std::getenv("SSL_CERT_FILE")));
    auto child = ChildProcess::Start(bot(BaseEnvironment(home, env)));
    ASSERT_TRUE(child) << child.error().message;

    auto session = server->Accept();
    ASSERT_TRUE(session);
    const std::string login = std::string(kCapRequest) + "PASS " +
                              std::string(kPassword) + "\r\nNICK " + c.nick +
                              "\r\nJOIN #" + c.channel + "\r\n";
    ASSERT_TRUE(session->WaitForBytes(login.size()));
    EXPECT_EQ(session->Received(), login);

    // The outsider's !tbdown is handled before the card, so the reply
    // shows it was ignored.
    session->SendLine(ChatLine(c.outsider, c.channel, "!tbdown"));
    session->SendLine(ChatLine("viewer", c.channel, "!card"));
    const std::string reply = lineFrom(*session, login.size());
    const std::string start = "PRIVMSG #" + c.channel + " :Your prompt is : ";
    ASSERT_TRUE(reply.starts_with(start)) << reply;
    const std::string prompt =
        reply.substr(start.size(), reply.size() - start.size() - 2);
    EXPECT_NE(std::find(chorusdeck::chorusdeck.begin(),
                        chorusdeck::chorusdeck.end(), prompt),
              chorusdeck::chorusdeck.end())
        << prompt;

    session->SendLine(ChatLine(c.channel, c.channel, "!tbdown"));
    EXPECT_TRUE(session->WaitForClose());
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(session->Received(), login + reply);  // nothing else was sent

    const std::string out = masked(child->out());
    EXPECT_TRUE(out.starts_with(preamble())) << out;
    EXPECT_TRUE(RE2::FullMatch(
        out.substr(out.rfind("\n", out.size() - 6) + 1),
        RE2::QuoteMeta(std::string(kColourEnd) + std::string(kYellow) +
                       "[STAMP] Closed connection from 127.0.0.1! | Live "
                       "for: ") +
            R"([0-9]+\.[0-9]{6}s\n)" + RE2::QuoteMeta(std::string(kColourEnd))))
        << out;
    EXPECT_EQ(Count(out, "Closed connection from"), 1);
    EXPECT_EQ(
        Count(out, streamerWarning("Warning: plain-text connection to "
                                   "127.0.0.1:" +
                                   server->port() +
                                   "; the login token goes out unencrypted.")),
        c.tls ? 0 : 1);
    EXPECT_EQ(Count(out, "Shutdown command received"), 1);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_EQ(child->err(), "");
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
    ADD_FAILURE() << child.error().message;
    return "";
  }
  auto session = server.Accept();
  const std::string login = defaultLogin();
  if (!session || !session->WaitForBytes(login.size())) {
    ADD_FAILURE() << "no login: " << child->out();
    return "";
  }
  session->SendLine(ChatLine("viewer", "lanternhall", "\x1b[31mred\x1b[0m"));
  session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  EXPECT_TRUE(lineFrom(*session, login.size())
                  .starts_with("PRIVMSG #lanternhall :Your prompt is : "));
  session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_TRUE(session->WaitForClose());
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(child->err(), "");
  return child->out();
}

// `out` with its colour sequences, stamps, the time it was live and the
// prompt drawn masked.
std::string wordsOf(const std::string& out) {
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
    ASSERT_TRUE(out.starts_with(preamble())) << out;
    if (c.colours) {
      EXPECT_EQ(Count(out, kYellow) + Count(out, kGreen) + Count(out, kCyan) +
                    Count(out, kCardStyle) + Count(out, kWarningStyle),
                Count(out, kColourEnd));
      EXPECT_EQ(Count(out, kCardStyle), 1) << out;  // the card alone
      EXPECT_GE(Count(out, kGreen), 2) << out;      // the viewer's two lines
    } else {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
    EXPECT_EQ(Count(out, "] viewer: \\x1b[31mred\\x1b[0m\n"), 1) << out;
    EXPECT_EQ(Count(out, "] Card asked for!\n"), 1) << out;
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
  const Case cases[] = {
      {"XYZ-3", " XYZ] "},
      {"<-03>3", " -0300] "},  // a zone named only by its offset
  };
  FakeChatServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    const std::string out =
        cardSession(server, home, credentials, {"TZ=" + std::string(c.tz)});
    EXPECT_EQ(Count(out, c.zone), Count(masked(out), "[STAMP] ")) << out;
    EXPECT_GE(Count(out, c.zone), 10) << out;
  }
}

TEST_F(ExecutableTest, DealsOnlyTheNamedDeckWithTheBuiltInPromptsOff) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  const std::vector<std::string> deck = {"Chanson", "Fado", "Lied", "Schlager"};
  const std::string deckFile = scratch.Write(
      "deck.json", R"({"strings": ["Chanson", "Fado", "Lied", "Schlager"]})");
  FakeChatServer server;
  auto child = ChildProcess::Start(bot(BaseEnvironment(
      home, {"TWITCH_OAUTH_JSON=" + credentials, "CHORUSDECK_DECK=" + deckFile,
             "CHORUSDECK_BUILTIN=off",
             "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()})));
  ASSERT_TRUE(child) << child.error().message;
  auto session = server.Accept();
  ASSERT_TRUE(session) << child->out();
  const std::string login = defaultLogin();
  ASSERT_TRUE(session->WaitForBytes(login.size()));
  // Every card comes from the file (the reply desk paces them: three
  // take two seconds).
  size_t from = login.size();
  const std::string start = "PRIVMSG #lanternhall :Your prompt is : ";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    session->SendLine(ChatLine("lanternhall", "lanternhall", "!card"));
    const std::string reply = lineFrom(*session, from);
    ASSERT_TRUE(reply.starts_with(start)) << reply;
    from += reply.size();
    std::string prompt =
        reply.substr(start.size(), reply.size() - start.size() - 2);
    // Four prompts repeat within 30 seconds: a repeat carries the mark that
    // keeps the service from dropping it.
    if (prompt.ends_with(kRepeatMark)) {
      prompt.resize(prompt.size() - kRepeatMark.size());
    }
    EXPECT_NE(std::find(deck.begin(), deck.end(), prompt), deck.end())
        << prompt;
  }
  session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_TRUE(child->out().starts_with("Read  4  prompts from `" + deckFile +
                                       "`\n4  prompts available.\n"))
      << child->out();
}

TEST_F(ExecutableTest, AnswersItsOwnCardWordsWithItsOwnReply) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  FakeChatServer server;
  auto child = ChildProcess::Start(bot(BaseEnvironment(
      home, {"TWITCH_OAUTH_JSON=" + credentials,
             "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port(),
             "CHORUSDECK_REPLY_TEXT=@{nick} sing: {prompt}!",
             "CHORUSDECK_CARD_COMMANDS=card,karte"})));
  ASSERT_TRUE(child) << child.error().message;
  auto session = server.Accept();
  ASSERT_TRUE(session) << child->out();
  const std::string login = defaultLogin();
  ASSERT_TRUE(session->WaitForBytes(login.size()));
  session->SendLine(ChatLine("viewer", "lanternhall", "!KARTE"));
  const std::string reply = lineFrom(*session, login.size());
  const std::string start = "PRIVMSG #lanternhall :@viewer sing: ";
  ASSERT_TRUE(reply.starts_with(start)) << reply;
  ASSERT_TRUE(reply.ends_with("!\r\n")) << reply;
  const std::string prompt =
      reply.substr(start.size(), reply.size() - start.size() - 3);
  EXPECT_NE(std::find(chorusdeck::chorusdeck.begin(),
                      chorusdeck::chorusdeck.end(), prompt),
            chorusdeck::chorusdeck.end())
      << prompt;
  session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_TRUE(session->WaitForClose());
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(session->Received(), login + reply);
  const std::string out = masked(child->out());
  EXPECT_EQ(Count(out, std::string(kCyan) + "[STAMP] Card asked for!\n"), 1);
  EXPECT_EQ(Count(out, std::string(kCardStyle) +
                           "[STAMP] Card for viewer: " + VisibleText(prompt) +
                           "\n" + std::string(kColourEnd)),
            1)
      << out;
}

TEST_F(ExecutableTest, TakesTheNickAndChannelFromTheLoginUnlessSet) {
  const std::string password =
      R"("password": ")" + std::string(kPassword) + R"(")";
  const std::string login = R"(, "login": "MyStreamBot")";
  const std::string nickLine = yellow(
      "Chatting as MyStreamBot, the logged-in account's name; set "
      "CHORUSDECK_NICK for another.");
  const std::string ownLine = yellow(
      "Joining #mystreambot, the logged-in account's own channel; set "
      "CHORUSDECK_CHANNEL for another.");
  const std::string namedLine = yellow(
      "Joining #friends, the channel the credentials file names; set "
      "CHORUSDECK_CHANNEL for another.");
  const std::vector<std::string> both = {"CHORUSDECK_NICK=OtherBot",
                                         "CHORUSDECK_CHANNEL=Elsewhere"};
  struct Case {
    const char* name;
    std::string members;  // after the password
    std::vector<std::string> env;
    std::string nick, channel;
    std::string lines;  // the yellow lines before the first connection's
  };
  const Case cases[] = {
      // Written by hand: as ever, and not a line more.
      {"password only", "", {}, "Chorusdeck", "lanternhall", ""},
      {"empty or null members count as none",
       R"(, "login": "", "channel": null)",
       {},
       "Chorusdeck",
       "lanternhall",
       ""},
      {"the login: its own channel",
       login,
       {},
       "MyStreamBot",
       "mystreambot",
       nickLine + ownLine},
      {"a channel member",
       login + R"(, "Channel": "Friends")",
       {},
       "MyStreamBot",
       "friends",
       nickLine + namedLine},
      {"a channel member without a login",
       R"(, "channel": "Friends")",
       {},
       "Chorusdeck",
       "friends",
       namedLine},
      {"CHORUSDECK_NICK",
       login,
       {"CHORUSDECK_NICK=OtherBot"},
       "OtherBot",
       "mystreambot",
       ownLine},
      {"CHORUSDECK_CHANNEL",
       login + R"(, "channel": "friends")",
       {"CHORUSDECK_CHANNEL=Elsewhere"},
       "MyStreamBot",
       "elsewhere",
       nickLine},
      {"both variables", login + R"(, "channel": "friends")", both, "OtherBot",
       "elsewhere", ""},
      // Names the bot does not take are not checked.
      {"both variables over bad names",
       R"(, "login": "My Bot", "channel": "#no")", both, "OtherBot",
       "elsewhere", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string credentials =
        scratch.Write("oauth.json", "{" + password + c.members + "}");
    ASSERT_EQ(::chmod(credentials.c_str(), 0600), 0);
    FakeChatServer server;
    std::vector<std::string> env = c.env;
    env.push_back("TWITCH_OAUTH_JSON=" + credentials);
    env.push_back("CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port());
    auto child = ChildProcess::Start(bot(BaseEnvironment(home, env)));
    ASSERT_TRUE(child) << child.error().message;
    auto session = server.Accept();
    ASSERT_TRUE(session) << child->out();
    const std::string sent = std::string(kCapRequest) + "PASS " +
                             std::string(kPassword) + "\r\nNICK " + c.nick +
                             "\r\nJOIN #" + c.channel + "\r\n";
    ASSERT_TRUE(session->WaitForBytes(sent.size()));
    EXPECT_EQ(session->Received(), sent);
    session->SendLine(ChatLine(c.channel, c.channel, "!tbdown"));
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_TRUE(
        masked(child->out())
            .starts_with(preamble() + c.lines +
                         streamerWarning("Warning: plain-text connection to "
                                         "127.0.0.1:" +
                                         server.port() +
                                         "; the login token goes out "
                                         "unencrypted.") +
                         std::string(kYellow) + "[STAMP] Connecting"))
        << masked(child->out());
    EXPECT_EQ(child->out().find("s3cret"), std::string::npos);
  }
}

TEST_F(ExecutableTest, RefusesANickOrChannelFromTheFileThatIsNoLogin) {
  const std::string path = scratch.path() + "/oauth.json";
  const std::string member = "The \"login\" member of " + path + ": ";
  const std::string channel = "The \"channel\" member of " + path + ": ";
  const std::string notALogin =
      " may hold only letters, digits and underscore (a Twitch login name).";
  struct Case {
    std::string members;  // after the password
    std::vector<std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {R"(, "login": "My Bot")",
       {},
       member + "\"My Bot\"" + notALogin +
           " Mend it or set CHORUSDECK_NICK and CHORUSDECK_CHANNEL.\n"},
      // Shown, not obeyed.
      {R"(, "login": "red\u001b[31m")",
       {"CHORUSDECK_NICK=MyBot"},
       member + "\"red\\x1b[31m\"" + notALogin +
           " Mend it or set CHORUSDECK_CHANNEL.\n"},
      {R"(, "login": "-x-", "channel": "friends")",
       {},
       member + "\"-x-\"" + notALogin + " Mend it or set CHORUSDECK_NICK.\n"},
      {R"(, "login": "MyBot", "channel": "#friends")",
       {},
       channel +
           "\"#friends\" starts with '#'; give the name without it. Mend it "
           "or set CHORUSDECK_CHANNEL.\n"},
      {R"(, "channel": ")" + std::string(26, 'a') + "\"",
       {"CHORUSDECK_NICK=MyBot"},
       channel + "\"" + std::string(26, 'a') +
           "\" is longer than 25 characters. Mend it or set "
           "CHORUSDECK_CHANNEL.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    scratch.Write("oauth.json", R"({"password": ")" + std::string(kPassword) +
                                    "\"" + c.members + "}");
    FakeChatServer server;
    std::vector<std::string> env = c.env;
    env.push_back("TWITCH_OAUTH_JSON=" + path);
    env.push_back("CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port());
    const auto run = RunProcess(bot(BaseEnvironment(home, env)));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, preamble() + c.line);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(server.Accept(0ms));  // nothing dialled
  }
}

TEST_F(ExecutableTest, ReadsTheCredentialsFromAFifo) {
  // As from `TWITCH_OAUTH_JSON=<(pass show twitch)`: the secret never
  // touches the disk.
  const std::string fifo = scratch.MakeFifo("oauth.json");
  const testing::FifoFeeder feeder(
      fifo, R"({"password": ")" + std::string(kPassword) + R"("})");
  FakeChatServer server;
  auto child = ChildProcess::Start(bot(BaseEnvironment(
      home, {"TWITCH_OAUTH_JSON=" + fifo,
             "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()})));
  ASSERT_TRUE(child) << child.error().message;
  auto session = server.Accept();
  ASSERT_TRUE(session) << child->out();
  const std::string login = defaultLogin();
  ASSERT_TRUE(session->WaitForBytes(login.size()));
  EXPECT_EQ(session->Received(), login);
  session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(child->out().find("s3cret"), std::string::npos);
}

TEST_F(ExecutableTest, KeepsItsMemoryFromCoreFilesAndOtherProcesses) {
  // The bot runs as a user other than root, and waits for its credentials
  // from a FIFO: meanwhile its /proc files belong to root, as they do only
  // for a process that is not dumpable.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);
  const std::string fifo = scratch.MakeFifo("oauth.json");
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  Launch launch = bot(BaseEnvironment(home, {"TWITCH_OAUTH_JSON=" + fifo}));
  launch.notAsRoot = true;
  auto child = ChildProcess::Start(launch);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->WaitForOutput(kCountLine)) << child->err();
  const uid_t user = ::geteuid() == 0 ? testing::kNobody : ::geteuid();
  ASSERT_NE(user, 0u);
  EXPECT_EQ(testing::ProcOwner(child->pid()), 0u);  // not `user`
  {
    // The credentials come: the bot reads them as ever.
    Fd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    ASSERT_TRUE(WriteFully(writer.get(), "not json", "write the FIFO"));
  }
  EXPECT_EQ(child->Wait(), 1);  // an undecodable file
  EXPECT_EQ(child->out(), preamble(child->program()) + "ReadCredentials: " +
                              fifo + ": invalid JSON at byte 2\nAborting...\n");
  EXPECT_EQ(child->err(), "");
}

TEST_F(ExecutableTest, RunsAsAnotherUserFromAFolderThatUserCannotEnter) {
  // The program in a folder of mode 0700, as a build in a clone under /root
  // is: the child runs a copy it can reach, as that user, so a credentials
  // file only root may read is refused.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the user";
  const std::string program = scratch.path() + "/chorusdeck";
  std::filesystem::copy_file(CHORUSDECK_BINARY, program);
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
  ScratchDir reachable;
  ASSERT_EQ(::chmod(reachable.path().c_str(), 0711), 0);
  const std::string credentials = reachable.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  ASSERT_EQ(::chmod(credentials.c_str(), 0600), 0);
  Launch launch =
      bot(BaseEnvironment(home, {"TWITCH_OAUTH_JSON=" + credentials}));
  launch.argv = {program};
  launch.notAsRoot = true;
  auto child = ChildProcess::Start(launch);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->Wait(), 1) << child->err();
  EXPECT_NE(child->program(), program);
  EXPECT_TRUE(child->out().starts_with(preamble(child->program())))
      << child->out();
  EXPECT_NE(child->out().find(credentials + ": Permission denied"),
            std::string::npos)
      << child->out();
  EXPECT_EQ(child->err(), "");
}

TEST_F(ExecutableTest, RunsOnWhenNobodyCanReadItsOutput) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  struct Case {
    const char* name;
    bool (*setup)();
  };
  const Case cases[] = {
      {"a pipe whose reader is gone", testing::StdoutToClosedPipe},
      {"a full device", testing::StdoutToFullDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatServer server;
    Launch launch = bot(BaseEnvironment(
        home, {"TWITCH_OAUTH_JSON=" + credentials,
               "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()}));
    launch.setup = c.setup;
    auto child = ChildProcess::Start(launch);
    ASSERT_TRUE(child) << child.error().message;

    auto session = server.Accept();
    ASSERT_TRUE(session) << child->err();
    const std::string login = defaultLogin();
    ASSERT_TRUE(session->WaitForBytes(login.size()));
    session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
    EXPECT_TRUE(lineFrom(*session, login.size())
                    .starts_with("PRIVMSG #lanternhall :Your prompt is : "));
    session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    EXPECT_TRUE(session->WaitForClose());
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(child->out(), "");  // it all went to the unreadable output
    EXPECT_EQ(child->err(), "");
  }
}

TEST_F(ExecutableTest, ExplainsARejectedLoginAndTriesAgain) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  FakeChatServer server;
  auto child = ChildProcess::Start(bot(BaseEnvironment(
      home, {"TWITCH_OAUTH_JSON=" + credentials,
             "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()})));
  ASSERT_TRUE(child) << child.error().message;
  const std::string login = defaultLogin();

  auto refused = server.Accept();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->WaitForBytes(login.size()));
  refused->SendLine(":tmi.twitch.tv NOTICE * :Login authentication failed");
  const std::string hint =
      "The chat service refused the login. In the credentials file " +
      credentials + " the \"password\" member must be";
  ASSERT_TRUE(child->WaitForOutput(hint)) << child->out();
  refused->Close();

  auto again = server.Accept();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->WaitForBytes(login.size()));
  EXPECT_EQ(again->Received(), login);
  again->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_EQ(child->Wait(), 0);

  const std::string out = child->out();
  EXPECT_EQ(Count(out, hint), 1);
  EXPECT_EQ(Count(out, "Starting bot again..."), 1);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

TEST_F(ExecutableTest, AStopSignalWhileConnectedClosesAsTheOwnerWould) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string name = sigabbrev_np(signo);  // "INT", "TERM", "HUP"
    SCOPED_TRACE(name);
    FakeChatServer server;
    auto child = ChildProcess::Start(bot(BaseEnvironment(
        home, {"TWITCH_OAUTH_JSON=" + credentials,
               "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()})));
    ASSERT_TRUE(child) << child.error().message;
    auto session = server.Accept();
    ASSERT_TRUE(session);
    ASSERT_TRUE(child->WaitForOutput("Watching #lanternhall..."))
        << child->out();
    ASSERT_TRUE(child->Signal(signo));
    EXPECT_TRUE(session->WaitForClose());
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(session->Received(), defaultLogin());  // nothing more was sent

    const std::string out = masked(child->out());
    const std::string stop = cyan("Stop requested (SIG" + name + ").");
    const size_t at = out.rfind(stop);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_TRUE(RE2::FullMatch(out.substr(at + stop.size()),
                               closingPattern("127.0.0.1")))
        << out;
    EXPECT_EQ(Count(out, "Stop requested"), 1);
    EXPECT_EQ(Count(out, "Shutdown command received"), 0);
    EXPECT_EQ(child->err(), "");
  }
}

TEST_F(ExecutableTest, AStopSignalWhileConnectingOrWaitingEndsTheBotAtOnce) {
  testing::TrustTestAuthority();
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  enum class Where { kConnect, kHandshake, kBackOff };
  struct Case {
    const char* name;
    Where where;
  };
  const Case cases[] = {
      {"a connect the server never answers", Where::kConnect},
      {"a TLS handshake the server never answers", Where::kHandshake},
      {"the back-off after refused connections", Where::kBackOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeadPort hanging(/*refusing=*/false);
    const DeadPort refusing(/*refusing=*/true);
    FakeChatServer silent;  // plain: it never says a word of TLS
    std::string endpoint = "127.0.0.1:";
    if (c.where == Where::kConnect)
      endpoint = "irc://" + endpoint + hanging.port();
    if (c.where == Where::kBackOff)
      endpoint = "irc://" + endpoint + refusing.port();
    if (c.where == Where::kHandshake) endpoint += silent.port();
    auto child = ChildProcess::Start(bot(BaseEnvironment(
        home,
        {"TWITCH_OAUTH_JSON=" + credentials, "CHORUSDECK_SERVER=" + endpoint,
         "SSL_CERT_FILE=" + std::string(std::getenv("SSL_CERT_FILE"))})));
    ASSERT_TRUE(child) << child.error().message;
    std::unique_ptr<testing::ServerSession> session;
    if (c.where == Where::kHandshake) {
      session = silent.Accept();
      ASSERT_TRUE(session);
      ASSERT_TRUE(session->WaitForBytes(1));  // the ClientHello: it waits
    } else {
      // The first retry is at once, the next after 1 s, 2 s ...: a failure
      // followed at once by a line other than the reason is the second,
      // and the third attempt has begun, to wait 2 s after it.
      const std::string needle =
          c.where == Where::kBackOff
              ? "Cannot connect to 127.0.0.1, retrying.\n" +
                    std::string(kColourEnd) + std::string(kYellow)
              : "Connecting to 127.0.0.1...";
      ASSERT_TRUE(child->WaitForOutput(needle)) << child->out();
    }
    ASSERT_TRUE(child->Signal(SIGTERM));
    // Either wait would last minutes (or 1 s, 2 s, 4 s ...) uncut.
    EXPECT_EQ(child->Wait(5s), 0) << child->out();
    const std::string out = masked(child->out());
    EXPECT_TRUE(out.ends_with(cyan("Stop requested (SIGTERM)."))) << out;
    EXPECT_EQ(Count(out, "Connected to"), 0);
  }
}

TEST_F(ExecutableTest, SaysHowManyCardRepliesAShutdownLeavesUnsent) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  struct Case {
    const char* name;
    int signo;  // 0: the owner's !tbdown
    int viewers;
    std::string_view first;  // the cyan line that starts the closing
  };
  const Case cases[] = {
      {"SIGTERM, two waiting", SIGTERM, 3, "Stop requested (SIGTERM)."},
      {"the owner, one waiting", 0, 2,
       "Shutdown command received. Shutting down now..."},
      {"SIGINT, none waiting", SIGINT, 1, "Stop requested (SIGINT)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatServer server;
    auto child = ChildProcess::Start(bot(BaseEnvironment(
        home, {"TWITCH_OAUTH_JSON=" + credentials,
               "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()})));
    ASSERT_TRUE(child) << child.error().message;
    auto session = server.Accept();
    ASSERT_TRUE(session);
    const std::string login = defaultLogin();
    ASSERT_TRUE(session->WaitForBytes(login.size()));
    // One write: the first reply goes out, the others wait 1.1 s each.
    std::string burst;
    for (int i = 0; i < c.viewers; ++i) {
      burst +=
          ChatLine("v" + std::to_string(i), "lanternhall", "!card") + "\r\n";
    }
    if (c.signo == 0) {
      burst += ChatLine("lanternhall", "lanternhall", "!tbdown") + "\r\n";
    }
    session->Send(burst);
    if (c.signo != 0) {
      ASSERT_TRUE(child->WaitForOutput(
          c.viewers > 1 ? "(" + std::to_string(c.viewers - 1) + " waiting)"
                        : std::string("Card asked for!")))
          << child->out();
      ASSERT_TRUE(session->WaitFor("\r\n", login.size()));  // the first reply
      ASSERT_TRUE(child->Signal(c.signo));
    }
    EXPECT_TRUE(session->WaitForClose());
    EXPECT_EQ(child->Wait(), 0);

    // The first reply went out; the line counts the others.
    const int sent = Count(session->Received(), "PRIVMSG");
    const int unsent = c.viewers - sent;
    EXPECT_EQ(sent, 1);
    const std::string out = masked(child->out());
    std::string line;
    if (unsent == 1) line = cyan("1 waiting card reply was not sent.");
    if (unsent > 1) {
      line =
          cyan(std::to_string(unsent) + " waiting card replies were not sent.");
    }
    const std::string first = cyan(c.first);
    const size_t at = out.rfind(first);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_TRUE(
        RE2::FullMatch(out.substr(at + first.size()),
                       RE2::QuoteMeta(line) + closingPattern("127.0.0.1")))
        << out;
    EXPECT_EQ(Count(out, "were not sent"), unsent > 1 ? 1 : 0);
    EXPECT_EQ(Count(out, "was not sent"), unsent == 1 ? 1 : 0);
  }
}

TEST_F(ExecutableTest, ASecondBotForTheSameChannelIsRefusedUntilTheFirstEnds) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  // Private: no warning before the line.
  std::filesystem::permissions(
      credentials,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* name;
    std::vector<std::string> firstEnv;  // how the first one was started
    std::string how;                    // what the refusal says of it
  };
  const Case cases[] = {
      {"started by hand", {}, ": process PID; stop it with kill PID"},
      // systemd sets INVOCATION_ID for the services it starts.
      {"the user service",
       {"INVOCATION_ID=0123456789abcdef0123456789abcdef"},
       ": the user service, process PID; stop it with systemctl --user stop "
       "chorusdeck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatServer server;
    const std::vector<std::string> env = {
        "TWITCH_OAUTH_JSON=" + credentials,
        "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()};
    std::vector<std::string> firstEnv = env;
    firstEnv.insert(firstEnv.end(), c.firstEnv.begin(), c.firstEnv.end());
    auto first = ChildProcess::Start(bot(BaseEnvironment(home, firstEnv)));
    ASSERT_TRUE(first) << first.error().message;
    auto session = server.Accept();
    ASSERT_TRUE(session) << first->out();
    const std::string login = defaultLogin();
    ASSERT_TRUE(session->WaitForBytes(login.size()));  // it holds the lock

    // A second one in the same channel, as the same account, on the same
    // server: one line, before any connection.
    const auto second = RunProcess(bot(BaseEnvironment(home, env)));
    EXPECT_EQ(second.status, 2);
    std::string how = c.how;
    const std::string pid = std::to_string(first->pid());
    for (size_t at; (at = how.find("PID")) != std::string::npos;) {
      how.replace(at, 3, pid);
    }
    EXPECT_EQ(second.out, preamble() +
                              "Another chorusdeck already runs as Chorusdeck "
                              "in #lanternhall on this machine" +
                              how + "\n");
    EXPECT_EQ(second.err, "");

    // Another channel, and the same one on another server (as the practice
    // chat's is), are other bots.
    FakeChatServer elsewhere;
    const std::vector<std::string> others[] = {
        {"TWITCH_OAUTH_JSON=" + credentials,
         "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port(),
         "CHORUSDECK_CHANNEL=otherchannel"},
        {"TWITCH_OAUTH_JSON=" + credentials,
         "CHORUSDECK_SERVER=irc://127.0.0.1:" + elsewhere.port()},
    };
    for (const auto& otherEnv : others) {
      auto other = ChildProcess::Start(bot(BaseEnvironment(home, otherEnv)));
      ASSERT_TRUE(other) << other.error().message;
      FakeChatServer& at = otherEnv.size() == 3 ? server : elsewhere;
      auto joined = at.Accept();
      ASSERT_TRUE(joined) << other->out();
      EXPECT_TRUE(joined->WaitFor("JOIN #")) << other->out();
    }

    // The first one went on serving cards meanwhile.
    session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
    EXPECT_TRUE(lineFrom(*session, login.size())
                    .starts_with("PRIVMSG #lanternhall :Your prompt is : "));

    // A crash leaves no lock behind: the next start goes ahead.
    ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    EXPECT_EQ(first->Wait(), 128 + SIGKILL);
    auto next = ChildProcess::Start(bot(BaseEnvironment(home, env)));
    ASSERT_TRUE(next) << next.error().message;
    auto again = server.Accept();
    ASSERT_TRUE(again) << next->out();
    EXPECT_TRUE(again->WaitForBytes(login.size())) << next->out();
    again->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    EXPECT_EQ(next->Wait(), 0);
    EXPECT_EQ(next->err(), "");
  }
}

}  // namespace
}  // namespace chorusdeck
