// chorusdeck-login --broadcaster against the fake identity service: the
// channel owner's login, for the channel-point reward, in a file of its own.
#include <gtest/gtest.h>

#include "login/login_fixture.h"

namespace chorusdeck::login_test {
namespace {

// Runs the login program with --broadcaster against a scripted identity service and checks the
// separate credentials file it writes for the channel's owner. A login asks for a device code,
// then a token, then validates that token, and the scope found by the validation decides whether
// anything is written. The fixture holds the paths of both files, so the tests can also check that
// the bot's own file is left alone. Conflicting settings are refused before the service is asked
// anything.
constexpr std::string_view kRedemptionScope =
    R"(["channel:manage:redemptions"])";

// Adds the owner's file to the common login fixture. The base class is set up first, since the
// path is built from its home directory.
class BroadcasterLoginTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    owner = home + "/.twitch/broadcaster.json";
  }

  // The extra strings are environment entries of the form NAME=value, not further arguments.
  Launch broadcasterLogin(std::vector<std::string> extra = {}) {
    return login({"--client-id", "client9", "--broadcaster"}, std::move(extra));
  }

  // Where the owner's credentials go when no variable names another place: the same folder as the
  // bot's file.
  std::string owner;
};

// Both files exist before the run: the bot's must come out byte for byte the same, while the
// owner's must be updated without losing what it held.
TEST_F(BroadcasterLoginTest, WritesItsOwnFileBesideTheBotsWithTheRewardScope) {
  writeOldFile();
  std::filesystem::create_directories(home + "/.twitch");
  // A reward the bot made with an earlier login stays.
  scratch.Write("home/.twitch/broadcaster.json",
                R"({"reward_id": "reward-7", "notes": "mine"})");
  // One answer for each step of the login, in the order in which the program asks.
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {TokenGrant(std::string(kAccess), std::string(kRefresh))});
  service.Script(
      "/oauth2/validate",
      {ValidAnswer("Streamer", 14000, std::string(kRedemptionScope))});
  const auto run = RunProcess(broadcasterLogin());
  ASSERT_EQ(run.status, 0) << run.out;
  expectNoSecret(run.out + run.err);

  const auto requests = service.Requests();
  // Device, token and validation, with no repeat. The scope is sent with the first two, and
  // neither may ask for the bot's chat scopes.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].form.at("scopes"), "channel:manage:redemptions");
  EXPECT_EQ(requests[1].form.at("scopes"), "channel:manage:redemptions");

  EXPECT_EQ(modeOf(owner), 0600u);
  const auto document = nlohmann::json::parse(contentOf(owner));
  // Compared inside EXPECT_TRUE, which prints the expression and not the values, so a failure does
  // not put the tokens in the test log.
  EXPECT_TRUE(document.at("password") == "oauth:" + std::string(kAccess));
  EXPECT_TRUE(document.at("refresh_token") == kRefresh);
  EXPECT_EQ(document.at("client_id"), "client9");
  EXPECT_EQ(document.at("login"), "Streamer");
  // Keys the login does not set survive the rewrite. Losing reward_id would cut the bot off from
  // the reward it has already made.
  EXPECT_EQ(document.at("reward_id"), "reward-7");
  EXPECT_EQ(document.at("notes"), "mine");
  EXPECT_FALSE(document.contains("channel"));
  // Reads the file through the credentials loader as well. A file that fails to load becomes an
  // empty record here, and so fails the comparison.
  EXPECT_EQ(LoadCredentials(owner).value_or(OAuthCred{}).RewardId, "reward-7");
  // The bot's own login is left as it was.
  EXPECT_TRUE(contentOf(file) == kOldFile);

  // The whole output is compared, so any additional line fails too.
  EXPECT_EQ(run.out,
            "To log in, open this address on any device, sign in with the "
            "Twitch account of the channel's owner (not the bot's) and enter "
            "the code:\n"
            "  https://www.twitch.tv/activate\n"
            "  code: WXYZ-1234\n"
            "Waiting for the login to be confirmed (Ctrl-C to stop)...\n"
            "Logged in as Streamer, the channel's owner. The credentials are "
            "in " +
                owner +
                " (keep it private: it holds the login's secrets).\n"
                "The bot uses this login for its channel-point reward only; it "
                "chats with its own login, in " +
                file + ".\n");
}

TEST_F(BroadcasterLoginTest, WithoutTheRewardScopeWritesNothing) {
  struct Case {
    const char* name;
    std::string scopes;
  };
  // The scope has to match as a whole: channel:read:redemptions concerns the same rewards but does
  // not allow managing them, so it is refused just like an empty list.
  const Case cases[] = {
      {"the chat's scopes", R"(["chat:edit","chat:read"])"},
      {"the read-only one", R"(["channel:read:redemptions"])"},
      {"none", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIdentityService own;
    scriptGrant(own, "Streamer", c.scopes);
    const auto run =
        RunProcess(loginAt(own, {"--client-id", "client9", "--broadcaster"}));
    EXPECT_EQ(run.status, 1);
    // Skips the prompt for the code and compares from this sentence to the end, so nothing may be
    // printed after it.
    EXPECT_EQ(run.out.substr(run.out.find("The login lacks")),
              "The login lacks the scope channel:manage:redemptions, which "
              "the bot needs for its channel-point reward; nothing was "
              "written. Run chorusdeck-login --broadcaster again and allow "
              "what it asks for.\n");
    // Neither file may appear: the token is dropped, not saved for the bot instead.
    EXPECT_FALSE(std::filesystem::exists(owner));
    EXPECT_FALSE(std::filesystem::exists(file));
    expectNoSecret(run.out + run.err);
  }
}

TEST_F(BroadcasterLoginTest, WritesTheFileTheVariablesChoose) {
  const std::string named = scratch.path() + "/owner.json";
  // The folder exists but the bot's file does not, so choosing a place beside it must work from
  // the path alone.
  std::filesystem::create_directories(scratch.path() + "/bot");
  const std::string botFile = scratch.path() + "/bot/oauth.json";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string written;
  };
  // In order of strength: the broadcaster's own variable, then broadcaster.json in the folder of
  // the bot's named file, then the same name under the home directory. For example, a bot file at
  // bot/oauth.json leads to bot/broadcaster.json.
  const Case cases[] = {
      {"named", {"TWITCH_BROADCASTER_OAUTH_JSON=" + named}, named},
      {"named over the bot's",
       {"TWITCH_BROADCASTER_OAUTH_JSON=" + named,
        "TWITCH_OAUTH_JSON=" + botFile},
       named},
      {"beside the bot's named file",
       {"TWITCH_OAUTH_JSON=" + botFile},
       scratch.path() + "/bot/broadcaster.json"},
      {"beside the bot's in the home", {}, home + "/.twitch/broadcaster.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIdentityService own;
    scriptGrant(own, "streamer", std::string(kRedemptionScope));
    const auto run = RunProcess(
        loginAt(own, {"--client-id", "client9", "--broadcaster"}, c.env));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(modeOf(c.written), 0600u);
    EXPECT_EQ(LoadCredentials(c.written).value_or(OAuthCred{}).Login,
              "streamer");
    // The space after the path makes sure that the path ends there and is not just the start of a
    // longer one.
    EXPECT_NE(run.out.find("The credentials are in " + c.written + " "),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(botFile));
    EXPECT_FALSE(std::filesystem::exists(file));
    // The first two cases write the same path. A file left by the first would let the second pass
    // without having written anything.
    std::filesystem::remove(c.written);
  }
}

TEST_F(BroadcasterLoginTest, RefusesWhatWouldMixItWithTheBotsLogin) {
  // Named broadcaster.json on purpose: the default for the owner's file is that name in the bot's
  // folder, so setting TWITCH_OAUTH_JSON alone is enough to make the two paths the same.
  const std::string botFile = scratch.path() + "/broadcaster.json";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool unsetHome;
    std::string line;
  };
  // The second and third rows reach the same clash in two ways, by the default path and by naming
  // one file twice, and must get the same line.
  const Case cases[] = {
      {"--channel with it",
       {"--channel", "friends"},
       {},
       false,
       "chorusdeck-login: --channel names the channel the bot joins; it does "
       "not go with --broadcaster, which logs that channel's owner in.\n"},
      {"the bot's own file",
       {},
       {"TWITCH_OAUTH_JSON=" + botFile},
       false,
       "chorusdeck-login: the broadcaster's file would be the bot's own, " +
           botFile + "; set TWITCH_BROADCASTER_OAUTH_JSON to another file.\n"},
      {"both named alike",
       {},
       {"TWITCH_OAUTH_JSON=" + botFile,
        "TWITCH_BROADCASTER_OAUTH_JSON=" + botFile},
       false,
       "chorusdeck-login: the broadcaster's file would be the bot's own, " +
           botFile + "; set TWITCH_BROADCASTER_OAUTH_JSON to another file.\n"},
      {"no home",
       {},
       {},
       true,
       "chorusdeck-login: HOME is not set; set TWITCH_BROADCASTER_OAUTH_JSON "
       "to the file to write.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--client-id", "client9", "--broadcaster"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Launch launch = login(args, c.env);
    if (c.unsetHome) {
      // Removes the variable altogether, which is not the same as setting it to an empty value.
      std::erase_if(launch.env, [](const std::string& entry) {
        return entry.starts_with("HOME=");
      });
    }
    const auto run = RunProcess(launch);
    // Status 2 marks settings that cannot be used; a login that fails on the way ends with 1.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, c.line);
  }
  // The refusal comes before the first request, so nobody is asked to confirm a login that could
  // not be stored.
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(botFile));
}

}  // namespace
}  // namespace chorusdeck::login_test
