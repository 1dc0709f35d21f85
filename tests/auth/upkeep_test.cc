// The token upkeep seen from the chat: the bot run with Start against the
// fake chat server and the fake identity service, a credentials file in a
// scratch directory.
#include "auth/upkeep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "chat/run.h"
#include "console/console.h"
#include "deck/deck.h"
#include "fixtures/fake_chat_server.h"
#include "fixtures/fake_identity_service.h"
#include "jsonfile/jsonfile.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/scoped_variable.h"
#include "support/scratch_dir.h"
#include "times/times.h"

namespace chorusdeck {
namespace {

using testing::BotFor;
using testing::ChatLine;
using testing::ConsoleCapture;
using testing::Count;
using testing::FakeChatServer;
using testing::FakeIdentityService;
using testing::IdentityAnswer;
using testing::IdentityRequest;
using testing::ScratchDir;
using testing::ServiceError;
using testing::TokenGrant;
using testing::ValidAnswer;
using testing::WaitForConsole;
using testing::WithoutColour;

// Distinctive values, searched for in everything printed.
constexpr std::string_view kOldAccess = "acc-Up7old-secret";
// The old and new pairs share no whole token, so a search for one cannot hit another, and a failed
// check tells which token was used.
constexpr std::string_view kOldRefresh = "ref-Up7old-secret";
constexpr std::string_view kNewAccess = "acc-Up7new-secret";
constexpr std::string_view kNewRefresh = "ref-Up7new-secret";
// The chat server's answer to a refused token. Sending it and closing the connection is how the
// tests make the bot treat its login as rejected.
constexpr std::string_view kLoginFailed =
    ":tmi.twitch.tv NOTICE * :Login authentication failed";

// As chorusdeck-login writes it, for the channel's own account: the bot
// chats as lanternhall and joins its channel.
std::string credentialsJson(std::string_view access, std::string_view refresh,
                            std::string_view expiresAt) {
  // There is no channel member, so the bot joins the channel of its login. "notes" is a member the
  // bot has no use for, which a refresh must carry over.
  nlohmann::json document = {
      {"password", "oauth:" + std::string(access)}, {"client_id", "client9"},
      {"refresh_token", std::string(refresh)},      {"login", "lanternhall"},
      {"expires_at", std::string(expiresAt)},       {"notes", "keep me"}};
  return document.dump();
}

// A negative number gives a time in the past. The tests use -1 for a token that has to be
// refreshed before the login and 3 for one that is validated first.
std::string inHours(int hours) {
  return UtcTime(std::chrono::system_clock::now() + std::chrono::hours(hours));
}

// Matches the whole path. The cast turns count_if's signed result into the unsigned type that the
// tests compare with.
size_t countPath(const std::vector<IdentityRequest>& requests,
                 std::string_view path) {
  return static_cast<size_t>(std::ranges::count_if(
      requests, [&](const IdentityRequest& r) { return r.path == path; }));
}

// No token of any age in what was printed; only positions are reported.
void expectNoSecret(const std::string& text) {
  // Searches for the bare tokens without the "oauth:" prefix, which finds them in either form.
  for (const std::string_view secret :
       {kOldAccess, kOldRefresh, kNewAccess, kNewRefresh}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "secret " << secret;
  }
}

// The very start of what the bot sends. The tests compare it with starts_with, so anything sent
// ahead of the capability request, or another token in PASS, fails them.
std::string passLine(std::string_view access) {
  return std::string(testing::kCapRequest) +
         "PASS oauth:" + std::string(access) + "\r\n";
}

// Sets up a bot, a chat server, an identity service and a credentials file for one test. A test
// writes the file, scripts the service's answers and runs Start on a thread of its own; it then
// plays the chat server's side and ends the bot with ShutDown before reading the recorded
// requests. The thread is a local of the test body and is joined there, so these members outlive
// it.
class UpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TrustTestAuthority();
    AssembleDeck({"Rock"});
    // Has to come before the next line, because Bot copies the path into the bot it makes.
    path = scratch.path() + "/oauth.json";
    bot = Bot();
  }

  // Empties Credentials and sets PrivatePath, so that the login has to come from the file the test
  // wrote. Tests that start more than one bot, or one per case, call this again for an unused one.
  tuneBot Bot() {
    tuneBot b = BotFor(server);
    b.Credentials.reset();
    b.PrivatePath = path;
    b.options.Auth = service.server();
    return b;
  }

  void WriteFile(const std::string& content) {
    scratch.Write("oauth.json", content);
  }

  // A file that cannot be loaded gives an empty record, which fails any comparison with a token
  // instead of stopping the test.
  OAuthCred FileNow() {
    auto cred = LoadCredentials(path);
    return cred ? *cred : OAuthCred{};
  }

  // The bot's next connection once its login lines are in; null if none.
  static std::unique_ptr<testing::ServerSession> NextLogin(
      FakeChatServer& at, std::string_view channel = "lanternhall") {
    // Waiting for JOIN matters: it follows PASS, so once it is in, Received holds the whole login
    // and can be compared without a race. A connection that does not get that far gives null,
    // which the callers assert on.
    auto session = at.Accept();
    if (session &&
        !session->WaitFor("JOIN #" + std::string(channel) + "\r\n")) {
      session.reset();
    }
    return session;
  }

  // The command comes from the channel's own account. The bot then closes the connection and Start
  // returns, so the join after it can finish. It names lanternhall, so tests that use another
  // channel send the line themselves.
  void ShutDown(testing::ServerSession& session) {
    session.SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    EXPECT_TRUE(session.WaitForClose());
  }

  // Declared first and so destroyed last: the directory is still there while the other members are
  // taken down.
  ScratchDir scratch;
  ConsoleCapture console;
  FakeChatServer server;
  FakeIdentityService service;
  std::string path;
  tuneBot bot;
};

// Follows one refresh from end to end: the token expired an hour ago, so the bot spends the
// refresh token, saves the new pair and then logs in with it.
TEST_F(UpkeepTest, RefreshesAnExpiredTokenAndSavesItBeforeTheLogin) {
  WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(-1)));
  service.Script(
      "/oauth2/token",
      {TokenGrant(std::string(kNewAccess), std::string(kNewRefresh), 14400)});
  std::jthread runner([&] { Start(bot); });
  auto session = NextLogin(server);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Received().starts_with(passLine(kNewAccess)));
  // The new pair was on disk before the login went out.
  const OAuthCred saved = FileNow();
  EXPECT_TRUE(saved.Password == "oauth:" + std::string(kNewAccess));
  EXPECT_TRUE(saved.RefreshToken == kNewRefresh);
  EXPECT_EQ(saved.ClientID, "client9");
  const auto expiresAt = ParseUtcTime(saved.ExpiresAt);
  ASSERT_TRUE(expiresAt);
  // The grant lasts 14400 seconds, which is 4 hours. Asking for more than 3 hours from now leaves
  // room for a slow test and still shows that the new expiry was saved.
  EXPECT_GT(*expiresAt, std::chrono::system_clock::now() + 3h);
  EXPECT_NE(ReadWholeFile(path).value_or("").find("keep me"),
            std::string::npos);
  ShutDown(*session);
  runner.join();

  // Read after the bot has ended, so no further request can arrive between the checks.
  const auto requests = service.Requests();
  // One request in total: the token just granted is used without being validated first.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].form.at("grant_type"), "refresh_token");
  EXPECT_TRUE(requests[0].form.at("refresh_token") == kOldRefresh);
  EXPECT_EQ(requests[0].form.at("client_id"), "client9");
  expectNoSecret(console.Text());
}

// Runs once without and once with a channel member. The refresh must neither add an empty one nor
// drop the one that was chosen.
TEST_F(UpkeepTest, ARefreshKeepsTheChannelMemberAndAddsNone) {
  for (const bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "a channel chosen at login" : "none");
    auto document = nlohmann::json::parse(
        credentialsJson(kOldAccess, kOldRefresh, inHours(-1)));
    if (chosen) document["channel"] = "friends";
    WriteFile(document.dump());
    // Scripted anew for this pass, since each pass starts a bot that spends one grant.
    service.Script("/oauth2/token", {TokenGrant(std::string(kNewAccess),
                                                std::string(kNewRefresh))});
    tuneBot refreshing = Bot();
    std::jthread runner([&] { Start(refreshing); });
    const std::string channel = chosen ? "friends" : "lanternhall";
    auto session = NextLogin(server, channel);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->Received().starts_with(passLine(kNewAccess)));
    // ShutDown speaks for lanternhall, so the command is sent here from the owner of the channel
    // in use.
    session->SendLine(ChatLine(channel, channel, "!tbdown"));
    EXPECT_TRUE(session->WaitForClose());
    runner.join();
    const auto saved = nlohmann::json::parse(ReadWholeFile(path).value_or(""));
    EXPECT_TRUE(saved.at("refresh_token") == kNewRefresh);
    EXPECT_EQ(saved.contains("channel"), chosen);
    // value gives "" when the member is missing, so this line works for both passes, while the one
    // before tells a missing member from an empty one.
    EXPECT_EQ(saved.value("channel", ""), chosen ? "friends" : "");
  }
  expectNoSecret(console.Text());
}

// Puts white space or a control character in the middle of a granted token, once as the access and
// once as the refresh token: 9 texts in 2 places, 18 runs. A line break in PASS would end the line
// early and send the rest as a command of its own, so the whole answer has to be dropped.
TEST_F(UpkeepTest, AMalformedTokenFromTheServiceNeverReachesTheChat) {
  using namespace std::string_literals;
  // The s suffix matters for the NUL: it keeps the literal's length, while a plain "\0" would turn
  // into an empty string and test nothing.
  const std::string bytes[] = {"\r", "\n",   "\r\n", "\0"s, " ",
                               "\t", "\x7f", "\x01", "\x1f"};
  constexpr std::string_view kBefore = "Tk7before";
  constexpr std::string_view kAfter = "Tk7after";
  for (const std::string& byte : bytes) {
    // With known text on both sides of the bad byte, a token that was cut or cleaned up instead of
    // refused would still be found.
    const std::string bad = std::string(kBefore) + byte + std::string(kAfter);
    for (const bool inAccess : {true, false}) {
      SCOPED_TRACE(VisibleText(bad) +
                   (inAccess ? " as access" : " as refresh"));
      WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(-1)));
      const std::string before = ReadWholeFile(path).value_or("");
      // A chat server of its own for this run, so that the connection accepted below can only be
      // this run's bot.
      FakeChatServer chat;
      tuneBot run = BotFor(chat);
      run.Credentials.reset();
      run.PrivatePath = path;
      run.options.Auth = service.server();
      service.Script("/oauth2/token",
                     {inAccess ? TokenGrant(bad, std::string(kNewRefresh))
                               : TokenGrant(std::string(kNewAccess), bad)});
      // The console capture goes on over the runs, so the counts below look just at what was
      // printed from here on.
      const size_t printed = console.Text().size();
      std::jthread runner([&] { Start(run); });
      auto session = NextLogin(chat);
      ASSERT_TRUE(session);
      // The token at hand is used, and nothing of the answer's.
      EXPECT_TRUE(session->Received().starts_with(passLine(kOldAccess)));
      ShutDown(*session);
      runner.join();
      const std::string text = console.Text().substr(printed);
      // kNewAccess is searched for as well: when the refresh token is the bad one, the good access
      // token beside it must not be used either.
      for (const std::string_view part : {kBefore, kAfter, kNewAccess}) {
        EXPECT_EQ(session->Received().find(part), std::string::npos) << part;
        EXPECT_EQ(text.find(part), std::string::npos) << part;
      }
      EXPECT_EQ(Count(text, std::string("the answer's ") +
                                (inAccess ? "access_token" : "refresh_token") +
                                " is malformed"),
                1);
      // An answer came: the service is not said to be down.
      EXPECT_EQ(Count(text, "gave an answer the bot cannot use"), 1);
      EXPECT_EQ(Count(text, "cannot be reached"), 0);
      EXPECT_EQ(ReadWholeFile(path).value_or(""), before);  // nothing saved
    }
  }
  expectNoSecret(console.Text());
}

// The expiry is 3 hours away, so the file alone gives no reason to refresh. The validation's 401
// does, and it has to count for more than the saved time.
TEST_F(UpkeepTest, ValidatesBeforeTheFirstLoginAndRefreshesOnA401) {
  WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(3)));
  service.Script("/oauth2/validate", {{401, R"({"status":401})"}});
  service.Script("/oauth2/token", {TokenGrant(std::string(kNewAccess),
                                              std::string(kNewRefresh))});
  std::jthread runner([&] { Start(bot); });
  auto session = NextLogin(server);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Received().starts_with(passLine(kNewAccess)));
  ShutDown(*session);
  runner.join();
  const auto requests = service.Requests();
  // The validation with the old token, then the refresh. The new token is not validated again
  // before the login.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].authorization == "OAuth " + std::string(kOldAccess));
  EXPECT_EQ(requests[1].path, "/oauth2/token");
  expectNoSecret(console.Text());
}

// The service has already taken the old refresh token when the save fails, so the pair in memory
// is the one that still works. A second refresh proves that the bot goes on from it.
TEST_F(UpkeepTest, AFileThatCannotBeWrittenIsReportedAndTheNewTokenUsed) {
  WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(-1)));
  // The owner can still read the file, so the login loads; it is the write that is refused.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  service.Script("/oauth2/token",
                 {TokenGrant(std::string(kNewAccess), std::string(kNewRefresh)),
                  TokenGrant("acc-Up7third", "ref-Up7third")});
  service.Otherwise([](const auto&) { return ValidAnswer("chorusdeck"); });
  std::jthread runner([&] { Start(bot); });
  auto session = NextLogin(server);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Received().starts_with(passLine(kNewAccess)));
  // Refused: the next refresh spends the pair in memory, not the stale one
  // still on disk.
  session->SendLine(kLoginFailed);
  session->Close();
  // The refused login causes the second refresh, which must send kNewRefresh to get the third
  // pair.
  auto retried = NextLogin(server);
  ASSERT_TRUE(retried);
  EXPECT_TRUE(retried->Received().starts_with(passLine("acc-Up7third")));
  ShutDown(*retried);
  runner.join();
  const auto requests = service.Requests();
  ASSERT_EQ(countPath(requests, "/oauth2/token"), 2u);
  // Searches from the end to get the second refresh. The count asserted just before guarantees
  // that there is one to dereference.
  const auto lastRefresh = std::ranges::find_if(
      requests.rbegin(), requests.rend(),
      [](const IdentityRequest& r) { return r.path == "/oauth2/token"; });
  EXPECT_TRUE(lastRefresh->form.at("refresh_token") == kNewRefresh);
  // Both refreshes fail to be saved, yet the line is expected once.
  EXPECT_EQ(Count(console.Text(),
                  "The refreshed login could not be saved (WriteCredentials: " +
                      path +
                      " is read-only); the bot uses it until it stops, and "
                      "chorusdeck-login must be run again after that.\n"),
            1);
  // The file was left alone, so it still holds the refresh token that has been spent. That is why
  // the message asks for a new login after the bot stops.
  EXPECT_TRUE(FileNow().RefreshToken == kOldRefresh);
  expectNoSecret(console.Text());
}

// The first validation lets the bot connect with the old token, the second fails during the
// connection. The refresh that follows must save the new pair without dropping the chat.
TEST_F(UpkeepTest, TheCheckWhileConnectedRefreshesOnA401) {
  WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(3)));
  service.Script("/oauth2/validate",
                 {ValidAnswer("chorusdeck"), {401, R"({"status":401})"}});
  service.Script("/oauth2/token", {TokenGrant(std::string(kNewAccess),
                                              std::string(kNewRefresh))});
  // Short enough for the repeated check to fall within the test.
  bot.options.Upkeep.validateEvery = 50ms;
  std::jthread runner([&] { Start(bot); });
  auto session = NextLogin(server);
  ASSERT_TRUE(session);
  // The third request is the refresh, made under the lock: the lock is
  // free again once the new pair is saved.
  ASSERT_TRUE(service.WaitForRequests(3));
  {
    // Take waits while the bot holds the lock, so getting it means that the refresh has finished
    // and the file can be read. The block gives the lock up at once, so that it does not stand in
    // the bot's way.
    auto lock = CredentialsLock::Take(path);
    ASSERT_TRUE(lock && *lock);
  }
  EXPECT_TRUE(FileNow().RefreshToken == kNewRefresh);
  // The connection stands on: the next login uses the new token.
  session->Close();
  auto next = NextLogin(server);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->Received().starts_with(passLine(kNewAccess)));
  ShutDown(*next);
  runner.join();
  expectNoSecret(console.Text());
}

// The bot read "old-reward" when it started, and another program saves a new one while the bot
// waits for the validation's answer. A refresh that wrote back what the bot has in memory would
// undo that save.
TEST_F(UpkeepTest, ARefreshWhileConnectedKeepsARewardSavedMeanwhile) {
  auto document = nlohmann::json::parse(
      credentialsJson(kOldAccess, kOldRefresh, inHours(3)));
  document["reward_id"] = "old-reward";
  WriteFile(document.dump());
  // The second validation's 401 is held until the reward is saved.
  service.Script("/oauth2/validate",
                 {ValidAnswer("chorusdeck"), {401, R"({"status":401})", true}});
  service.Script("/oauth2/token", {TokenGrant(std::string(kNewAccess),
                                              std::string(kNewRefresh))});
  bot.options.Upkeep.validateEvery = 50ms;
  std::jthread runner([&] { Start(bot); });
  auto session = NextLogin(server);
  ASSERT_TRUE(session);
  // The first request is the validation before the login, the second the one now held. From here
  // until Release the refresh cannot have begun, which fixes the order of the two writes.
  ASSERT_TRUE(service.WaitForRequests(2));
  ASSERT_TRUE(SaveRewardId(path, "new-reward"));
  service.Release();
  ASSERT_TRUE(service.WaitForRequests(3));
  {
    // As in the test before, having the lock means that the save is done.
    auto lock = CredentialsLock::Take(path);
    ASSERT_TRUE(lock && *lock);
  }
  const OAuthCred saved = FileNow();
  EXPECT_TRUE(saved.RefreshToken == kNewRefresh);
  EXPECT_EQ(saved.RewardId, "new-reward");
  ShutDown(*session);
  runner.join();
  expectNoSecret(console.Text());
}

// The service calls the token valid but the chat refuses it. The refusal alone must bring a
// refresh and a new login, although the expiry is hours away.
TEST_F(UpkeepTest, ARejectedLoginIsRefreshedAndRetriedAtOnce) {
  WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(3)));
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
  service.Script("/oauth2/token", {TokenGrant(std::string(kNewAccess),
                                              std::string(kNewRefresh))});
  // A pause would outlast Accept's wait: the retry must come at once.
  bot.options.ReconnectPause = 60s;
  std::jthread runner([&] { Start(bot); });
  auto refused = NextLogin(server);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->Received().starts_with(passLine(kOldAccess)));
  refused->SendLine(kLoginFailed);
  refused->Close();
  auto retried = NextLogin(server);
  ASSERT_TRUE(retried);
  EXPECT_TRUE(retried->Received().starts_with(passLine(kNewAccess)));
  // The pair was saved as well as used: the retried login is already in when the file is read.
  EXPECT_TRUE(FileNow().RefreshToken == kNewRefresh);
  ShutDown(*retried);
  runner.join();
  expectNoSecret(console.Text());
}

// Two failures that a new login with the same settings would not mend. The bot must name the real
// cause once and keep trying the token it has, without calling the login expired or the service
// down.
TEST_F(UpkeepTest, AnUnknownClientIdOrNoTrustStoreIsSaidOnceInPlainWords) {
  ScratchDir empty;
  const std::string missing = empty.path() + "/none.pem";
  struct Case {
    const char* name;
    bool trusted;  // false: SSL_CERT_FILE names a missing file
    std::string line;
  };
  const Case cases[] = {
      {"client ID", true,
       "POST /oauth2/token: the identity service does not know the client "
       "ID \"client9\" (HTTP 400, invalid client); client IDs are made at "
       "https://dev.twitch.tv/console (Register Your Application: category "
       "\"Chat Bot\", client type \"Public\"). The client ID is the one in " +
           path +
           "; the bot goes on with the token it has. Run chorusdeck-login "
           "--client-id ID with a client ID made there; the bot picks up the "
           "new file by itself.\n"},
      {"trust store", false,
       "POST /oauth2/token: " + testing::NoTrustedCertificates(missing) +
           "; the bot goes on with the token it has and tries again later.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture of its own for this case, so that the counts at the end do not include the other
    // one.
    ConsoleCapture seen;
    // The trusted case sets the variable to the value it already has, so it must be set by then: a
    // std::string cannot be built from a null getenv result.
    const testing::ScopedVariable certFile(
        "SSL_CERT_FILE",
        c.trusted ? std::optional(std::string(std::getenv("SSL_CERT_FILE")))
                  : std::optional(missing));
    // Points at an empty directory in the untrusted case. The certificate directory is a second
    // source of trusted certificates, and one found there would let the connection succeed.
    const testing::ScopedVariable certDir(
        "SSL_CERT_DIR", c.trusted ? std::nullopt : std::optional(empty.path()));
    WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(-1)));
    service.Otherwise(
        [](const auto&) { return ServiceError(400, "invalid client"); });
    tuneBot refreshing = Bot();
    refreshing.options.ReconnectPause = 50ms;
    std::jthread runner([&] { Start(refreshing); });
    // The token it has is tried, twice: the line is said once.
    for (int round = 0; round < 2; ++round) {
      auto session = NextLogin(server);
      ASSERT_TRUE(session);
      EXPECT_TRUE(session->Received().starts_with(passLine(kOldAccess)));
      if (round == 1) {
        ShutDown(*session);
        break;
      }
      // Makes the bot try the refresh a second time, so that a repeated message would show up in
      // the count.
      session->SendLine(kLoginFailed);
      session->Close();
    }
    runner.join();
    // The expected line is plain text, so colour codes have to go before it can be found.
    const std::string text = WithoutColour(seen.Text());
    EXPECT_EQ(Count(text, c.line), 1) << text;
    EXPECT_EQ(Count(text, "has expired or was revoked"), 0);
    EXPECT_EQ(Count(text, "cannot be reached"), 0);
    EXPECT_EQ(FileNow().RefreshToken, kOldRefresh);
    expectNoSecret(seen.Text());
  }
}

// The service answers validations but refuses the refresh token for good. The bot has to say so
// once, wait longer between its attempts, and recover by itself when the file is replaced.
TEST_F(UpkeepTest, ARefusedRefreshSaysSoOnceBacksOffAndTakesANewFile) {
  WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(-1)));
  service.Otherwise([](const IdentityRequest& request) {
    if (request.path == "/oauth2/validate") return ValidAnswer("chorusdeck");
    return ServiceError(400, "Invalid refresh token");
  });
  bot.options.ReconnectPause = 200ms;
  std::jthread runner([&] { Start(bot); });
  std::vector<std::chrono::steady_clock::time_point> logins;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto session = NextLogin(server);
    ASSERT_TRUE(session);
    // Noted when the login is complete, before it is refused, so the differences below include the
    // bot's pause.
    logins.push_back(std::chrono::steady_clock::now());
    EXPECT_TRUE(session->Received().starts_with(passLine(kOldAccess)));
    session->SendLine(kLoginFailed);
    session->Close();
  }
  // Each refused login waits longer than the one before: no spinning.
  EXPECT_GE(logins[1] - logins[0], 200ms);
  // The pause starts at 200 ms and must have grown to at least 400 ms by the second retry. Only
  // lower bounds are checked, so a slow machine does not fail the test.
  EXPECT_GE(logins[2] - logins[1], 400ms);
  const std::string hint =
      "The saved Twitch login in " + path +
      " has expired or was revoked (the identity service said: Invalid "
      "refresh token). Run chorusdeck-login again; the bot picks up the new "
      "file by itself.\n";
  EXPECT_EQ(Count(console.Text(), hint), 1);
  // One refresh before the first login, then one after each refusal.
  EXPECT_LE(countPath(service.Requests(), "/oauth2/token"), 4u);

  // The streamer logs in again in another terminal: the next login uses it.
  WriteFile(credentialsJson(kNewAccess, kNewRefresh, inHours(4)));
  // No restart and no command: the bot notices the new file by itself during its pause or at the
  // next attempt.
  auto mended = NextLogin(server);
  ASSERT_TRUE(mended);
  EXPECT_TRUE(mended->Received().starts_with(passLine(kNewAccess)));
  ShutDown(*mended);
  runner.join();
  expectNoSecret(console.Text());
}

// Both bots start with the same expired token, and the service accepts its refresh token once. The
// bot that comes second must find the new pair in the file instead of spending the old one again.
TEST_F(UpkeepTest, TwoBotsSharingAFileRefreshOnceBetweenThem) {
  WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(-1)));
  // Atomic because the service's handler counts while the test's own thread reads.
  std::atomic<int> refreshes{0};
  service.Otherwise([&](const IdentityRequest& request) {
    if (request.path == "/oauth2/validate") return ValidAnswer("chorusdeck");
    // The count test keeps at from throwing on a form without the member. The increment comes last
    // in the condition, so it counts just requests with the old refresh token: the first one makes
    // it 1 and gets the grant, a second would make it 2 and be refused.
    if (request.form.count("refresh_token") &&
        request.form.at("refresh_token") == kOldRefresh && ++refreshes == 1) {
      return TokenGrant(std::string(kNewAccess), std::string(kNewRefresh));
    }
    return ServiceError(400, "Invalid refresh token");  // spent
  });
  FakeChatServer otherServer;
  // Has a chat server of its own but shares the credentials file and the identity service, which
  // is where the two bots can collide.
  tuneBot other = BotFor(otherServer);
  other.Credentials.reset();
  other.PrivatePath = path;
  other.options.Auth = service.server();
  other.Channel = "otherchannel";  // as CHORUSDECK_CHANNEL sets it
  other.options.ChannelSource = NameSource::kEnvironment;
  std::jthread first([&] { Start(bot); });
  std::jthread second([&] { Start(other); });
  // Both connections are accepted before either login is waited for, so neither bot depends on how
  // far the other has come.
  auto a = server.Accept();
  auto b = otherServer.Accept();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitFor("JOIN #lanternhall\r\n"));
  ASSERT_TRUE(b->WaitFor("JOIN #otherchannel\r\n"));
  EXPECT_TRUE(a->Received().starts_with(passLine(kNewAccess)));
  EXPECT_TRUE(b->Received().starts_with(passLine(kNewAccess)));
  ShutDown(*a);
  b->SendLine(ChatLine("otherchannel", "otherchannel", "!tbdown"));
  EXPECT_TRUE(b->WaitForClose());
  first.join();
  second.join();
  // The two counts differ in reach: this one covers requests with the old refresh token, the next
  // one any refresh at all.
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(countPath(service.Requests(), "/oauth2/token"), 1u);
  EXPECT_TRUE(FileNow().RefreshToken == kNewRefresh);
  expectNoSecret(console.Text());
}

// Expected when a refresh gives up on the lock. One test counts it, the other waits for it to know
// that the attempt is over.
constexpr std::string_view kLockedLine =
    "The credentials file is locked by another program; the refresh waits "
    "for the next occasion.\n";

// The lock on `path`.lock as another process holds it: flock locks belong
// to an open file description, and this is another one.
Fd HoldLock(const std::string& path) {
  // Creates the lock file if the bot has not made it yet. The lock lasts as long as the returned
  // Fd is open, so the caller decides when it ends.
  Fd held(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  return held;
}

// With the lock held elsewhere the bot may not refresh, since the holder may be changing the same
// file. It logs in with the old token, goes on chatting, and refreshes at the next login once the
// lock is free.
TEST_F(UpkeepTest, ALockHeldElsewhereSkipsTheRefreshUntilTheNextLogin) {
  WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(-1)));
  service.Script("/oauth2/token", {TokenGrant(std::string(kNewAccess),
                                              std::string(kNewRefresh))});
  service.Otherwise([](const IdentityRequest&) {
    return IdentityAnswer{401, R"({"status":401})"};
  });
  // Taken before the bot starts, so that its first refresh already finds the lock held.
  Fd held = HoldLock(path);
  bot.options.Upkeep.lockWait = 100ms;
  bot.options.ReconnectPause = 10ms;
  std::jthread runner([&] { Start(bot); });
  // The expired token at hand, tried once the lock was not had in time.
  auto session = NextLogin(server);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Received().starts_with(passLine(kOldAccess)));
  // The lock comes before the request: without it the refresh token is not spent, and the file
  // still holds a usable one.
  EXPECT_EQ(countPath(service.Requests(), "/oauth2/token"), 0u);
  EXPECT_TRUE(FileNow().RefreshToken == kOldRefresh);
  // Searching from here on leaves out the login text, so the PONG found must be an answer to the
  // PING below.
  const size_t from = session->Received().size();
  session->SendLine("PING :tmi.twitch.tv");
  EXPECT_TRUE(session->WaitFor("PONG :tmi.twitch.tv\r\n", from));

  // Free again: the next occasion refreshes.
  (void)held.Close();
  // Closed after the lock was given up, so that the reconnect is an occasion at which the refresh
  // can succeed.
  session->Close();
  auto next = NextLogin(server);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->Received().starts_with(passLine(kNewAccess)));
  EXPECT_TRUE(FileNow().RefreshToken == kNewRefresh);
  ShutDown(*next);
  runner.join();
  const std::string text = WithoutColour(console.Text());
  EXPECT_EQ(Count(text, kLockedLine), 1);  // once, however often skipped
  EXPECT_EQ(countPath(service.Requests(), "/oauth2/token"), 1u);
  expectNoSecret(console.Text());
}

// The same held lock, met this time by the check that runs during a connection. Its wait must not
// stop the bot from answering the chat or from shutting down.
TEST_F(UpkeepTest, ALockHeldElsewhereHoldsTheCheckWhileConnectedOnlyBriefly) {
  WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(3)));
  // The first validation passes so that the bot connects. Later ones get the 401 below, which asks
  // for a refresh.
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
  service.Otherwise([](const IdentityRequest&) {
    return IdentityAnswer{401, R"({"status":401})"};
  });
  // Held to the end of the test, past the join, so no refresh can slip in and the last checks on
  // requests and file do not race.
  const Fd held = HoldLock(path);
  bot.options.Upkeep.validateEvery = 50ms;
  bot.options.Upkeep.lockWait = 200ms;
  std::jthread runner([&] { Start(bot); });
  auto session = NextLogin(server);
  ASSERT_TRUE(session);
  // The check says 401; its refresh gives up on the lock and says so.
  ASSERT_TRUE(WaitForConsole(console, kLockedLine));
  const size_t from = session->Received().size();
  session->SendLine("PING :tmi.twitch.tv");
  session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  // A PONG and a reply to a viewer show that the connection and the commands both still work after
  // the failed attempt.
  EXPECT_TRUE(session->WaitFor("PONG :tmi.twitch.tv\r\n", from));
  EXPECT_TRUE(
      session->WaitFor("PRIVMSG #lanternhall :Your prompt is : ", from));
  // The shutdown waits for a check in the lock's wait, and no longer.
  ShutDown(*session);
  runner.join();
  EXPECT_EQ(countPath(service.Requests(), "/oauth2/token"), 0u);
  EXPECT_TRUE(FileNow().RefreshToken == kOldRefresh);
  expectNoSecret(console.Text());
}

// The second validation gets no answer at all. The chat has to go on meanwhile, and a shutdown
// must not wait for the request to end.
TEST_F(UpkeepTest, AHangingServiceNeverHoldsUpTheChat) {
  WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(3)));
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
  service.Otherwise([](const IdentityRequest&) {
    return IdentityAnswer{200, "{}", true};  // held until released
  });
  bot.options.Upkeep.validateEvery = 50ms;
  // Far longer than the test should take, so the request does not time out by itself and the
  // shutdown has to be what ends it.
  bot.options.Auth.totalTimeout = 60s;
  std::jthread runner([&] { Start(bot); });
  auto session = NextLogin(server);
  ASSERT_TRUE(session);
  ASSERT_TRUE(service.WaitForRequests(2));  // the hourly check, now held
  const size_t from = session->Received().size();
  session->SendLine("PING :tmi.twitch.tv");
  session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  EXPECT_TRUE(session->WaitFor("PONG :tmi.twitch.tv\r\n", from));
  EXPECT_TRUE(
      session->WaitFor("PRIVMSG #lanternhall :Your prompt is : ", from));
  // Still two, so the answers above were given while the check was waiting and not after it had
  // ended.
  EXPECT_EQ(service.Requests().size(), 2u);  // the check is still held
  ShutDown(*session);                        // and the shutdown cuts it short
  // Reaching the end of this join is the proof: nothing releases the held answer, so a shutdown
  // that waited for it would stay here until the timeout.
  runner.join();
  expectNoSecret(console.Text());
}

// The refresh fails twice because nothing answers, once for each login. The bot uses the expired
// token at hand both times and reports the trouble once.
TEST_F(UpkeepTest, AnUnreachableServiceIsReportedOnceAndTheTokenAtHandUsed) {
  WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(-1)));
  {
    // Started just to get an address that was in use a moment ago. The service ends with the
    // block, and the options keep the address.
    FakeIdentityService gone;
    bot.options.Auth = gone.server();
  }  // nobody listens there now
  bot.options.ReconnectPause = 10ms;
  std::jthread runner([&] { Start(bot); });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto session = NextLogin(server);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->Received().starts_with(passLine(kOldAccess)));
    const size_t from = session->Received().size();
    session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
    EXPECT_TRUE(
        session->WaitFor("PRIVMSG #lanternhall :Your prompt is : ", from));
    if (round == 0) {
      // Closing without a refusal is enough: the token is still expired, so the next login tries
      // the refresh again.
      session->Close();
    } else {
      ShutDown(*session);
    }
  }
  runner.join();
  const std::string text = console.Text();
  // The text stops at the open bracket, since the reason that follows depends on how the
  // connection failed.
  EXPECT_EQ(Count(text,
                  "The identity service cannot be reached: the internet "
                  "connection or the service is down ("),
            1);
  EXPECT_EQ(Count(text, "the bot goes on with the token it has"), 1);
  EXPECT_TRUE(FileNow().RefreshToken == kOldRefresh);  // left as it was
  expectNoSecret(text);
}

// Without a refresh token there is nothing the upkeep could renew. Neither an expiry long past,
// nor a short check interval, nor a refused login may cause a request.
TEST_F(UpkeepTest, AFileWithoutARefreshTokenMakesNoRequest) {
  const std::string manual =
      R"({"password": "oauth:acc-Up7old-secret", "client_id": "client9",
          "expires_at": "2000-01-01T00:00:00Z"})";
  WriteFile(manual);
  // Checks would be due many times during the test, so an empty list of requests means that none
  // are made for such a file.
  bot.options.Upkeep.validateEvery = 10ms;
  std::jthread runner([&] { Start(bot); });
  auto session = NextLogin(server);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Received().starts_with(passLine(kOldAccess)));
  // The connection is left open after the refusal, and the bot is expected to answer the command
  // that follows on it.
  session->SendLine(kLoginFailed);
  session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  EXPECT_TRUE(session->WaitFor("PRIVMSG #lanternhall :Your prompt is : "));
  ShutDown(*session);
  runner.join();
  EXPECT_TRUE(service.Requests().empty());
  // Compared as text, so even a rewrite with the same members would be noticed.
  EXPECT_EQ(ReadWholeFile(path).value_or(""), manual);
  expectNoSecret(console.Text());
}

// Goes through three logins with the file replaced between them: a token written by hand, another
// one, and then a full record with a refresh token. Each login must use what the file holds at
// that moment.
TEST_F(UpkeepTest, AHandWrittenFileChangedOnDiskIsTakenAtTheNextLogin) {
  WriteFile(R"({"password": "oauth:acc-Up7old-secret"})");
  bot.options.ReconnectPause = 10ms;
  std::jthread runner([&] { Start(bot); });
  auto first = NextLogin(server);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Received().starts_with(passLine(kOldAccess)));

  // Still without a refresh token: taken as it is, nothing asked.
  WriteFile(R"({"password": "oauth:acc-Up7new-secret"})");
  // The file was replaced before the refusal is sent, so the next login is sure to find the new
  // content.
  first->SendLine(kLoginFailed);
  first->Close();
  auto second = NextLogin(server);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Received().starts_with(passLine(kNewAccess)));
  EXPECT_TRUE(service.Requests().empty());

  // chorusdeck-login ran in another terminal: the upkeep takes over.
  service.Script("/oauth2/validate", {ValidAnswer("chorusdeck")});
  WriteFile(credentialsJson(kOldAccess, kOldRefresh, inHours(3)));
  // Closed without a refusal this time: a plain reconnect has to read the file again as well.
  second->Close();
  auto third = NextLogin(server);
  ASSERT_TRUE(third);
  // The old access token is used again so that this login differs from the second one, which had
  // the new token.
  EXPECT_TRUE(third->Received().starts_with(passLine(kOldAccess)));
  // Exactly one validation: the two logins without a refresh token made none, and the third made
  // it before logging in.
  EXPECT_EQ(countPath(service.Requests(), "/oauth2/validate"), 1u);
  ShutDown(*third);
  runner.join();
  expectNoSecret(console.Text());
}

}  // namespace
}  // namespace chorusdeck
