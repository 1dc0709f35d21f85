// chorusdeck-login, run as a child process against the fake identity
// service: the device code grant's paths, the file it writes, its output.
#include "login/login.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "auth/store.h"
#include "fixtures/fake_chat_server.h"
#include "fixtures/fake_identity_service.h"
#include "jsonfile/jsonfile.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "times/times.h"

namespace chorusdeck {
namespace {

using testing::BaseEnvironment;
using testing::ChildProcess;
using testing::FakeIdentityService;
using testing::IdentityAnswer;
using testing::Launch;
using testing::RunProcess;
using testing::ScratchDir;
using testing::ServiceError;
using testing::TokenGrant;
using testing::ValidAnswer;

constexpr std::string_view kAccess = "acc-Lg5xq-secret";
constexpr std::string_view kRefresh = "ref-Lg5xq-secret";
constexpr std::string_view kDevice = "dev-Lg5xq-secret";
const std::string kOldFile =
    R"({"password": "oauth:old-Lg5xq-token", "notes": "keep me"})";

IdentityAnswer deviceAnswer(int expiresIn = 1800, int interval = 0) {
  return {200, R"({"device_code":")" + std::string(kDevice) +
                   R"(","user_code":"WXYZ-1234","verification_uri":)"
                   R"("https://www.twitch.tv/activate","expires_in":)" +
                   std::to_string(expiresIn) + R"(,"interval":)" +
                   std::to_string(interval) + "}"};
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string contentOf(const std::string& path) {
  auto content = ReadWholeFile(path);
  return content ? *content : "(none)";
}

// No secret in what the program printed; only positions are reported.
void expectNoSecret(const std::string& output) {
  for (const std::string_view secret :
       {kAccess, kRefresh, kDevice, std::string_view("old-Lg5xq-token")}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << "secret " << secret;
  }
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TrustTestAuthority();
    home = scratch.path() + "/home";
    std::filesystem::create_directories(home);
    file = home + "/.twitch/oauth.json";
  }

  Launch login(std::vector<std::string> args = {"--client-id", "client9"},
               std::vector<std::string> extra = {}) {
    return loginAt(service, std::move(args), std::move(extra));
  }

  Launch loginAt(const FakeIdentityService& at, std::vector<std::string> args,
                 std::vector<std::string> extra = {}) {
    Launch launch;
    launch.argv = {CHORUSDECK_LOGIN_BINARY};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    extra.push_back("CHORUSDECK_AUTH_SERVER=" + at.url());
    extra.push_back(std::string("SSL_CERT_FILE=") +
                    std::getenv("SSL_CERT_FILE"));
    launch.env = BaseEnvironment(home, std::move(extra));
    return launch;
  }

  void writeOldFile() {
    std::filesystem::create_directories(home + "/.twitch");
    scratch.Write("home/.twitch/oauth.json", kOldFile);
  }

  ScratchDir scratch;
  FakeIdentityService service;
  std::string home;
  std::string file;
};

TEST_F(LoginTest, WaitsOutPendingAnswersThenWritesAPrivateFile) {
  writeOldFile();
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {ServiceError(400, "authorization_pending"),
                  ServiceError(400, "authorization_pending"),
                  TokenGrant(std::string(kAccess), std::string(kRefresh))});
  service.Script("/oauth2/validate", {ValidAnswer("SingerBot")});
  const auto before = std::chrono::system_clock::now();
  const auto run = RunProcess(login());
  ASSERT_EQ(run.status, 0) << run.out.size();
  expectNoSecret(run.out + run.err);

  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].path, "/oauth2/device");
  EXPECT_EQ(requests[0].form.at("client_id"), "client9");
  EXPECT_EQ(requests[0].form.at("scopes"), "chat:read chat:edit");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(requests[i].path, "/oauth2/token");
    EXPECT_TRUE(requests[i].form.at("device_code") == kDevice);
  }
  EXPECT_EQ(requests[4].path, "/oauth2/validate");
  EXPECT_TRUE(requests[4].authorization == "OAuth " + std::string(kAccess));

  EXPECT_EQ(modeOf(file), 0600u);
  const auto document = nlohmann::json::parse(contentOf(file));
  EXPECT_EQ(document.at("notes"), "keep me");
  EXPECT_TRUE(document.at("password") == "oauth:" + std::string(kAccess));
  EXPECT_TRUE(document.at("refresh_token") == kRefresh);
  EXPECT_EQ(document.at("client_id"), "client9");
  EXPECT_EQ(document.at("login"), "SingerBot");
  const auto expiresAt =
      ParseUtcTime(document.at("expires_at").get<std::string>());
  ASSERT_TRUE(expiresAt);
  EXPECT_GE(*expiresAt, before + 14399s);
  EXPECT_LE(*expiresAt, std::chrono::system_clock::now() + 14401s);

  EXPECT_NE(run.out.find("https://www.twitch.tv/activate\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("code: WXYZ-1234\n"), std::string::npos);
  EXPECT_NE(
      run.out.find("Logged in as SingerBot. The credentials are in " + file),
      std::string::npos);
  // The bot takes the login's nick and channel by itself.
  EXPECT_NE(run.out.find("\nThe bot will join #singerbot, this account's own "
                         "channel; to join another, run chorusdeck-login "
                         "again with --channel NAME or set "
                         "CHORUSDECK_CHANNEL.\n"),
            std::string::npos);
  EXPECT_EQ(run.out.find("CHORUSDECK_NICK"), std::string::npos);
  EXPECT_FALSE(document.contains("channel"));
  // Standard output is a pipe here: no QR code.
  EXPECT_EQ(run.out.find("\u2588"), std::string::npos);
  // The whole output, ending with what to run next.
  EXPECT_EQ(run.out,
            "To log in, open this address on any device, sign in with the "
            "bot's Twitch account and enter the code:\n"
            "  https://www.twitch.tv/activate\n"
            "  code: WXYZ-1234\n"
            "Waiting for the login to be confirmed (Ctrl-C to stop)...\n"
            "Logged in as SingerBot. The credentials are in " +
                file +
                " (keep it private: it holds the login's secrets).\n"
                "The bot will join #singerbot, this account's own channel; to "
                "join another, run chorusdeck-login again with --channel NAME "
                "or set CHORUSDECK_CHANNEL.\n"
                "Next, start the bot: chorusdeck\n");
}

TEST_F(LoginTest, MakesThePrivateDirectoryAndNamesNoNickWhenTheyMatch) {
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {TokenGrant(std::string(kAccess), std::string(kRefresh))});
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
  const auto run = RunProcess(login({"--client-id=client9"}));
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(modeOf(home + "/.twitch"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(run.out.find("CHORUSDECK_NICK"), std::string::npos);
}

TEST_F(LoginTest, WritesTheFileTwitchOauthJsonNamesAndNeedsHomeOtherwise) {
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {TokenGrant(std::string(kAccess), std::string(kRefresh))});
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
  const std::string named = scratch.path() + "/named.json";
  const auto run = RunProcess(
      login({"--client-id", "client9"}, {"TWITCH_OAUTH_JSON=" + named}));
  ASSERT_EQ(run.status, 0) << run.out.size();
  EXPECT_EQ(modeOf(named), 0600u);
  EXPECT_NE(run.out.find("The credentials are in " + named + " "),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home + "/.twitch"));

  // Without TWITCH_OAUTH_JSON, an unset or empty HOME leaves no file to
  // write: nothing is asked of the identity service.
  for (const bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    Launch launch = login({"--client-id", "client9"}, {"TWITCH_OAUTH_JSON="});
    std::erase_if(launch.env, [](const std::string& entry) {
      return entry.starts_with("HOME=");
    });
    if (!unset) launch.env.push_back("HOME=");
    const auto refused = RunProcess(launch);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out,
              "chorusdeck-login: HOME is not set; set TWITCH_OAUTH_JSON to "
              "the file to write.\n");
  }
  EXPECT_EQ(service.Requests().size(), 3u);
}

TEST_F(LoginTest, SaysWhichChannelTheBotJoinsAndWritesTheOneChosen) {
  // Then the command to run next, unless the bot will not start.
  const std::string another =
      "; to join another, run chorusdeck-login again with --channel NAME or "
      "set CHORUSDECK_CHANNEL.\nNext, start the bot: chorusdeck\n";
  struct Case {
    const char* name;
    std::string old;  // the file before; empty: none
    std::vector<std::string> args;
    std::optional<std::string> written;  // the channel member after
    std::string line;
  };
  const Case cases[] = {
      {"chosen",
       "",
       {"--channel", "MyFriends"},
       "myfriends",
       "The bot will join #myfriends, as --channel says" + another},
      {"chosen over the old one",
       R"({"CHANNEL": "old", "channel": "old2"})",
       {"--channel=MyFriends"},
       "myfriends",
       "The bot will join #myfriends, as --channel says" + another},
      {"the old one kept",
       R"({"password": "x", "Channel": "Friends"})",
       {},
       std::nullopt,  // left under its own name
       "The bot will join #friends, the channel the file named already" +
           another},
      {"a bad old one kept, and said so",
       R"({"channel": "#friends"})",
       {},
       std::nullopt,
       "The file's \"channel\" member: \"#friends\" starts with '#'; give the "
       "name without it. The bot will not start with it: run "
       "chorusdeck-login again with --channel NAME.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home + "/.twitch");
    if (!c.old.empty()) {
      std::filesystem::create_directories(home + "/.twitch");
      scratch.Write("home/.twitch/oauth.json", c.old);
    }
    FakeIdentityService own;
    own.Script("/oauth2/device", {deviceAnswer()});
    own.Script("/oauth2/token",
               {TokenGrant(std::string(kAccess), std::string(kRefresh))});
    own.Script("/oauth2/validate", {ValidAnswer("singerbot")});
    std::vector<std::string> args = {"--client-id", "client9"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = RunProcess(loginAt(own, args));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(run.out.ends_with(c.line)) << run.out;
    const auto document = nlohmann::json::parse(contentOf(file));
    if (c.written) {
      EXPECT_EQ(document.at("channel"), *c.written);
      EXPECT_FALSE(document.contains("CHANNEL"));
    } else {  // kept as it was, and no other added
      const auto old = nlohmann::json::parse(c.old);
      for (const auto& [name, value] : old.items()) {
        if (name != "password") {
          EXPECT_EQ(document.at(name), value) << name;
        }
      }
      EXPECT_EQ(document.size(), 5 + old.size() - old.count("password"));
    }
    expectNoSecret(run.out + run.err);
  }
}

TEST_F(LoginTest, NamesTheNickOnlyWhenCHORUSDECK_NICKIsAnother) {
  struct Case {
    std::string nick;  // CHORUSDECK_NICK; empty: unset
    bool named;
  };
  const Case cases[] = {{"", false}, {"SINGERBOT", false}, {"OtherBot", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nick);
    FakeIdentityService own;
    own.Script("/oauth2/device", {deviceAnswer()});
    own.Script("/oauth2/token",
               {TokenGrant(std::string(kAccess), std::string(kRefresh))});
    own.Script("/oauth2/validate", {ValidAnswer("singerbot")});
    std::vector<std::string> env;
    if (!c.nick.empty()) env.push_back("CHORUSDECK_NICK=" + c.nick);
    const auto run = RunProcess(loginAt(own, {"--client-id", "client9"}, env));
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(testing::Count(run.out,
                             "The bot's nick is OtherBot (CHORUSDECK_NICK); to "
                             "chat as singerbot, start it without "
                             "CHORUSDECK_NICK or with "
                             "CHORUSDECK_NICK=singerbot.\n"),
              c.named ? 1 : 0);
  }
}

TEST_F(LoginTest, AnUnreachableServiceIsSaidSoAndNothingWritten) {
  writeOldFile();
  Launch launch;
  {
    FakeIdentityService gone;
    launch = loginAt(gone, {"--client-id", "client9"});
  }  // nobody listens there now
  const auto run = RunProcess(launch);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with(
      "The identity service cannot be reached: the internet connection or "
      "the service is down (POST /oauth2/device: no answer: "))
      << run.out;
  EXPECT_TRUE(run.out.ends_with(
      "); nothing was written. Run chorusdeck-login again once it is "
      "back.\n"))
      << run.out;
  EXPECT_EQ(testing::Count(run.out, "\n"), 1);
  EXPECT_TRUE(contentOf(file) == kOldFile);
  expectNoSecret(run.out + run.err);
}

TEST_F(LoginTest, AClientIdTheServiceDoesNotKnowSaysWhereClientIdsAreMade) {
  service.Script("/oauth2/device", {ServiceError(400, "invalid client")});
  const auto run = RunProcess(login({"--client-id", "nosuchapp42"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "POST /oauth2/device: the identity service does not know the "
            "client ID \"nosuchapp42\" (HTTP 400, invalid client); client IDs "
            "are made at https://dev.twitch.tv/console (Register Your "
            "Application: category \"Chat Bot\", client type \"Public\"); "
            "then run chorusdeck-login again with --client-id and that client "
            "ID. Nothing was written.\n");
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(LoginTest, WithoutTrustedCertificatesNamesSslCertFileAndAsksNothing) {
  ScratchDir empty;
  const std::string missing = empty.path() + "/none.pem";
  Launch launch = login();
  std::erase_if(launch.env, [](const std::string& entry) {
    return entry.starts_with("SSL_CERT_");
  });
  launch.env.push_back("SSL_CERT_FILE=" + missing);
  launch.env.push_back("SSL_CERT_DIR=" + empty.path());
  const auto run = RunProcess(launch);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "POST /oauth2/device: " + testing::NoTrustedCertificates(missing) +
                ". Nothing was written.\n");
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(LoginTest, WaitsFiveSecondsLongerAfterSlowDown) {
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {ServiceError(400, "slow_down"),
                  TokenGrant(std::string(kAccess), std::string(kRefresh))});
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
  const auto run = RunProcess(login({}, {"CHORUSDECK_CLIENT_ID=client9"}));
  ASSERT_EQ(run.status, 0);
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_GE(requests[2].at - requests[1].at, 5s);
}

TEST_F(LoginTest, FailsWithoutWritingAndLeavesTheOldFileAsItWas) {
  struct Case {
    const char* name;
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
    writeOldFile();
    FakeIdentityService own;
    own.Script("/oauth2/device", c.device);
    own.Script("/oauth2/token", c.token);
    own.Script("/oauth2/validate", c.validate);
    own.Otherwise(
        [](const auto&) { return ServiceError(400, "authorization_pending"); });
    const auto run = RunProcess(loginAt(own, {"--client-id", "client9"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out.size();
    EXPECT_TRUE(contentOf(file) == kOldFile);
    EXPECT_EQ(run.out.find("Logged in"), std::string::npos);
    expectNoSecret(run.out + run.err);
    EXPECT_EQ(run.out.find("Lg5xq"), std::string::npos);
  }
}

TEST_F(LoginTest, SaysWhyWhenTheFileCannotBeWritten) {
  writeOldFile();
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {TokenGrant(std::string(kAccess), std::string(kRefresh))});
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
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
    own.Script("/oauth2/device", {deviceAnswer()});
    own.Script("/oauth2/token",
               {TokenGrant(std::string(kAccess), std::string(kRefresh))});
    own.Script("/oauth2/validate", {ValidAnswer("singerbot")});
    const auto run = RunProcess(loginAt(own, {"--client-id", "client9"}));
    expectNoSecret(run.out + run.err);
    if (c.written) {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_TRUE(LoadCredentials(file).value_or(OAuthCred{}).RefreshToken ==
                  kRefresh);
      continue;
    }
    EXPECT_EQ(run.status, 1);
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
  const Case cases[] = {
      {"on purpose, to a private directory", "secrets/oauth.json", 0700, false,
       true},
      {"into a directory others may write", "shared/oauth.json", 0777, false,
       false},
      {"to another user's file", "victim/oauth.json", 0755, true, false},
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anotherUsersFile && ::geteuid() != 0) {
      skipped = true;
      continue;
    }
    const std::string target = scratch.path() + "/" + c.target;
    const std::string targetDir = target.substr(0, target.rfind('/'));
    std::filesystem::remove_all(home + "/.twitch");
    std::filesystem::create_directories(home + "/.twitch");
    std::filesystem::create_directories(targetDir);
    scratch.Write(c.target, kOldFile);
    ASSERT_EQ(::chmod(targetDir.c_str(), c.targetDirMode), 0);
    if (c.anotherUsersFile) {
      ASSERT_EQ(::chown(target.c_str(), 12345, -1), 0);
    }
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    FakeIdentityService own;
    own.Script("/oauth2/device", {deviceAnswer()});
    own.Script("/oauth2/token",
               {TokenGrant(std::string(kAccess), std::string(kRefresh))});
    own.Script("/oauth2/validate", {ValidAnswer("singerbot")});
    const auto run = RunProcess(loginAt(own, {"--client-id", "client9"}));
    expectNoSecret(run.out + run.err);
    EXPECT_EQ(std::filesystem::read_symlink(file), target);  // it stays
    if (c.followed) {
      EXPECT_EQ(run.status, 0) << run.out;
      const auto document = nlohmann::json::parse(contentOf(target));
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
    EXPECT_FALSE(std::filesystem::exists(target + ".lock"));
  }
  if (skipped) GTEST_SKIP() << "the case of another user's file needs root";
}

TEST_F(LoginTest, GivesUpWhenABotHoldsTheLockTooLong) {
  writeOldFile();
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {TokenGrant(std::string(kAccess), std::string(kRefresh))});
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
  // Another open file description stands for the bot's.
  const Fd held(
      ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto run = RunProcess(login());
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
    ASSERT_EQ(::chmod(directory.c_str(), mode), 0);
    FakeIdentityService own;
    own.Script("/oauth2/device", {deviceAnswer()});
    own.Script("/oauth2/token",
               {TokenGrant(std::string(kAccess), std::string(kRefresh))});
    own.Script("/oauth2/validate", {ValidAnswer("singerbot")});
    const auto run = RunProcess(loginAt(own, {"--client-id", "client9"}));
    EXPECT_EQ(run.status, 0);
    const std::string out = testing::WithoutColour(run.out);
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

TEST_F(LoginTest, CtrlCWhileWaitingWritesNothing) {
  service.Script("/oauth2/device", {deviceAnswer(1800, 1)});
  service.Otherwise(
      [](const auto&) { return ServiceError(400, "authorization_pending"); });
  auto child = ChildProcess::Start(login());
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForOutput("Ctrl-C to stop"));
  ASSERT_TRUE(service.WaitForRequests(2));  // it is polling
  ::kill(child->pid(), SIGINT);
  EXPECT_EQ(child->Wait(), 130);
  EXPECT_NE(child->out().find("Stopped; no file was written or changed.\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home + "/.twitch"));
}

TEST_F(LoginTest, EveryStopSignalStopsItAlikeWithItsOwnStatus) {
  struct Case {
    int signo;
    int status;
  };
  for (const Case c :
       {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
    SCOPED_TRACE(c.signo);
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
    EXPECT_TRUE(
        child->out().ends_with("\nStopped; no file was written or changed.\n"))
        << child->out();
    EXPECT_FALSE(std::filesystem::exists(home + "/.twitch"));
  }
}

TEST_F(LoginTest, AStopEndsTheLockWaitAtOnceAndSaysTheLoginWasNotSaved) {
  writeOldFile();
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {TokenGrant(std::string(kAccess), std::string(kRefresh))});
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
  const Fd held(
      ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto child = ChildProcess::Start(login());
  ASSERT_TRUE(child);
  // After exec, which closes the test's own descriptor of the lock file.
  ASSERT_TRUE(child->WaitForOutput("Ctrl-C to stop"));
  ASSERT_TRUE(testing::WaitForOpenFile(child->pid(), file + ".lock"));
  ASSERT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(10s), 143);
  EXPECT_TRUE(child->out().ends_with(
      "\nThe credentials file " + file +
      " is locked by another program; the login was not saved.\nStopped; no "
      "file was written or changed.\n"))
      << child->out();
  EXPECT_TRUE(contentOf(file) == kOldFile);
  expectNoSecret(child->out() + child->err());
}

TEST_F(LoginTest, AStopAfterTheGrantSavesTheLoginFirst) {
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {TokenGrant(std::string(kAccess), std::string(kRefresh))});
  IdentityAnswer held = ValidAnswer("chorusdeck");
  held.hang = true;
  service.Script("/oauth2/validate", {held});
  auto child = ChildProcess::Start(login());
  ASSERT_TRUE(child);
  ASSERT_TRUE(service.WaitForRequests(3));  // the validation, held
  ASSERT_TRUE(child->Signal(SIGHUP));
  service.Release();
  EXPECT_EQ(child->Wait(10s), 129);
  EXPECT_TRUE(child->out().ends_with("\nStopped; the login was saved first.\n"))
      << child->out();
  auto saved = LoadCredentials(file);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->RefreshToken == kRefresh);
  expectNoSecret(child->out() + child->err());
}

TEST_F(LoginTest, AHostileAnswerIsOneLineAndStatus1) {
  for (const testing::HostileAnswer& c : testing::HostileAnswers()) {
    SCOPED_TRACE(c.name);
    testing::RawIdentityService raw(c.answer);
    Launch launch = login();
    for (std::string& variable : launch.env) {
      if (variable.starts_with("CHORUSDECK_AUTH_SERVER=")) {
        variable = "CHORUSDECK_AUTH_SERVER=" + raw.url();
      }
    }
    const auto run = RunProcess(launch);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(testing::WithoutColour(run.out).ends_with(
        "\nPOST /oauth2/device: " + c.reason + "\n"))
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(LoginTest, ALifetimeBeyondAnyIsAYearAtMost) {
  const std::string huge = "9223372036854775807";
  service.Script(
      "/oauth2/device",
      {{200, R"({"device_code":"d","user_code":"u","verification_uri":)"
             R"("https://www.twitch.tv/activate","interval":0,"expires_in":)" +
                 huge + "}"}});
  service.Script("/oauth2/token",
                 {{200, R"({"access_token":"acc","refresh_token":"ref",)"
                        R"("expires_in":)" +
                            huge + "}"}});
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
  const auto run = RunProcess(login());
  ASSERT_EQ(run.status, 0) << run.out;
  auto saved = LoadCredentials(file);
  ASSERT_TRUE(saved);
  const auto expiresAt = ParseUtcTime(saved->ExpiresAt);
  ASSERT_TRUE(expiresAt);
  EXPECT_LE(*expiresAt, std::chrono::system_clock::now() + 366 * 24h);
}

TEST_F(LoginTest, KeepsItsMemoryFromCoreFilesAndOtherProcesses) {
  // Run as a user other than root, waiting for the login to be confirmed:
  // its /proc files belong to root, as they do only for a process that is
  // not dumpable. Plain HTTP: that user need not read the test authority.
  FakeIdentityService plain(false);
  plain.Script("/oauth2/device", {deviceAnswer(1800, 1)});
  plain.Otherwise(
      [](const auto&) { return ServiceError(400, "authorization_pending"); });
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);
  Launch launch =
      loginAt(plain, {"--client-id", "client9"},
              {"TWITCH_OAUTH_JSON=" + scratch.path() + "/oauth.json"});
  launch.notAsRoot = true;
  auto child = ChildProcess::Start(launch);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForOutput("Ctrl-C to stop")) << child->out();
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
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  }
  EXPECT_TRUE(service.Requests().empty());
  const auto help = RunProcess(login({"--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--client-id ID"), std::string::npos);
  EXPECT_NE(help.out.find("\"Public\""), std::string::npos);
  EXPECT_NE(help.out.find("CHORUSDECK_AUTH_SERVER"), std::string::npos);
}

TEST_F(LoginTest, DrawsTheQrCodeOnlyForATerminal) {
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {TokenGrant(std::string(kAccess), std::string(kRefresh))});
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slavePath = ::ptsname(master);
  const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  Launch launch = login();
  launch.setup = [slave] { return ::dup2(slave, STDOUT_FILENO) >= 0; };
  auto child = ChildProcess::Start(launch);
  ::close(slave);
  ASSERT_TRUE(child);
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (shown.find("Logged in") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(child->Wait(), 0);
  ::close(master);
  EXPECT_NE(shown.find("Or scan this with a phone:"), std::string::npos);
  EXPECT_GT(testing::Count(shown, "\u2588"), 100);
  expectNoSecret(shown);
}

TEST(QrLines, DrawsASquareOfHalfBlocksInAQuietZone) {
  const auto lines = QrLines("https://www.twitch.tv/activate");
  ASSERT_TRUE(lines);
  ASSERT_GT(lines->size(), 10u);
  const std::string prefix = "\x1b[97;40m";
  const std::string suffix = "\x1b[0m";
  size_t width = 0;
  for (const std::string& line : *lines) {
    ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(suffix));
    std::string_view cells(line);
    cells.remove_prefix(prefix.size());
    cells.remove_suffix(suffix.size());
    size_t n = 0;
    while (!cells.empty()) {
      const size_t step = cells.front() == ' ' ? 1 : 3;  // a block is 3 bytes
      const std::string_view cell = cells.substr(0, step);
      ASSERT_TRUE(cell == " " || cell == "\u2588" || cell == "\u2580" ||
                  cell == "\u2584");
      cells.remove_prefix(step);
      ++n;
    }
    if (width == 0) width = n;
    EXPECT_EQ(n, width);
  }
  // Two rows a line: the modules plus a quiet zone of two on each side.
  EXPECT_EQ(lines->size(), (width + 1) / 2);
  // The top line is the quiet zone: light all through.
  std::string light;
  for (size_t i = 0; i < width; ++i) light += "\u2588";
  EXPECT_TRUE(lines->front() == prefix + light + suffix);
}

}  // namespace
}  // namespace chorusdeck
