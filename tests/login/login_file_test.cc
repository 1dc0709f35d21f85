// chorusdeck-login against the fake identity service: the file it writes,
// and the old file it leaves alone when it cannot.
#include <gtest/gtest.h>

#include "login/login_fixture.h"

namespace chorusdeck::login_test {
namespace {

// Runs the login program against scripted identity answers and checks what becomes of the
// credentials file. Each run passes through the device code, the token and its validation before
// the file is locked and written, and the tests stop it at different points along that path. A
// failed run must end with status 1, give its reason and leave the old content byte for byte the
// same. Cases in a loop get an identity service of their own, so no scripted answer is carried
// over to the next one.
TEST_F(LoginTest, FailsWithoutWritingAndLeavesTheOldFileAsItWas) {
  struct Case {
    const char* name;
    // The answers to the three requests, in the order the program makes them. An empty list leaves
    // that request to the fallback answer set in the loop.
    std::vector<IdentityAnswer> device, token, validate;
    std::string line;  // printed
  };
  const Case cases[] = {
      {"expired code",
       {deviceAnswer()},
       {ServiceError(400, "authorization_pending"),
        ServiceError(400, "invalid device code")},
       {},
       "The login code has expired before the login was confirmed. Run "
       "chorusdeck-login again.\n"},
      {"expiry passed",
       {deviceAnswer(1, 1)},
       {},
       {},
       "The login code has expired"},
      {"refused",
       {deviceAnswer()},
       {ServiceError(400, "access_denied")},
       {},
       "The identity service refused the login: access_denied\n"},
      {"missing scope",
       {deviceAnswer()},
       {TokenGrant(std::string(kAccess), std::string(kRefresh))},
       {ValidAnswer("chorusdeck", 14000, R"(["chat:read"])")},
       "The login lacks the scope chat:edit, which the bot needs to chat; "
       "nothing was written."},
      {"device request refused",
       {ServiceError(400, "invalid request")},
       {},
       {},
       "POST /oauth2/device: HTTP 400 (invalid request)\n"},
      {"an unknown client ID",
       {ServiceError(400, "invalid client")},
       {},
       {},
       "POST /oauth2/device: the identity service does not know the client "
       "ID \"client9\""},
      // The bot would take it for its nick and channel.
      {"a login that is no login name",
       {deviceAnswer()},
       {TokenGrant(std::string(kAccess), std::string(kRefresh))},
       {ValidAnswer("bad name")},
       "The identity service's login: \"bad name\" may hold only letters, "
       "digits and underscore (a Twitch login name). Nothing was written.\n"},
      // A token that would split the bot's login line is never written.
      {"a line break in the access token",
       {deviceAnswer()},
       {TokenGrant("acc-Lg5xq\r\nJOIN #elsewhere", std::string(kRefresh))},
       {},
       "POST /oauth2/token: the answer's access_token is malformed\n"},
      {"a space in the refresh token",
       {deviceAnswer()},
       {TokenGrant(std::string(kAccess), "ref-Lg5xq secret")},
       {},
       "POST /oauth2/token: the answer's refresh_token is malformed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so damage done by one case cannot hide in the next.
    writeOldFile();
    FakeIdentityService own;
    own.Script("/oauth2/device", c.device);
    own.Script("/oauth2/token", c.token);
    own.Script("/oauth2/validate", c.validate);
    // Answers whatever is not scripted. In "expiry passed" this keeps the login pending on each
    // poll, so the program has to stop by its own clock and not because the service told it to.
    own.Otherwise(
        [](const auto&) { return ServiceError(400, "authorization_pending"); });
    const auto run = RunProcess(loginAt(own, {"--client-id", "client9"}));
    EXPECT_EQ(run.status, 1);
    // On failure just the size of the output is shown, as the text itself might hold a token.
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out.size();
    EXPECT_TRUE(contentOf(file) == kOldFile);
    EXPECT_EQ(run.out.find("Logged in"), std::string::npos);
    expectNoSecret(run.out + run.err);
    // The two malformed tokens carry this mark and differ from the usual ones, so even a fragment
    // of them in the output is caught.
    EXPECT_EQ(run.out.find("Lg5xq"), std::string::npos);
  }
}

TEST_F(LoginTest, SaysWhyWhenTheFileCannotBeWritten) {
  writeOldFile();
  // Root can open a file of mode 0400 for writing, so in a run as root the refusal must come from
  // looking at the mode, not from a failed open.
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  scriptGrant(service);
  const auto run = RunProcess(login());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("WriteCredentials: " + file + " is read-only\n"),
            std::string::npos);
  EXPECT_TRUE(contentOf(file) == kOldFile);
  expectNoSecret(run.out + run.err);
}

TEST_F(LoginTest, NeverReplacesAFileThatIsNotAJsonObject) {
  struct Case {
    std::string old;
    bool written;
  };
  // The first row is valid JSON but an array, the second breaks off and the third is a bare token.
  // Each may be something the user still needs, so none is overwritten.
  const Case cases[] = {
      {"[\"oauth:old-Lg5xq-token\"]", false},
      {R"({"password": "oauth:old-Lg5xq-token", )", false},  // cut short
      {"oauth:old-Lg5xq-token\n", false},
      // The bot reads these as an empty record; a login fills them.
      {"", true},
      {"\n", true},
      {"null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old);
    std::filesystem::create_directories(home + "/.twitch");
    scratch.Write("home/.twitch/oauth.json", c.old);
    FakeIdentityService own;
    scriptGrant(own, "singerbot");
    const auto run = RunProcess(loginAt(own, {"--client-id", "client9"}));
    expectNoSecret(run.out + run.err);
    if (c.written) {
      EXPECT_EQ(run.status, 0) << run.out;
      // Loaded back to show that the blank file now holds a complete record; a failed load would
      // give an empty token and not match.
      EXPECT_TRUE(LoadCredentials(file).value_or(OAuthCred{}).RefreshToken ==
                  kRefresh);
      continue;
    }
    EXPECT_EQ(run.status, 1);
    // The message must be the last thing printed, so no word of success can follow it.
    EXPECT_TRUE(run.out.ends_with(
        "\nWriteCredentials: " + file +
        " does not hold a JSON object; nothing was written (mend the file or "
        "move it away).\n"))
        << run.out;
    EXPECT_EQ(run.out.find("Logged in"), std::string::npos);
    EXPECT_TRUE(contentOf(file) == c.old);
  }
}

TEST_F(LoginTest, FollowsOnlyALinkToAPrivateFileOfTheUsers) {
  // ~/.twitch/oauth.json -> the file `target` names under the scratch
  // directory, which is private.
  struct Case {
    const char* name;
    std::string target;
    mode_t targetDirMode;
    bool anotherUsersFile;  // chown to another user: needs root
    bool followed;
  };
  // In the second row the file is the user's own, but others could replace it in that directory.
  // In the third the directory is closed to others, but the file belongs to someone else. Either
  // one is enough to refuse the link.
  const Case cases[] = {
      {"on purpose, to a private directory", "secrets/oauth.json", 0700, false,
       true},
      {"into a directory others may write", "shared/oauth.json", 0777, false,
       false},
      {"to another user's file", "victim/oauth.json", 0755, true, false},
  };
  // Noted here and reported at the end, because GTEST_SKIP returns from the test at once and would
  // drop any cases after it.
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anotherUsersFile && ::geteuid() != 0) {
      skipped = true;
      continue;
    }
    const std::string target = scratch.path() + "/" + c.target;
    const std::string targetDir = target.substr(0, target.rfind('/'));
    // Clears the link of the case before, without which symlink would fail because the name
    // exists. The link itself is removed, not the file it leads to.
    std::filesystem::remove_all(home + "/.twitch");
    std::filesystem::create_directories(home + "/.twitch");
    std::filesystem::create_directories(targetDir);
    scratch.Write(c.target, kOldFile);
    // Set after the file is written and without regard to the umask, which could otherwise make
    // the shared directory private.
    ASSERT_EQ(::chmod(targetDir.c_str(), c.targetDirMode), 0);
    if (c.anotherUsersFile) {
      // Changes the owner alone; -1 leaves the group as it is.
      ASSERT_EQ(::chown(target.c_str(), 12345, -1), 0);
    }
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    FakeIdentityService own;
    scriptGrant(own, "singerbot");
    const auto run = RunProcess(loginAt(own, {"--client-id", "client9"}));
    expectNoSecret(run.out + run.err);
    // Renaming a new file over this name would replace the link and leave the user's real file
    // with the old tokens.
    EXPECT_EQ(std::filesystem::read_symlink(file), target);  // it stays
    if (c.followed) {
      EXPECT_EQ(run.status, 0) << run.out;
      const auto document = nlohmann::json::parse(contentOf(target));
      // The old content is read through the link and merged, so keys that the login does not know
      // are kept.
      EXPECT_EQ(document.at("notes"), "keep me");
      EXPECT_TRUE(document.at("refresh_token") == kRefresh);
      EXPECT_EQ(modeOf(target), 0600u);
      continue;
    }
    EXPECT_EQ(run.status, 1);
    // The lock, taken first, refuses it already: no file is made there.
    EXPECT_TRUE(run.out.ends_with("\nlock " + file + ".lock: " + file +
                                  " is a link to " + target +
                                  ", which is not a private file of this "
                                  "user; nothing was written.\n"))
        << run.out;
    EXPECT_TRUE(contentOf(target) == kOldFile);
    // A lock file made by following the link would stand beside the target, in a directory the
    // program has just refused.
    EXPECT_FALSE(std::filesystem::exists(target + ".lock"));
  }
  if (skipped) GTEST_SKIP() << "the case of another user's file needs root";
}

TEST_F(LoginTest, GivesUpWhenABotHoldsTheLockTooLong) {
  writeOldFile();
  // The service grants the login in full, so the held lock is the one thing left to fail on.
  scriptGrant(service);
  // Another open file description stands for the bot's.
  const Fd held(
      ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // The lock is on the separate ".lock" file, not on the credentials. It belongs to this open file
  // description, so the program's own open of the same file conflicts with it until `held` is
  // closed at the end of the test.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto run = RunProcess(login());
  // A lower bound: giving up at the first refusal would fail a login that a short wait could save.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLockWait);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.ends_with(
      "\nThe credentials file " + file +
      " stayed locked by another program for 5 s (a bot saving its "
      "refreshed login holds it for a moment); nothing was written. Run "
      "chorusdeck-login again.\n"))
      << run.out;
  EXPECT_TRUE(contentOf(file) == kOldFile);
  expectNoSecret(run.out + run.err);
}

TEST_F(LoginTest, WarnsAfterWritingOfADirectoryOthersMayWrite) {
  const std::string directory = home + "/.twitch";
  const std::string warning =
      "Warning " + directory +
      " is writable by other users of this machine, who could replace the "
      "credentials: chmod go-w " +
      directory + "\n";
  for (const mode_t mode : {0700, 0750, 0770, 0777}) {
    SCOPED_TRACE(mode);
    writeOldFile();
    // Follows writeOldFile, so the directory already exists and the mode is not changed again
    // before the run.
    ASSERT_EQ(::chmod(directory.c_str(), mode), 0);
    FakeIdentityService own;
    scriptGrant(own, "singerbot");
    const auto run = RunProcess(loginAt(own, {"--client-id", "client9"}));
    // The login still succeeds in an open directory: this is a warning, not a refusal.
    EXPECT_EQ(run.status, 0);
    // Colour codes are taken out first, since they could stand inside the text searched for.
    const std::string out = testing::WithoutColour(run.out);
    // The mask 022 picks the write bits of group and others. 0750 & 022 is 0, so a group that can
    // only read causes no warning; 0770 & 022 is 020, so one that can write does.
    const bool warns = (mode & 022) != 0;
    EXPECT_EQ(testing::Count(out, "is writable by other users"), warns ? 1 : 0);
    if (warns) {
      // After the file is written, before what the bot will do with it.
      const size_t at = out.find(warning);
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_LT(out.find("Logged in as singerbot."), at);
      EXPECT_LT(at, out.find("The bot will join"));
    }
    expectNoSecret(run.out + run.err);
  }
}

}  // namespace
}  // namespace chorusdeck::login_test
