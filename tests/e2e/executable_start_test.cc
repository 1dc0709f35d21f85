// The real executable's start: where it finds its credentials, its deck
// and its nick and channel, and how it stops when one of them is wrong.
#include <gtest/gtest.h>

#include "e2e/executable_fixture.h"

namespace chorusdeck::executable_test {
namespace {

// Starts the built program as a child process and compares its exit status and output with text
// composed in the test. A Launch comes from bot(BaseEnvironment(...)); RunProcess serves runs that
// stop by themselves, ChildProcess::Start those the test must talk to or look at while they live.
// Bad credentials end a run with status 1, a bad deck, nick or channel with status 2, and a
// session closed by !tbdown with 0. Where a FakeChatServer listens, its port goes in through
// CHORUSDECK_SERVER, and Accept(0ms) coming back empty shows that a failed start opened no
// connection. SystemCredentials alters what the child finds under /etc/twitch.
constexpr std::string_view kSystemCredentials = "/etc/twitch/oauth.json";

// Everything the child needs, made before fork: it runs between fork and
// exec and so only makes system calls.
struct SystemCredentials {
  std::string scratch;  // a directory of the test's own for the overlay
  // The overlay needs its upper and work directories on one filesystem, so both lie under
  // `scratch`, where Apply mounts a tmpfs before it makes them.
  std::string upper;
  std::string work;
  // Members are initialised in the order of declaration, so this must stay below `upper` and
  // `work`, which it is built from. For the directory /tmp/t it reads
  // "lowerdir=/etc,upperdir=/tmp/t/upper,workdir=/tmp/t/work".
  std::string overlayOptions;
  std::optional<std::string> content;  // none: no file at all

  // `dir` must exist already, since Apply uses it as a mount point. The strings are put together
  // here, in the parent, so that Apply has nothing to allocate.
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
    // This has to come first: the mounts below would otherwise land in the namespace the tests
    // themselves run in. It fails without the privilege to make a namespace, and the test then
    // skips.
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // A new namespace keeps the propagation type of the mounts it copies. Where "/" is shared, the
    // mounts below would spread back to the machine unless the whole tree is made private before
    // them.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return false;
    }
    struct stat st;
    if (::stat("/etc/twitch", &st) == 0) {
      // The fresh tmpfs hides whatever the directory held, an oauth.json included. Without
      // `content` this is already the state wanted, and the function returns true further down.
      if (::mount("tmpfs", "/etc/twitch", "tmpfs", 0, "mode=0755") != 0) {
        return false;
      }
    } else if (content) {
      // The steps depend on one another: the tmpfs must be there before upper and work are made in
      // it, the overlay needs both, and only through the overlay does the last mkdir leave the
      // real /etc alone. A missing directory with no content to write needs none of this, as the
      // file is absent anyway.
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
    // A short write counts as a failure as much as -1 does, since a truncated file would test
    // something else. The result is kept until the descriptor is closed.
    const bool written = ::write(fd, content->data(), content->size()) ==
                         static_cast<ssize_t>(content->size());
    ::close(fd);
    return written;
  }
};

TEST_F(ExecutableTest, SystemCredentialsFileIsTheLastResort) {
  // Skipping here keeps a run by an ordinary user from failing over a right it cannot have.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  struct Case {
    const char* name;
    std::optional<std::string> systemFile;
    int status;
    std::string after;  // what follows the warning
  };
  // Both cases pass through this line first: the home directory holds no .twitch/oauth.json, so
  // the search moves on to the system file.
  const std::string warning =
      yellow("Warning " + home + "/.twitch/oauth.json doesn't exist, trying " +
             std::string(kSystemCredentials) + " next!");
  // "not json" fails at byte 2 because a JSON value starting with 'n' can only be null, and 'o' is
  // the first byte that does not fit.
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
    // The setup lambda below holds this object by reference, so it must live until RunProcess
    // returns.
    const SystemCredentials system(overlay.path(), c.systemFile);
    FakeChatServer server;
    Launch launch = bot(BaseEnvironment(
        home, {"CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()}));
    // No TWITCH_OAUTH_JSON is set for this launch: a named file would end the search before the
    // system path was reached.
    launch.setup = [&system] { return system.Apply(); };
    const auto run = RunProcess(launch);
    // This must be looked at before the expectations: a machine that refuses the mounts says
    // nothing about the program. The skip leaves the whole test, so the remaining cases are not
    // tried either.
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
  // The ESC byte must come out as the four characters \x1b, and the next check makes sure that no
  // raw one is left anywhere in the output.
  EXPECT_NE(run.out.find("missing\\x1b[2J.json"), std::string::npos);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.err, "");
}

TEST_F(ExecutableTest, CredentialsThatCannotBeLoadedAbortWithStatus1) {
  // Two cases below fall back to this file, one with the variable unset and one with it empty.
  // Making it undecodable lets the error text show which path was read.
  const std::string userFile = WriteUserCredentials("not json");
  const std::string decodeError =
      "ReadCredentials: " + userFile + ": invalid JSON at byte 2\n";
  // This is well-formed JSON, so only its size can get it refused: the 1048576 x's alone fill 1
  // MiB, and the 16 characters around them carry it to 1048592 bytes.
  const std::string big = scratch.Write(
      "big.json", R"({"password": ")" + std::string(1024 * 1024, 'x') + "\"}");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string error;
  };
  // A directory can be opened for reading and fails only at the read itself, which is why its
  // message starts with "read" and carries the system's error text. /dev/zero never reports an end
  // of file, so only a limit on the bytes read can stop it.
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
    // The time limit turns a reader that never stops on /dev/zero into a failed case instead of a
    // hanging test.
    const auto run = RunProcess(bot(BaseEnvironment(home, env)), 10s);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, preamble() + c.error + "Aborting...\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(server.Accept(0ms));
  }
}

TEST_F(ExecutableTest, ATokenHoldingAControlByteOrSpaceAbortsWithStatus1) {
  using namespace std::string_literals;
  // The suffix on "\0"s matters: a plain literal would become an empty string, and the token would
  // hold nothing forbidden. A CR or LF would end the login line early and let the rest of the
  // token pass as a line of its own. 0x1f and space sit on either side of the upper edge of the
  // low control range, and 0x7f lies apart from it.
  const std::string bytes[] = {"\r", "\n",   "\r\n", "\0"s, " ",
                               "\t", "\x7f", "\x01", "\x1f"};
  constexpr std::string_view kBefore = "Tk5before";
  constexpr std::string_view kAfter = "Tk5after";
  for (const std::string& byte : bytes) {
    const std::string token = std::string(kBefore) + byte + std::string(kAfter);
    SCOPED_TRACE(VisibleText(token));
    for (const std::string_view member : {"password", "refresh_token"}) {
      SCOPED_TRACE(member);
      // The document starts out valid and one member is then replaced, so the error can concern
      // that member alone. Nine byte strings and two members make 18 runs.
      nlohmann::json document = {{"password", "oauth:Tk5good"},
                                 {"client_id", "client9"}};
      // The password keeps its "oauth:" prefix, so the byte inside the token is the only thing
      // wrong with it.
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
      // Comparing the whole output also shows that neither half of the token is printed: the
      // message names the file and the member, not the value.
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
  // The three directories get decks of different sizes, 2 prompts in real, 3 in linked and 4 in
  // cwd, so the count printed tells which strings.json was read.
  const fs::path real = fs::path(scratch.path()) / "real";
  const fs::path linked = fs::path(scratch.path()) / "linked";
  const fs::path cwd = fs::path(scratch.path()) / "cwd";
  for (const fs::path& dir : {real, linked, cwd}) fs::create_directory(dir);
  // A copy is needed because the real directory has to be one the test can put a strings.json
  // into.
  fs::copy_file(CHORUSDECK_BINARY, real / "chorusdeck");
  scratch.Write("real/strings.json", R"({"strings": ["a", "b"]})");
  // Decoys: the link's directory and the working directory.
  fs::create_symlink(real / "chorusdeck", linked / "chorusdeck");
  scratch.Write("linked/strings.json", R"({"strings": ["x", "y", "z"]})");
  scratch.Write("cwd/strings.json", R"({"strings": ["x", "y", "z", "w"]})");

  // The first round starts the copy by its own path and the second through the symlink. Both must
  // read the deck in `real`, which for the link means resolving it and not trusting argv[0].
  for (const fs::path& program : {real, linked}) {
    SCOPED_TRACE(program.string());
    Launch launch = bot(BaseEnvironment(
        home, {"TWITCH_OAUTH_JSON=" + scratch.path() + "/missing.json"}));
    launch.argv = {(program / "chorusdeck").string()};
    launch.workDir = cwd.string();
    const auto run = RunProcess(launch);
    EXPECT_EQ(run.status, 1);
    // 180 is the 2 prompts from the file and 178 built in. The missing credentials then end the
    // run right after the counts, so no chat server is needed.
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
  // The deck file adds to the 178 built-in prompts unless CHORUSDECK_BUILTIN=off, which leaves its
  // 2 alone. Empty variables must give the same output as a start with neither of them set.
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
    // back() needs a case with at least one variable, a rule a new case has to keep too.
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
  // One number among the strings gets the file refused as a whole; "Lied" is not kept from it.
  const std::string malformed =
      scratch.Write("malformed.json", "{\"strings\": [\"Lied\", 5]}");
  // This file is well formed and reads as 0 prompts. It is an error only together with
  // CHORUSDECK_BUILTIN=off, when nothing is left to draw.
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
    // The credentials are missing as well, which alone would end the run with status 1. Status 2
    // and no word about them show that the deck is settled first.
    env.push_back("TWITCH_OAUTH_JSON=" + missing);
    const auto run = RunProcess(bot(BaseEnvironment(home, env)));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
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
  // The capital in Elsewhere is deliberate input: the expected channel is "elsewhere", while a
  // nick such as OtherBot keeps its case.
  const std::vector<std::string> both = {"CHORUSDECK_NICK=OtherBot",
                                         "CHORUSDECK_CHANNEL=Elsewhere"};
  struct Case {
    const char* name;
    // This is spliced in behind the password member, so a case that adds anything must begin with
    // a comma.
    std::string members;  // after the password
    std::vector<std::string> env;
    std::string nick, channel;
    std::string lines;  // the yellow lines before the first connection's
  };
  // The cases trace the order of preference. A variable wins over the file; the channel then comes
  // from the channel member, else from the login in lower case, else it is lanternhall. The nick
  // comes from the login, else it is Chorusdeck. A name taken from the file is announced with a
  // yellow line, while one from a variable or a default is not. The "Channel" case shows that the
  // member's name is matched without regard to case.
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
    const std::string sent = LoginLines(kPassword, c.nick, c.channel);
    // The login may arrive in several pieces, so its full length is awaited before the comparison,
    // which then also catches bytes beyond it.
    ASSERT_TRUE(session->WaitForBytes(sent.size()));
    EXPECT_EQ(session->Received(), sent);
    // A !tbdown from the user whose name is the channel's ends the bot, so the status 0 below also
    // confirms which channel it took.
    session->SendLine(ChatLine(c.channel, c.channel, "!tbdown"));
    EXPECT_EQ(child->Wait(), 0);
    // The connection warning is expected straight after c.lines, so an unexpected line fails even
    // the cases where c.lines is empty.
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
    // The same path is rewritten for each case, because the expected messages were composed from
    // it beforehand.
    scratch.Write("oauth.json", R"({"password": ")" + std::string(kPassword) +
                                    "\"" + c.members + "}");
    FakeChatServer server;
    std::vector<std::string> env = c.env;
    env.push_back("TWITCH_OAUTH_JSON=" + path);
    env.push_back("CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port());
    const auto run = RunProcess(bot(BaseEnvironment(home, env)));
    // A bad name ends the run with 2, as a bad setting does, and not with the 1 of credentials
    // that cannot be loaded.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, preamble() + c.line);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(server.Accept(0ms));  // nothing dialled
  }
}

// A FIFO gives its bytes once and has no size to ask for, so this fails if the program opens the
// file twice or relies on its length.
TEST_F(ExecutableTest, ReadsTheCredentialsFromAFifo) {
  // As from `TWITCH_OAUTH_JSON=<(pass show twitch)`: the secret never
  // touches the disk.
  const std::string fifo = scratch.MakeFifo("oauth.json");
  // Opening a FIFO for writing normally blocks until a reader opens it, so the feeding has to go
  // on beside the child and cannot be finished before it starts.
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
  // The mode given when a FIFO is made is cut by the umask, so it is set again here to let the
  // other user open it. The 0711 above lets that user pass through the directory.
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  Launch launch = bot(BaseEnvironment(home, {"TWITCH_OAUTH_JSON=" + fifo}));
  launch.notAsRoot = true;
  auto child = ChildProcess::Start(launch);
  ASSERT_TRUE(child) << child.error().message;
  // An exec normally makes a process dumpable again, so the owner means something only once the
  // program has run its own start. The count line shows that it has, and the FIFO then holds it
  // there.
  ASSERT_TRUE(child->WaitForOutput(kCountLine)) << child->err();
  const uid_t user = ::geteuid() == 0 ? testing::kNobody : ::geteuid();
  // Were the child root's own, its /proc files would belong to root in any case and the next check
  // would prove nothing.
  ASSERT_NE(user, 0u);
  EXPECT_EQ(testing::ProcOwner(child->pid()), 0u);  // not `user`
  {
    // The credentials come: the bot reads them as ever.
    Fd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    ASSERT_TRUE(WriteFully(writer.get(), "not json", "write the FIFO"));
  }
  EXPECT_EQ(child->Wait(), 1);  // an undecodable file
  // A launch with notAsRoot may run a copy of the program from another place, so the preamble is
  // made for the path that was really started.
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
  // The credentials need a directory the other user can pass through. Inside the 0700 one the
  // refusal would come from the folder and say nothing about the file's own mode.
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
  // The path differs from the one asked for because a copy was run. The preamble check below uses
  // that copy's path, as the program looks for strings.json beside itself.
  EXPECT_NE(child->program(), program);
  EXPECT_TRUE(child->out().starts_with(preamble(child->program())))
      << child->out();
  EXPECT_NE(child->out().find(credentials + ": Permission denied"),
            std::string::npos)
      << child->out();
  EXPECT_EQ(child->err(), "");
}

}  // namespace
}  // namespace chorusdeck::executable_test
