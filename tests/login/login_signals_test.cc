// chorusdeck-login stopped by a signal, keeping its memory to itself, and
// refusing bad settings.
#include <gtest/gtest.h>

#include "login/login_fixture.h"

namespace chorusdeck::login_test {
namespace {

TEST_F(LoginTest, CtrlCWhileWaitingWritesNothing) {
  service.Script("/oauth2/device", {deviceAnswer(1800, 1)});
  // The device request has its scripted answer; each poll falls to this one, so the login stays
  // pending until the signal.
  service.Otherwise(
      [](const auto&) { return ServiceError(400, "authorization_pending"); });
  auto child = ChildProcess::Start(login());
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForOutput("Ctrl-C to stop"));
  // The first request asks for the device code and the second is a poll, so two requests mean that
  // the wait has begun.
  ASSERT_TRUE(service.WaitForRequests(2));  // it is polling
  ::kill(child->pid(), SIGINT);
  // The status is 128 plus the signal's number: SIGINT is 2, which gives 130.
  EXPECT_EQ(child->Wait(), 130);
  EXPECT_NE(child->out().find("Stopped; no file was written or changed.\n"),
            std::string::npos);
  // Not even the directory may be left behind, since the tool would make it only to save a login.
  EXPECT_FALSE(std::filesystem::exists(home + "/.twitch"));
}

TEST_F(LoginTest, EveryStopSignalStopsItAlikeWithItsOwnStatus) {
  struct Case {
    int signo;
    int status;
  };
  // Again 128 plus the number: SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
  for (const Case c :
       {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
    SCOPED_TRACE(c.signo);
    // A service for each case starts its request count at zero. With a shared one, the requests of
    // the case before would already satisfy the wait for two.
    FakeIdentityService own;
    own.Script("/oauth2/device", {deviceAnswer(1800, 1)});
    own.Otherwise(
        [](const auto&) { return ServiceError(400, "authorization_pending"); });
    auto child = ChildProcess::Start(loginAt(own, {"--client-id", "client9"}));
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitForOutput("Ctrl-C to stop"));
    ASSERT_TRUE(own.WaitForRequests(2));  // it is polling
    ASSERT_TRUE(child->Signal(c.signo));
    EXPECT_EQ(child->Wait(10s), c.status);
    // The leading newline in the expected text makes the message start on a line of its own,
    // whatever was printed before it.
    EXPECT_TRUE(
        child->out().ends_with("\nStopped; no file was written or changed.\n"))
        << child->out();
    EXPECT_FALSE(std::filesystem::exists(home + "/.twitch"));
  }
}

TEST_F(LoginTest, AStopEndsTheLockWaitAtOnceAndSaysTheLoginWasNotSaved) {
  writeOldFile();
  scriptGrant(service);
  // The lock belongs to this open file description. A forked child shares it until exec closes its
  // copy; the tool then opens the file anew and has to wait for the lock like any other program.
  const Fd held(
      ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto child = ChildProcess::Start(login());
  ASSERT_TRUE(child);
  // After exec, which closes the test's own descriptor of the lock file.
  ASSERT_TRUE(child->WaitForOutput("Ctrl-C to stop"));
  // The signal must not come before the tool has reached the lock file, or it would stop the
  // polling instead and the message about the unsaved login would not be due.
  ASSERT_TRUE(testing::WaitForOpenFile(child->pid(), file + ".lock"));
  ASSERT_TRUE(child->Signal(SIGTERM));
  // The test still holds the lock here, so the child can end only by giving up the wait, not by
  // getting its turn.
  EXPECT_EQ(child->Wait(10s), 143);
  EXPECT_TRUE(child->out().ends_with(
      "\nThe credentials file " + file +
      " is locked by another program; the login was not saved.\nStopped; no "
      "file was written or changed.\n"))
      << child->out();
  // On failure EXPECT_TRUE prints the expression's text, while EXPECT_EQ would print the file's
  // content with its token.
  EXPECT_TRUE(contentOf(file) == kOldFile);
  expectNoSecret(child->out() + child->err());
}

TEST_F(LoginTest, AStopAfterTheGrantSavesTheLoginFirst) {
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {TokenGrant(std::string(kAccess), std::string(kRefresh))});
  IdentityAnswer held = ValidAnswer("chorusdeck");
  // The validation answer is held back until Release, which keeps the tool between receiving its
  // tokens and saving them.
  held.hang = true;
  service.Script("/oauth2/validate", {held});
  auto child = ChildProcess::Start(login());
  ASSERT_TRUE(child);
  ASSERT_TRUE(service.WaitForRequests(3));  // the validation, held
  // The signal has to be sent before the release; the other way round, the tool could finish
  // normally and exit with 0.
  ASSERT_TRUE(child->Signal(SIGHUP));
  service.Release();
  // The status still tells of the signal, although the login was completed and saved.
  EXPECT_EQ(child->Wait(10s), 129);
  EXPECT_TRUE(child->out().ends_with("\nStopped; the login was saved first.\n"))
      << child->out();
  auto saved = LoadCredentials(file);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->RefreshToken == kRefresh);
  expectNoSecret(child->out() + child->err());
}

TEST_F(LoginTest, KeepsItsMemoryFromCoreFilesAndOtherProcesses) {
  // Run as a user other than root, waiting for the login to be confirmed:
  // its /proc files belong to root, as they do only for a process that is
  // not dumpable. Plain HTTP: that user need not read the test authority.
  FakeIdentityService plain(false);
  plain.Script("/oauth2/device", {deviceAnswer(1800, 1)});
  plain.Otherwise(
      [](const auto&) { return ServiceError(400, "authorization_pending"); });
  // Search permission for others lets the unprivileged user reach paths below the scratch
  // directory, without listing it or creating files in it.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);
  Launch launch =
      loginAt(plain, {"--client-id", "client9"},
              {"TWITCH_OAUTH_JSON=" + scratch.path() + "/oauth.json"});
  launch.notAsRoot = true;
  auto child = ChildProcess::Start(launch);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForOutput("Ctrl-C to stop")) << child->out();
  // A test run as root starts the child as kNobody; otherwise the child has the test's own user.
  // That user must not be 0, or finding root as the owner would prove nothing.
  const uid_t user = ::geteuid() == 0 ? testing::kNobody : ::geteuid();
  ASSERT_NE(user, 0u);
  EXPECT_EQ(testing::ProcOwner(child->pid()), 0u);  // not `user`
  ::kill(child->pid(), SIGINT);
  EXPECT_EQ(child->Wait(), 130);
}

TEST_F(LoginTest, RefusesMissingOrMalformedSettingsWithStatus2) {
  struct Case {
    std::vector<std::string> args, env;
    std::string line;
  };
  // Each `line` is only the start of the expected message. The last two cases differ in a detail:
  // an empty value after --channel is a bad name, while --channel with nothing after it is
  // reported as an unknown argument.
  const Case cases[] = {
      {{}, {}, "chorusdeck-login needs the client ID of a Twitch application"},
      {{"--client-id", "bad id!"},
       {},
       "chorusdeck-login: the client ID \"bad id!\" may hold"},
      {{"--bogus"}, {}, "chorusdeck-login: unknown argument \"--bogus\""},
      {{"--client-id", "client9"},
       {"CHORUSDECK_AUTH_SERVER=ftp://x"},
       "CHORUSDECK_AUTH_SERVER: \"ftp://x\" is not an identity service"},
      {{"--client-id", "client9"},
       {"CHORUSDECK_NICK=two words"},
       "CHORUSDECK_NICK: \"two words\""},
      {{"--client-id", "client9", "--channel", "#mine"},
       {},
       "chorusdeck-login: --channel: \"#mine\" starts with '#'"},
      {{"--channel=bad-name", "--client-id", "client9"},
       {},
       "chorusdeck-login: --channel: \"bad-name\" may hold only letters"},
      {{"--client-id", "client9", "--channel", ""},
       {},
       "chorusdeck-login: --channel: \"\" is empty."},
      {{"--client-id", "client9", "--channel"},
       {},
       "chorusdeck-login: unknown argument \"--channel\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Launch launch = login(c.args, c.env);
    // The case's own CHORUSDECK_AUTH_SERVER comes first and wins.
    const auto run = RunProcess(launch);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.starts_with(c.line)) << run.out;
    // A single newline in the output means that the refusal is one line, with no usage text after
    // it.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  }
  // The settings are checked before the network is used, so none of the refused runs reached the
  // service.
  EXPECT_TRUE(service.Requests().empty());
  // Help needs no valid settings and succeeds with 0, where a refusal gives 2.
  const auto help = RunProcess(login({"--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--client-id ID"), std::string::npos);
  EXPECT_NE(help.out.find("\"Public\""), std::string::npos);
  EXPECT_NE(help.out.find("CHORUSDECK_AUTH_SERVER"), std::string::npos);
}

}  // namespace
}  // namespace chorusdeck::login_test
