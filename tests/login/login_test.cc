// chorusdeck-login, run as a child process against the fake identity
// service: the device code grant's paths and its output.
#include <gtest/gtest.h>

#include "login/login_fixture.h"

namespace chorusdeck::login_test {
namespace {

TEST_F(LoginTest, WaitsOutPendingAnswersThenWritesAPrivateFile) {
  writeOldFile();
  service.Script("/oauth2/device", {deviceAnswer()});
  // The answers are handed out in order, one for each poll: two that keep the tool waiting, then
  // the tokens.
  service.Script("/oauth2/token",
                 {ServiceError(400, "authorization_pending"),
                  ServiceError(400, "authorization_pending"),
                  TokenGrant(std::string(kAccess), std::string(kRefresh))});
  service.Script("/oauth2/validate", {ValidAnswer("SingerBot")});
  // Taken before the run, so that the expiry time can be checked against a lower bound below.
  const auto before = std::chrono::system_clock::now();
  const auto run = RunProcess(login());
  ASSERT_EQ(run.status, 0) << run.out.size();
  expectNoSecret(run.out + run.err);

  const auto requests = service.Requests();
  // One device request, three polls and one validation make five.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].path, "/oauth2/device");
  EXPECT_EQ(requests[0].form.at("client_id"), "client9");
  EXPECT_EQ(requests[0].form.at("scopes"),
            "chat:read chat:edit user:read:chat user:write:chat");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(requests[i].path, "/oauth2/token");
    EXPECT_TRUE(requests[i].form.at("device_code") == kDevice);
  }
  EXPECT_EQ(requests[4].path, "/oauth2/validate");
  // The header carries the bare token after "OAuth ", while the file stores the same token after
  // "oauth:".
  EXPECT_TRUE(requests[4].authorization == "OAuth " + std::string(kAccess));

  // The file was there before the login, so the private mode has to hold for a replaced file and
  // not just for a new one.
  EXPECT_EQ(modeOf(file), 0600u);
  const auto document = nlohmann::json::parse(contentOf(file));
  // A member the tool does not know is carried over from the old file; the old password is
  // replaced.
  EXPECT_EQ(document.at("notes"), "keep me");
  EXPECT_TRUE(document.at("password") == "oauth:" + std::string(kAccess));
  EXPECT_TRUE(document.at("refresh_token") == kRefresh);
  EXPECT_EQ(document.at("client_id"), "client9");
  EXPECT_EQ(document.at("login"), "SingerBot");
  const auto expiresAt =
      ParseUtcTime(document.at("expires_at").get<std::string>());
  ASSERT_TRUE(expiresAt);
  // The lifetime is 14400 seconds, counted from some moment during the run. The bounds are the
  // run's start and the present, each widened by one second.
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
  // No nick is set in the environment, so there is nothing to warn about.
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
  scriptGrant(service);
  // The client ID is given here in the one-argument form with "="; most other tests pass it as two
  // arguments.
  const auto run = RunProcess(login({"--client-id=client9"}));
  ASSERT_EQ(run.status, 0);
  // SetUp leaves .twitch out, so both the directory and its mode are the tool's doing.
  EXPECT_EQ(modeOf(home + "/.twitch"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(run.out.find("CHORUSDECK_NICK"), std::string::npos);
}

TEST_F(LoginTest, WritesTheFileTwitchOauthJsonNamesAndNeedsHomeOtherwise) {
  scriptGrant(service);
  const std::string named = scratch.path() + "/named.json";
  const auto run = RunProcess(
      login({"--client-id", "client9"}, {"TWITCH_OAUTH_JSON=" + named}));
  // Only the length of the output is reported on failure, so that a leaked token would not be
  // copied into the test log.
  ASSERT_EQ(run.status, 0) << run.out.size();
  EXPECT_EQ(modeOf(named), 0600u);
  EXPECT_NE(run.out.find("The credentials are in " + named + " "),
            std::string::npos);
  // With a file named outside the home directory, the default directory is not made either.
  EXPECT_FALSE(std::filesystem::exists(home + "/.twitch"));

  // Without TWITCH_OAUTH_JSON, an unset or empty HOME leaves no file to
  // write: nothing is asked of the identity service.
  for (const bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    // The empty TWITCH_OAUTH_JSON counts as not set, so the tool falls back on HOME.
    Launch launch = login({"--client-id", "client9"}, {"TWITCH_OAUTH_JSON="});
    // HOME is taken out in both rounds; the second then adds it back with an empty value, which
    // must be refused in the same way.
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
  // The three requests belong to the successful login at the top; the two refused runs added none.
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
  // The cases cover a channel given on the command line, which is lower-cased and replaces old
  // members whatever the case of their name, and an old channel that is kept. A kept name is left
  // as written in the file, so "Friends" stays there while the message says #friends. A kept name
  // that is not valid does not fail the login, but it replaces the advice to start the bot.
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
    // Each case starts without the file that the one before it wrote; otherwise "chosen" and its
    // successors would not begin from `old`.
    std::filesystem::remove_all(home + "/.twitch");
    if (!c.old.empty()) {
      std::filesystem::create_directories(home + "/.twitch");
      scratch.Write("home/.twitch/oauth.json", c.old);
    }
    // The service is new for each case because its script holds the answers for one login.
    FakeIdentityService own;
    scriptGrant(own, "singerbot");
    std::vector<std::string> args = {"--client-id", "client9"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = RunProcess(loginAt(own, args));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(run.out.ends_with(c.line)) << run.out;
    const auto document = nlohmann::json::parse(contentOf(file));
    if (c.written) {
      EXPECT_EQ(document.at("channel"), *c.written);
      // The old spelling must go as well, or the file would name two channels.
      EXPECT_FALSE(document.contains("CHANNEL"));
    } else {  // kept as it was, and no other added
      const auto old = nlohmann::json::parse(c.old);
      for (const auto& [name, value] : old.items()) {
        // The password is the one old member in these cases that a login overwrites.
        if (name != "password") {
          EXPECT_EQ(document.at(name), value) << name;
        }
      }
      // A login writes five members: password, refresh_token, client_id, login and expires_at. Old
      // members add to these, except a password, which is counted already. For the old file with
      // "password" and "Channel" that is 5 + 2 - 1 = 6, so an extra "channel" member would make
      // the count wrong.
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
  // The account is singerbot. "SINGERBOT" differs from it only in case and counts as the same
  // nick; "OtherBot" is a different one and brings the notice.
  const Case cases[] = {{"", false}, {"SINGERBOT", false}, {"OtherBot", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nick);
    FakeIdentityService own;
    scriptGrant(own, "singerbot");
    std::vector<std::string> env;
    // For the empty case the variable is left out altogether, not set to an empty value.
    if (!c.nick.empty()) env.push_back("CHORUSDECK_NICK=" + c.nick);
    const auto run = RunProcess(loginAt(own, {"--client-id", "client9"}, env));
    ASSERT_EQ(run.status, 0);
    // Counting, rather than searching, also shows that the notice is not printed twice.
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
    // The service lives just long enough to give its address to the command. Once the block ends,
    // the address refers to a port that the service has left.
    FakeIdentityService gone;
    launch = loginAt(gone, {"--client-id", "client9"});
  }  // nobody listens there now
  const auto run = RunProcess(launch);
  EXPECT_EQ(run.status, 1);
  // The text between the start and the end checked here is the system's reason, which may vary, so
  // it is not compared.
  EXPECT_TRUE(run.out.starts_with(
      "The identity service cannot be reached: the internet connection or "
      "the service is down (POST /oauth2/device: no answer: "))
      << run.out;
  EXPECT_TRUE(run.out.ends_with(
      "); nothing was written. Run chorusdeck-login again once it is "
      "back.\n"))
      << run.out;
  EXPECT_EQ(testing::Count(run.out, "\n"), 1);
  // The old file must come through a failed login unchanged, byte for byte.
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
  // The refusal of the client ID is final: the tool neither repeats the request nor goes on to
  // poll.
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(LoginTest, WithoutTrustedCertificatesNamesSslCertFileAndAsksNothing) {
  ScratchDir empty;
  const std::string missing = empty.path() + "/none.pem";
  Launch launch = login();
  // The prefix matches both SSL_CERT_FILE and SSL_CERT_DIR. Both are removed and then pointed at a
  // missing file and an empty directory, so that neither can supply a certificate.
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
  // The tool gives up before any request gets to the service, which is running and could have
  // answered.
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(LoginTest, WaitsFiveSecondsLongerAfterSlowDown) {
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {ServiceError(400, "slow_down"),
                  TokenGrant(std::string(kAccess), std::string(kRefresh))});
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
  // The arguments are empty here, so the client ID comes from CHORUSDECK_CLIENT_ID alone.
  const auto run = RunProcess(login({}, {"CHORUSDECK_CLIENT_ID=client9"}));
  ASSERT_EQ(run.status, 0);
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // Request 0 asks for the device code; 1 and 2 are the polls. The service set an interval of 0,
  // so a gap of five seconds can come only from the slow_down answer.
  EXPECT_GE(requests[2].at - requests[1].at, 5s);
}

TEST_F(LoginTest, AHostileAnswerIsOneLineAndStatus1) {
  for (const testing::HostileAnswer& c : testing::HostileAnswers()) {
    SCOPED_TRACE(c.name);
    testing::RawIdentityService raw(c.answer);
    Launch launch = login();
    // The entry is rewritten in place. One appended at the end would come after the fixture's own,
    // and the first of the two is the one that counts.
    for (std::string& variable : launch.env) {
      if (variable.starts_with("CHORUSDECK_AUTH_SERVER=")) {
        variable = "CHORUSDECK_AUTH_SERVER=" + raw.url();
      }
    }
    const auto run = RunProcess(launch);
    EXPECT_EQ(run.status, 1);
    // The reason must stand on the last line by itself; colour codes are removed first so that
    // they cannot break the comparison.
    EXPECT_TRUE(testing::WithoutColour(run.out).ends_with(
        "\nPOST /oauth2/device: " + c.reason + "\n"))
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(LoginTest, ALifetimeBeyondAnyIsAYearAtMost) {
  // This is the largest signed 64-bit number. Added unchecked to the present time it would
  // overflow, so the tool has to limit it first. It is used for the lifetime of the device code
  // and for that of the access token.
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
  // The saved time must also be readable again, which a wrapped or far too distant date might not
  // be.
  const auto expiresAt = ParseUtcTime(saved->ExpiresAt);
  ASSERT_TRUE(expiresAt);
  // A limit of one year stays within 366 days, whether or not a leap day falls in it.
  EXPECT_LE(*expiresAt, std::chrono::system_clock::now() + 366 * 24h);
}

TEST_F(LoginTest, DrawsTheQrCodeOnlyForATerminal) {
  scriptGrant(service);
  // A pseudoterminal stands in for the user's screen: the child writes to the slave side and the
  // test reads from the master. The slave can be opened only after grantpt and unlockpt. O_NOCTTY
  // keeps it from becoming the test's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slavePath = ::ptsname(master);
  const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  Launch launch = login();
  // dup2 makes standard output a descriptor without the close-on-exec flag, so it stays open in
  // the tool while the original slave descriptor is closed.
  launch.setup = [slave] { return ::dup2(slave, STDOUT_FILENO) >= 0; };
  auto child = ChildProcess::Start(launch);
  ::close(slave);
  ASSERT_TRUE(child);
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The output is read while the child runs, because a terminal buffers only a limited amount and
  // a full buffer would block the child's writes. The loop ends at the last message expected, at
  // the deadline or when reading fails.
  while (shown.find("Logged in") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The poll waits at most 100 ms, so the deadline is still checked when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(child->Wait(), 0);
  ::close(master);
  EXPECT_NE(shown.find("Or scan this with a phone:"), std::string::npos);
  // The code itself has to be drawn, not just its caption; even a small one takes far more than a
  // handful of full blocks.
  EXPECT_GT(testing::Count(shown, "\u2588"), 100);
  expectNoSecret(shown);
}

TEST(QrLines, DrawsASquareOfHalfBlocksInAQuietZone) {
  const auto lines = QrLines("https://www.twitch.tv/activate");
  ASSERT_TRUE(lines);
  ASSERT_GT(lines->size(), 10u);
  // The escape sets bright white on black. A full block is therefore two light modules, one above
  // the other, a space is two dark ones, and a half block is light in the half it fills.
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
      // The cells are counted as characters, not bytes. The check below makes sure that a whole
      // block was there before its three bytes are removed.
      const size_t step = cells.front() == ' ' ? 1 : 3;  // a block is 3 bytes
      const std::string_view cell = cells.substr(0, step);
      ASSERT_TRUE(cell == " " || cell == "\u2588" || cell == "\u2580" ||
                  cell == "\u2584");
      cells.remove_prefix(step);
      ++n;
    }
    // The first line sets the width, and every later line must match it.
    if (width == 0) width = n;
    EXPECT_EQ(n, width);
  }
  // Two rows a line: the modules plus a quiet zone of two on each side.
  EXPECT_EQ(lines->size(), (width + 1) / 2);
  // The top line is the quiet zone: light all through.
  std::string light;
  // The quiet zone is two rows high, which is exactly one line of text, so the first line has no
  // dark cell.
  for (size_t i = 0; i < width; ++i) light += "\u2588";
  EXPECT_TRUE(lines->front() == prefix + light + suffix);
}

}  // namespace
}  // namespace chorusdeck::login_test
