// The real bot executable with a refreshable login, pointed by its settings
// at the fake chat server and a fake identity service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "console/console.h"
#include "credentials/credentials.h"
#include "fixtures/fake_chat_server.h"
#include "fixtures/fake_identity_service.h"
#include "jsonfile/jsonfile.h"
#include "support/chat_bot.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using testing::BaseEnvironment;
using testing::ChatLine;
using testing::ChildProcess;
using testing::Count;
using testing::FakeChatServer;
using testing::FakeIdentityService;
using testing::Launch;
using testing::ScratchDir;
using testing::TokenGrant;

TEST(BotExecutable, RefreshesAnExpiredLoginAtTheServiceItIsPointedAt) {
  ScratchDir scratch;
  const std::string file = scratch.Write(
      "oauth.json", nlohmann::json{{"password", "oauth:acc-E2e4old-secret"},
                                   {"client_id", "client9"},
                                   {"refresh_token", "ref-E2e4old-secret"},
                                   {"expires_at", "2001-01-01T00:00:00Z"}}
                        .dump());
  FakeIdentityService service(false);  // plain HTTP: the warning shows
  service.Script("/oauth2/token",
                 {TokenGrant("acc-E2e4new-secret", "ref-E2e4new-secret")});
  FakeChatServer server;
  Launch launch;
  launch.argv = {CHORUSDECK_BINARY};
  launch.env = BaseEnvironment(
      scratch.path(), {"TWITCH_OAUTH_JSON=" + file,
                       "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port(),
                       "CHORUSDECK_AUTH_SERVER=" + service.url()});
  auto child = ChildProcess::Start(launch);
  ASSERT_TRUE(child);
  auto session = server.Accept();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->WaitFor("JOIN #lanternhall\r\n"));
  EXPECT_TRUE(session->Received().starts_with(
      std::string(testing::kCapRequest) + "PASS oauth:acc-E2e4new-secret\r\n"));
  session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_EQ(child->Wait(), 0);

  auto saved = LoadCredentials(file);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->RefreshToken == "ref-E2e4new-secret");
  ASSERT_EQ(service.Requests().size(), 1u);
  const std::string out = child->out() + child->err();
  EXPECT_NE(out.find("Warning: plain-text connection to the identity service "
                     "at " +
                     service.url() + "; the tokens go out unencrypted."),
            std::string::npos);
  for (const std::string_view secret :
       {"acc-E2e4old-secret", "ref-E2e4old-secret", "acc-E2e4new-secret",
        "ref-E2e4new-secret"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << "secret " << secret;
  }
}

std::string contentOf(const std::string& path) {
  auto content = ReadWholeFile(path);
  return content ? *content : "(none)";
}

// A bot whose login has expired, so that it refreshes it before it
// connects, against an identity service that holds the answer.
class HeldRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    file = scratch.Write(
        "oauth.json", nlohmann::json{{"password", "oauth:acc-Held4old-secret"},
                                     {"client_id", "client9"},
                                     {"refresh_token", "ref-Held4old-secret"},
                                     {"expires_at", "2001-01-01T00:00:00Z"}}
                          .dump());
    testing::IdentityAnswer held =
        TokenGrant("acc-Held4new-secret", "ref-Held4new-secret");
    // The service takes the request but keeps back its answer until Release() is called, which
    // holds the bot in the middle of its refresh.
    held.hang = true;
    service.Script("/oauth2/token", {held});
    Launch launch;
    launch.argv = {CHORUSDECK_BINARY};
    launch.env = BaseEnvironment(
        scratch.path(), {"TWITCH_OAUTH_JSON=" + file,
                         "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port(),
                         "CHORUSDECK_AUTH_SERVER=" + service.url()});
    auto started = ChildProcess::Start(launch);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use child
    // without checking that it holds a process.
    ASSERT_TRUE(started) << started.error().message;
    child.emplace(std::move(*started));
    // Without this wait a test's signal could reach the bot before it had sent the refresh, and a
    // different path would be tested.
    ASSERT_TRUE(service.WaitForRequests(1));  // the refresh, held
  }

  std::string SavedRefreshToken() const {
    auto saved = LoadCredentials(file);
    // The placeholder equals neither token, so a missing or broken file fails the comparisons
    // instead of passing unnoticed.
    return saved ? saved->RefreshToken : "(unreadable)";
  }

  ScratchDir scratch;
  std::string file;
  FakeIdentityService service{false};
  FakeChatServer server;
  // Members are destroyed in reverse order, so the child goes first, while the fakes and the
  // scratch directory it uses still exist.
  std::optional<ChildProcess> child;
};

TEST_F(HeldRefresh, AStopWaitsForTheNewLoginAndSavesItFirst) {
  ASSERT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(SavedRefreshToken(), "ref-Held4old-secret");  // still waiting
  service.Release();
  EXPECT_EQ(child->Wait(), 0);
  // Saved: the old refresh token is spent, and the streamer still logged in.
  EXPECT_EQ(SavedRefreshToken(), "ref-Held4new-secret");
  const std::string out = child->out();
  // The stop's line comes after the refresh, last.
  EXPECT_TRUE(
      out.ends_with("] Stop requested (SIGTERM).\n" + std::string(kColourEnd)))
      << out;
  // Together with the check on the ending, a count of one shows that the line was not also printed
  // earlier, when the signal came in.
  EXPECT_EQ(Count(out, "Stop requested"), 1) << out;
  EXPECT_EQ(Count(out, "Connecting to"), 0);  // no login after it
  // The bot has already exited, so a connection it had made would be waiting by now and no time
  // need be allowed for one.
  EXPECT_FALSE(server.Accept(0ms));
  // This is the shared tail of the new access and refresh tokens, so one search covers both.
  EXPECT_EQ(out.find("Held4new-secret"), std::string::npos);
}

TEST_F(HeldRefresh, AStopAbandonsARefreshNeverAnsweredAfterThreeSeconds) {
  const std::string before = contentOf(file);
  ASSERT_TRUE(child->Signal(SIGTERM));
  // The answer is never let go: the bound ends the wait, where the whole
  // call's deadline (20 s) once did.
  EXPECT_EQ(child->Wait(10s), 0) << child->out();
  EXPECT_EQ(contentOf(file), before);  // the old login, whole
  const std::string out = child->out();
  EXPECT_TRUE(
      out.ends_with("] Stop requested (SIGTERM).\n" + std::string(kColourEnd)))
      << out;
  EXPECT_EQ(Count(out, "The identity service"), 0) << out;  // no failure told
  EXPECT_FALSE(server.Accept(0ms));
}

TEST_F(HeldRefresh, ASecondSignalEndsTheBotAtOnce) {
  ASSERT_TRUE(child->Signal(SIGINT));
  // The first signal alone would leave the bot waiting for the answer, as in the test above. After
  // the second, the expected status is 128 + 2 = 130, SIGINT being 2.
  ASSERT_TRUE(child->Signal(SIGINT));
  // The answer is never let go: only the second signal ends the wait.
  EXPECT_EQ(child->Wait(5s), 128 + SIGINT) << child->out();
  // No answer ever arrived, so there was nothing new to save and the file must still hold the old
  // token.
  EXPECT_EQ(SavedRefreshToken(), "ref-Held4old-secret");
  EXPECT_EQ(Count(child->out(), "Stop requested"), 0);
  EXPECT_EQ(Count(child->out(), "Closed connection"), 0);
}

// The file of an expired, refreshable login in `scratch`.
std::string expiredLogin(ScratchDir& scratch) {
  return scratch.Write("oauth.json",
                       nlohmann::json{{"password", "oauth:acc-Stop4old-secret"},
                                      {"client_id", "client9"},
                                      {"refresh_token", "ref-Stop4old-secret"},
                                      {"expires_at", "2001-01-01T00:00:00Z"}}
                           .dump());
}

Launch botAt(const ScratchDir& scratch, const std::string& file,
             const FakeChatServer& server, const std::string& identity) {
  Launch launch;
  launch.argv = {CHORUSDECK_BINARY};
  launch.env = BaseEnvironment(
      scratch.path(), {"TWITCH_OAUTH_JSON=" + file,
                       "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port(),
                       "CHORUSDECK_AUTH_SERVER=" + identity});
  return launch;
}

TEST(BotExecutable, AStopEndsTheWaitForTheCredentialsLockAtOnce) {
  ScratchDir scratch;
  const std::string file = expiredLogin(scratch);
  const std::string before = contentOf(file);
  FakeIdentityService service(false);
  FakeChatServer server;
  // Another open file description stands for another bot's.
  const Fd held(
      ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto child = ChildProcess::Start(botAt(scratch, file, server, service.url()));
  ASSERT_TRUE(child);
  // After exec (which closes the test's own descriptor of the lock file)
  // and after the stop signals are taken: the lock file is the bot's.
  ASSERT_TRUE(child->WaitForOutput("prompts available."));
  ASSERT_TRUE(testing::WaitForOpenFile(child->pid(), file + ".lock"));
  ASSERT_TRUE(child->Signal(SIGHUP));
  EXPECT_EQ(child->Wait(10s), 0) << child->out();
  const std::string out = child->out();
  // Ended by the stop, not by the end of the wait, which would say so.
  EXPECT_TRUE(
      out.ends_with("] Stop requested (SIGHUP).\n" + std::string(kColourEnd)))
      << out;
  EXPECT_EQ(Count(out, "locked by another program"), 0) << out;
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_EQ(contentOf(file), before);
  EXPECT_FALSE(server.Accept(0ms));
}

TEST(BotExecutable, AHostileIdentityAnswerCostsOneLineAndTheBotGoesOn) {
  for (const testing::HostileAnswer& c : testing::HostileAnswers()) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string file = expiredLogin(scratch);
    testing::RawIdentityService service(c.answer);
    FakeChatServer server;
    auto child =
        ChildProcess::Start(botAt(scratch, file, server, service.url()));
    ASSERT_TRUE(child);
    auto session = server.Accept();
    ASSERT_TRUE(session) << child->out();
    ASSERT_TRUE(session->WaitFor("JOIN #lanternhall\r\n"));
    // The token it had, as the refresh failed.
    EXPECT_NE(session->Received().find("PASS oauth:acc-Stop4old-secret\r\n"),
              std::string::npos);
    session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    EXPECT_EQ(child->Wait(), 0);
    const std::string out = child->out();
    EXPECT_EQ(Count(out,
                    "The identity service gave an answer the bot cannot "
                    "use (POST /oauth2/token: " +
                        c.reason + ")"),
              1)
        << out;
    EXPECT_EQ(child->err(), "");
  }
}

}  // namespace
}  // namespace chorusdeck
