// The Windows build under Wine: the cross-built programs run as child
// processes of this (Linux) test program, against the same fake chat and
// identity servers as the Linux executables' tests, on 127.0.0.1.
//
// CHORUSDECK_WINDOWS_BUILD names the folder that holds chorusdeck.exe,
// chorusdeck-login.exe and chorusdeck-practice.exe; WINEPREFIX the Wine
// prefix to run them in (made beforehand, with a wineserver kept running,
// so that no test pays for a prefix or waits for a server to wind down).
// scripts/test-windows.sh sets both. CHORUSDECK_WINE names the wine to run
// them with (default /usr/bin/wine).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "deck/deck.h"
#include "fixtures/eventsub_messages.h"
#include "fixtures/fake_api_server.h"
#include "fixtures/fake_chat_server.h"
#include "fixtures/fake_eventsub_server.h"
#include "fixtures/fake_identity_service.h"
#include "jsonfile/jsonfile.h"
#include "support/chat_bot.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::ChatLine;
using testing::ChildProcess;
using testing::Count;
using testing::DeviceAnswer;
using testing::FakeChatServer;
using testing::FakeIdentityService;
using testing::Launch;
using testing::RunProcess;
using testing::ScratchDir;
using testing::ServiceError;
using testing::TlsIdentity;
using testing::TokenGrant;
using testing::ValidAnswer;

constexpr std::string_view kPassword = "oauth:wine-s3cret";
const std::string kLogin = testing::LoginLines(kPassword);

// An unset variable and one set to nothing both come back as an empty string, which SetUp turns
// into a failure.
std::string windowsBuild() {
  const char* dir = std::getenv("CHORUSDECK_WINDOWS_BUILD");
  return dir != nullptr ? dir : "";
}

std::string program(std::string_view name) {
  return windowsBuild() + "/" + std::string(name) + ".exe";
}

// Wine's own variables, passed on to every child: the rest of a child's
// environment is what the test gives.
std::vector<std::string> wineEnvironment(const std::string& home,
                                         std::vector<std::string> extra) {
  // The order is the base set for this home folder, then Wine's variables, then the test's own
  // entries at the end.
  std::vector<std::string> env = testing::BaseEnvironment(home);
  for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES",
                           "WINESERVER", "WINELOADER"}) {
    // A variable that is unset here stays out of the child's environment, while one that is set
    // but empty is passed on as "NAME=".
    if (const char* value = std::getenv(name)) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// `exe` run under Wine with `args`.
Launch underWine(const std::string& exe, std::vector<std::string> env,
                 std::vector<std::string> args = {}) {
  Launch launch;
  const char* wine = std::getenv("CHORUSDECK_WINE");
  // Wine comes first and the Windows program is its first argument, so the login test runs: wine,
  // chorusdeck-login.exe, --client-id, client9.
  launch.argv = {wine != nullptr ? wine : "/usr/bin/wine", exe};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = std::move(env);
  return launch;
}

// GoogleTest builds a new fixture for each test, so every test has its own scratch folder, home
// and credentials file and none sees what another wrote.
class WineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. The helpers rely on that:
    // program() needs a folder, and practiceLeftovers() builds a path from WINEPREFIX without
    // checking it for null.
    ASSERT_FALSE(windowsBuild().empty())
        << "CHORUSDECK_WINDOWS_BUILD names no folder";
    ASSERT_NE(std::getenv("WINEPREFIX"), nullptr) << "WINEPREFIX is unset";
    home = scratch.path() + "/home";
    std::filesystem::create_directories(home);
    // The password is pasted into the JSON text unescaped, so kPassword must hold no quote or
    // backslash. The value kept here is what the children get as TWITCH_OAUTH_JSON.
    credentials = scratch.Write(
        "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  }

  ScratchDir scratch;
  std::string home;
  std::string credentials;
};

// The line the bot sent from byte `from` on, with its CRLF; empty when
// none came.
std::string lineFrom(testing::ServerSession& session, size_t from) {
  // The search below depends on this wait: once it succeeds, there is a line end at or after
  // `from` to find.
  if (!session.WaitFor("\r\n", from, 20s)) return "";
  const std::string& received = session.Received();
  // The 2 keeps the CRLF in the result. With `from` 10 and the CRLF at 25, the length is 25 + 2 -
  // 10 = 17, which covers bytes 10 to 26.
  return received.substr(from, received.find("\r\n", from) + 2 - from);
}

// The whole text must equal one of the built-in prompts, so a cut-off prompt or one with a stray
// line end does not count.
bool isBuiltInPrompt(const std::string& prompt) {
  return std::find(chorusdeck::chorusdeck.begin(), chorusdeck::chorusdeck.end(),
                   prompt) != chorusdeck::chorusdeck.end();
}

TEST_F(WineTest, TheBotAnswersACardAndStopsOnTheOwnersWordOverBothTransports) {
  // This has to come before SSL_CERT_FILE is read from this process's environment below, since a
  // std::string cannot be joined with the null pointer that an unset variable gives.
  testing::TrustTestAuthority();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain text");
    // The two kinds of server are constructed differently, hence the optional. It lives for one
    // round, so the second transport starts with a new server and an empty session.
    std::optional<FakeChatServer> server;
    if (tls) {
      server.emplace(TlsIdentity::ForLoopback());
    } else {
      server.emplace();
    }
    std::vector<std::string> env = {
        "TWITCH_OAUTH_JSON=" + credentials,
        "CHORUSDECK_SERVER=" + std::string(tls ? "" : "irc://") +
            "127.0.0.1:" + server->port()};
    // The test authority, as a file the bot reads through Wine's Z: drive.
    if (tls)
      env.push_back(std::string("SSL_CERT_FILE=") +
                    std::getenv("SSL_CERT_FILE"));
    auto child = ChildProcess::Start(
        underWine(program("chorusdeck"), wineEnvironment(home, env)));
    ASSERT_TRUE(child) << child.error().message;

    auto session = server->Accept(30s);
    ASSERT_TRUE(session) << child->out();
    ASSERT_TRUE(session->WaitForBytes(kLogin.size(), 20s));
    EXPECT_EQ(session->Received(), kLogin);

    // The viewer's shutdown word goes first on purpose: the card that answers the next line shows
    // that the bot ignored it and is still running.
    session->SendLine(ChatLine("viewer", "lanternhall", "!tbdown"));
    session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
    const std::string reply = lineFrom(*session, kLogin.size());
    const std::string start = "PRIVMSG #lanternhall :Your prompt is : ";
    // This must be fatal, because the substr below would throw on a reply shorter than `start`.
    ASSERT_TRUE(reply.starts_with(start)) << reply << child->out();
    // The 2 drops the CRLF that lineFrom leaves on. `start` is 39 characters, so a reply of 44
    // holds a prompt of 44 - 39 - 2 = 3.
    EXPECT_TRUE(isBuiltInPrompt(
        reply.substr(start.size(), reply.size() - start.size() - 2)))
        << reply;

    // Here the sender's name equals the channel's, which makes it the owner's word.
    session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    EXPECT_TRUE(session->WaitForClose(20s));
    // The output is examined only after the child has ended, so that the counts below cover all it
    // printed.
    EXPECT_EQ(child->Wait(60s), 0) << child->out() << child->err();
    // Login plus one reply is all the bot may have sent: neither shutdown word gets an answer in
    // chat.
    EXPECT_EQ(session->Received(), std::string(kLogin) + reply);

    const std::string& out = child->out();
    // The word was sent twice, yet one count is expected, as the viewer's must not register.
    EXPECT_EQ(Count(out, "Shutdown command received"), 1) << out;
    EXPECT_EQ(Count(out, "Closed connection from 127.0.0.1! | Live for: "), 1);
    EXPECT_EQ(Count(out, "Warning: plain-text connection"), tls ? 0 : 1);
    EXPECT_EQ(Count(out, "Card for viewer: "), 1);
    // Binary standard streams: no line feed became CRLF on the way.
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    // Searching for the tail of the password finds it with or without its "oauth:" prefix.
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
  }
}

TEST_F(WineTest, TheBotAnswersACardOverEventSubAndTheApi) {
  FakeIdentityService identity(false);
  identity.Otherwise([](const testing::IdentityRequest&) {
    return ValidAnswer(
        "chorusdeck_bot", 14000,
        R"(["chat:edit","chat:read","user:read:chat","user:write:chat"])");
  });
  testing::FakeApiServer api;
  testing::FakeEventSubServer events;
  const std::vector<std::string> env = {
      "TWITCH_OAUTH_JSON=" + credentials,
      "CHORUSDECK_TRANSPORT=eventsub",
      "CHORUSDECK_EVENTSUB_SERVER=" + events.url(),
      "CHORUSDECK_API_SERVER=" + api.url(),
      "CHORUSDECK_AUTH_SERVER=" + identity.url(),
      "CHORUSDECK_CHANNEL=streamer"};
  auto child = ChildProcess::Start(
      underWine(program("chorusdeck"), wineEnvironment(home, env)));
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(api.WaitForRequests("/helix/eventsub/subscriptions", 1, 30s))
      << child->out();

  testing::ChatFields card;
  card.room = "1000";  // the fake API's id for every login
  card.roomLogin = "streamer";
  card.messageId = "m-1";
  events.Send(0, testing::ChatNotification(card));
  ASSERT_TRUE(api.WaitForRequests("/helix/chat/messages", 1, 20s))
      << child->out();
  const auto reply =
      nlohmann::json::parse(api.RequestsTo("/helix/chat/messages").at(0).body);
  const std::string text = reply["message"];
  const std::string start = "Your prompt is : ";
  ASSERT_TRUE(text.starts_with(start)) << text;
  EXPECT_TRUE(isBuiltInPrompt(text.substr(start.size())));
  EXPECT_EQ(reply["reply_parent_message_id"], "m-1");

  testing::ChatFields stop = card;
  stop.metadataId = "meta-2";
  stop.messageId = "m-2";
  stop.login = stop.name = "streamer";
  stop.userId = "1000";
  stop.badges = {"broadcaster"};
  stop.text = "!tbdown";
  events.Send(0, testing::ChatNotification(stop));
  EXPECT_EQ(child->Wait(60s), 0) << child->out() << child->err();
  EXPECT_TRUE(events.WaitForEnd(0, 20s));
  const std::string& out = child->out();
  EXPECT_EQ(Count(out, "Card for Viewer: "), 1) << out;  // its display name
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

TEST_F(WineTest, TheBotReadsTheBonusFileBesideItsOwnExecutable) {
  // A copy of the program in a folder of the test's, with a bonus file of
  // two prompts beside it: found through the executable's own path.
  const std::string dir = scratch.path() + "/app";
  std::filesystem::create_directories(dir);
  // The executable is copied because the bonus file must lie in the same folder, and the build
  // folder should stay as it is.
  std::filesystem::copy_file(program("chorusdeck"), dir + "/chorusdeck.exe");
  scratch.Write("app/strings.json",
                R"({"strings": ["sing it backwards", "only vowels"]})");
  FakeChatServer server;
  auto child = ChildProcess::Start(underWine(
      dir + "/chorusdeck.exe",
      wineEnvironment(home,
                      {"TWITCH_OAUTH_JSON=" + credentials,
                       "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()})));
  ASSERT_TRUE(child) << child.error().message;
  auto session = server.Accept(30s);
  ASSERT_TRUE(session) << child->out();
  ASSERT_TRUE(session->WaitForBytes(kLogin.size(), 20s));
  session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_EQ(child->Wait(60s), 0) << child->out();
  // The total is the built-in prompts plus the two from the file, so it can only match if the file
  // was read and added. With 50 built in, the line would be "52  prompts available."
  EXPECT_NE(
      child->out().find(std::to_string(chorusdeck::chorusdeck.size() + 2) +
                        "  prompts available.\n"),
      std::string::npos)
      << child->out();
  EXPECT_EQ(child->out().find("Could not read `strings.json`"),
            std::string::npos)
      << child->out();
}

TEST_F(WineTest, TheOverlayServesItsPageAndTheCard) {
  // A port that was free a moment ago.
  std::string port;
  {
    const FakeChatServer probe;
    port = probe.port();
  }
  FakeChatServer server;
  auto child = ChildProcess::Start(
      underWine(program("chorusdeck"),
                wineEnvironment(
                    home, {"TWITCH_OAUTH_JSON=" + credentials,
                           "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port(),
                           "CHORUSDECK_OVERLAY=127.0.0.1:" + port})));
  ASSERT_TRUE(child) << child.error().message;
  const std::string at = "Overlay at http://127.0.0.1:" + port + "/?key=";
  ASSERT_TRUE(child->WaitForOutput(at, 30s)) << child->out();
  ASSERT_TRUE(child->WaitForOutput(" (add it as a browser source)", 30s))
      << child->out();
  // The key the URL carries, which /card requires.
  const std::string out = child->out();
  const std::string key = out.substr(out.find(at) + at.size(), 32);
  auto session = server.Accept(30s);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->WaitForBytes(kLogin.size(), 20s));
  session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  ASSERT_FALSE(lineFrom(*session, kLogin.size()).empty());

  httplib::Client client("127.0.0.1", std::stoi(port));
  client.set_connection_timeout(10s);
  client.set_read_timeout(10s);
  const auto page = client.Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  EXPECT_EQ(client.Get("/card")->status, 403);
  const auto card = client.Get("/card?key=" + key);
  ASSERT_TRUE(card) << httplib::to_string(card.error());
  EXPECT_EQ(card->status, 200);
  EXPECT_NE(card->body.find("\"nick\":\"viewer\""), std::string::npos)
      << card->body;

  // The dock beside it: its token from its line, an action that wakes the
  // chat's wait (a socket pair's select there).
  const std::string dock = "] Dock: http://127.0.0.1:" + port + "/dock#";
  ASSERT_TRUE(child->WaitForOutput(dock, 30s)) << child->out();
  const std::string all = child->out();
  const std::string bearer =
      "Bearer " + all.substr(all.find(dock) + dock.size(), 32);
  const auto state = client.Get("/api/state", {{"Authorization", bearer}});
  ASSERT_TRUE(state) << httplib::to_string(state.error());
  EXPECT_EQ(state->status, 200);
  EXPECT_NE(state->body.find("\"channel\":\"lanternhall\""), std::string::npos)
      << state->body;
  const auto paused = client.Post("/api/pause", {{"Authorization", bearer}},
                                  "{}", "application/json");
  ASSERT_TRUE(paused) << httplib::to_string(paused.error());
  EXPECT_EQ(paused->status, 200);  // taken: the state shows it connected
  EXPECT_EQ(paused->body, R"({"done":true})");
  EXPECT_TRUE(child->WaitForOutput("] Cards paused by the dock.", 30s))
      << child->out();

  session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_EQ(child->Wait(60s), 0) << child->out();
}

TEST_F(WineTest, TheLoginToolWritesTheCredentialsFileInPlaceOfTheOldOne) {
  testing::TrustTestAuthority();
  FakeIdentityService service;
  service.Script("/oauth2/device", {DeviceAnswer("dev-Wine7-secret")});
  service.Script("/oauth2/token",
                 {ServiceError(400, "authorization_pending"),
                  TokenGrant("acc-Wine7-secret", "ref-Wine7-secret")});
  service.Script("/oauth2/validate", {ValidAnswer("SingerBot")});
  const std::string file = scratch.path() + "/oauth-login.json";
  scratch.Write("oauth-login.json",
                R"({"password": "oauth:old-Wine7-token", "notes": "keep me"})");
  const auto run = RunProcess(
      underWine(
          program("chorusdeck-login"),
          wineEnvironment(home, {"TWITCH_OAUTH_JSON=" + file,
                                 "CHORUSDECK_AUTH_SERVER=" + service.url(),
                                 std::string("SSL_CERT_FILE=") +
                                     std::getenv("SSL_CERT_FILE")}),
          {"--client-id", "client9"}),
      60s);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("code: WXYZ-1234\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Logged in as SingerBot."), std::string::npos);
  // The command as Windows' consoles take it.
  EXPECT_TRUE(run.out.ends_with("\nNext, start the bot: .\\chorusdeck.exe\n"))
      << run.out;
  for (const std::string_view secret :
       {"dev-Wine7-secret", "acc-Wine7-secret", "ref-Wine7-secret",
        "old-Wine7-token"}) {
    EXPECT_EQ((run.out + run.err).find(secret), std::string::npos) << secret;
  }
  const auto content = ReadWholeFile(file);
  ASSERT_TRUE(content);
  const auto document = nlohmann::json::parse(*content);
  EXPECT_EQ(document.at("notes"), "keep me");
  EXPECT_TRUE(document.at("password") == "oauth:acc-Wine7-secret");
  EXPECT_TRUE(document.at("refresh_token") == "ref-Wine7-secret");
  EXPECT_EQ(document.at("login"), "SingerBot");
  // No temporary left behind: only the file, its lock and the test's own.
  for (const auto& entry :
       std::filesystem::directory_iterator(scratch.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "oauth.json" || name == "oauth-login.json" ||
                name == "oauth-login.json.lock" || name == "home")
        << name;
  }
}

TEST_F(WineTest, TheZipHoldsTheReadmeForNotepadAndADeckThatIsOnlyAnExample) {
  namespace fs = std::filesystem;
  const fs::path zipped = windowsBuild();
  EXPECT_FALSE(fs::exists(zipped / "strings.json"));
  EXPECT_TRUE(fs::exists(zipped / "strings.example.json"));
  EXPECT_FALSE(fs::exists(zipped / "README.md"));
  const auto readme = ReadWholeFile((zipped / "README.txt").string());
  const auto source = ReadWholeFile(CHORUSDECK_TEST_DATA "/../../README.md");
  ASSERT_TRUE(readme && source);
  std::string crlf;
  for (const char c : *source) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(*readme == crlf) << "README.txt is not README.md with CRLF";

  // The bot beside the example reads only its built-in prompts.
  const auto run = RunProcess(
      underWine(program("chorusdeck"),
                wineEnvironment(home, {"TWITCH_OAUTH_JSON=" + scratch.path() +
                                       "/missing.json"})),
      60s);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("Could not read `strings.json`"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(std::to_string(chorusdeck::chorusdeck.size()) +
                         "  prompts available.\n"),
            std::string::npos)
      << run.out;
}

// A pseudo-terminal for a program under Wine, which draws its console
// there: the master side stays here, the child makes the other side its
// controlling terminal and its standard streams, as a shell's job.
struct UnixTerminal {
  Fd master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  std::string path;

  UnixTerminal() {
    if (master.valid() && ::grantpt(master.get()) == 0 &&
        ::unlockpt(master.get()) == 0) {
      if (const char* name = ::ptsname(master.get())) path = name;
    }
  }
  // In the child, before exec (system calls only).
  bool Control() const {
    if (::setsid() < 0) return false;
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    for (const int stream : {0, 1, 2}) {
      if (::dup2(fd, stream) < 0) return false;
    }
    return fd <= 2 || ::close(fd) == 0;
  }
  // What the terminal shows until every program on it has gone, or until
  // `timeout`: its letters only, as Wine draws spaces with cursor moves.
  std::string Letters(std::chrono::milliseconds timeout) const {
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n <= 0) break;  // EIO: no one has the terminal open now
      shown.append(buf, static_cast<size_t>(n));
    }
    RE2::GlobalReplace(
        &shown,
        R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07]*\x07|\x1b[()=>][0-9A-Za-z]?|\s)",
        "");
    return shown;
  }
};

TEST_F(WineTest, TheProgramsEndWithoutAPromptWhereTheConsoleIsNotTheirOwn) {
  // Through pipes Wine gives them no console; in a Unix terminal one of
  // their own with a window no one sees. Neither is a window that would
  // close under the last lines: no "Press Enter", no wait, the input held
  // open all along.
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string line;  // a line of the output
  };
  const Case cases[] = {
      {"chorusdeck", {}, 1, "doesnotexist"},
      {"chorusdeck-login", {}, 2, "chorusdeck-loginneedstheclientID"},
      {"chorusdeck-practice", {"--help"}, 0, "Usage:chorusdeck-practice"},
  };
  const std::vector<std::string> env = {"TWITCH_OAUTH_JSON=" + scratch.path() +
                                        "/missing.json"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    {
      SCOPED_TRACE("pipes");
      Launch launch =
          underWine(program(c.program), wineEnvironment(home, env), c.args);
      launch.input = "";
      launch.holdInput = true;
      auto child = ChildProcess::Start(launch);
      ASSERT_TRUE(child) << child.error().message;
      EXPECT_EQ(child->Wait(60s), c.status) << child->out() << child->err();
      std::string letters = child->out();
      RE2::GlobalReplace(&letters, R"(\s)", "");
      EXPECT_NE(letters.find(c.line), std::string::npos) << child->out();
      EXPECT_EQ((child->out() + child->err()).find("Press Enter"),
                std::string::npos);
    }
    {
      SCOPED_TRACE("a Unix terminal");
      UnixTerminal terminal;
      ASSERT_FALSE(terminal.path.empty());
      Launch launch =
          underWine(program(c.program), wineEnvironment(home, env), c.args);
      launch.setup = [&terminal] { return terminal.Control(); };
      auto child = ChildProcess::Start(launch);
      ASSERT_TRUE(child) << child.error().message;
      const std::string shown = terminal.Letters(60s);
      EXPECT_EQ(child->Wait(10s), c.status) << shown;
      EXPECT_NE(shown.find(c.line), std::string::npos) << shown;
      EXPECT_EQ(shown.find("PressEnter"), std::string::npos) << shown;
    }
  }
}

// The practice chat's throwaway credentials folders in the Wine prefix's
// temporary folders, where Wine points TEMP whatever the test sets.
std::vector<std::string> practiceLeftovers() {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  // With an error code, a folder that cannot be opened gives an empty listing instead of an
  // exception, so a user without a Temp folder is simply passed over.
  std::error_code ignored;
  const fs::path users = fs::path(std::getenv("WINEPREFIX")) / "drive_c/users";
  for (const auto& user : fs::directory_iterator(users, ignored)) {
    for (const auto& entry :
         fs::directory_iterator(user.path() / "Temp", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("chorusdeck-practice-")) found.push_back(name);
    }
  }
  return found;
}

TEST_F(WineTest, ThePracticeChatAnswersAPipedCardAndEndsWithStatus0) {
  const std::vector<std::string> before = practiceLeftovers();
  Launch launch =
      underWine(program("chorusdeck-practice"), wineEnvironment(home, {}));
  launch.input = "!card\n";
  const auto run = RunProcess(launch, 90s);
  ASSERT_NE(run.status, testing::kTimedOut) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The card stands out in the chat column as on the bot's console.
  const std::string start =
      "chat | " + std::string(kCardStyle) + "<Chorusdeck> Your prompt is : ";
  const size_t at = run.out.find(start);
  ASSERT_NE(at, std::string::npos) << run.out;
  const size_t end = run.out.find(std::string(kColourEnd) + "\n", at);
  EXPECT_TRUE(isBuiltInPrompt(
      run.out.substr(at + start.size(), end - at - start.size())))
      << run.out;
  EXPECT_NE(run.out.find("Shutdown command received"), std::string::npos)
      << run.out;
  // Its throwaway credentials are gone with it.
  EXPECT_EQ(practiceLeftovers(), before);
}

}  // namespace
}  // namespace chorusdeck
