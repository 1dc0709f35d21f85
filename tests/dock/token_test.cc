// The dock's token file, and the dock of the running executable: its line,
// the same URL at every start, --new-dock-token, and an action through
// the real program's wiring.
#include "dock/token.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <string>

#include "fixtures/fake_chat_server.h"
#include "overlay/overlay_key.h"
#include "practice/loopback.h"
#include "support/http_peer.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::BaseEnvironment;
using testing::ChatLine;
using testing::ChildProcess;
using testing::FakeChatServer;
using testing::Launch;
using testing::RunProcess;
using testing::ScratchDir;

// The steps build on one another: the first load finds an empty home and has to make the file, the
// second has to read that same file back, and the third comes after its mode was changed. Each
// later key is compared with the first one.
TEST(DockToken, IsKeptPrivateBesideTheOverlayKeyAndStaysTheSame) {
  ScratchDir home;
  const std::string state = home.path() + "/state";
  const auto first = LoadKeyFile(state, kDockTokenFile);
  ASSERT_TRUE(first) << first.error().message;
  // The dock token has the form of an overlay key, so the overlay's own check accepts it.
  EXPECT_TRUE(IsOverlayKey(first->key));
  EXPECT_EQ(first->path, state + "/chorusdeck/dock-token");
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: 0600 is
  // read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto again = LoadKeyFile(state, kDockTokenFile);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, first->key);
  const auto overlay = LoadOverlayKey(state);
  ASSERT_TRUE(overlay);
  // Both keys come from the same state directory, yet they must differ, or whoever has the
  // overlay's key would also hold the dock's.
  EXPECT_NE(overlay->key, first->key);
  // One others could read is no secret any more: replaced, and said why.
  ASSERT_EQ(::chmod(first->path.c_str(), 0644), 0);
  const auto replaced = LoadKeyFile(state, kDockTokenFile);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->key, first->key);
  EXPECT_EQ(replaced->replaced, "others could read it");
}

TEST(DockUrl, PutsTheTokenInTheFragment) {
  // A browser keeps the fragment to itself and does not send it with the request, so the token
  // after the # stays out of the request line.
  EXPECT_EQ(DockUrl({"127.0.0.1", "7070"}, "abc"),
            "http://127.0.0.1:7070/dock#abc");
  // An IPv6 address needs brackets in a URL, since its own colons could not be told from the one
  // before the port.
  EXPECT_EQ(DockUrl({"::1", "7070"}, "abc"), "http://[::1]:7070/dock#abc");
}

TEST(DockExecutable, NewDockTokenMakesANewTokenAndSaysWhere) {
  ScratchDir home;
  const std::string state = home.path() + "/state";
  // Loading the token here first gives the executable an old one to replace.
  const auto old = LoadKeyFile(state, kDockTokenFile);
  ASSERT_TRUE(old) << old.error().message;
  Launch launch;
  launch.argv = {CHORUSDECK_BINARY, "--new-dock-token"};
  // The state directory is the one the test loads from, so both work on the same file. The overlay
  // setting supplies the port of the printed URL.
  launch.env = BaseEnvironment(
      home.path(), {"XDG_STATE_HOME=" + state, "CHORUSDECK_OVERLAY=7171"});
  const auto run = RunProcess(launch);
  EXPECT_EQ(run.status, 0);
  // Loaded after the run, so the key expected in the output below is the one the file really
  // holds.
  const auto now = LoadKeyFile(state, kDockTokenFile);
  ASSERT_TRUE(now) << now.error().message;
  EXPECT_NE(now->key, old->key);
  EXPECT_EQ(run.out, "A new dock token is in " + now->path +
                         ": from the bot's next start the dock is at "
                         "http://127.0.0.1:7171/dock#" +
                         now->key +
                         " (the old URL no longer works; put this one in the "
                         "OBS dock).\n");
  EXPECT_EQ(run.err, "");
}

TEST(DockExecutable, PrintsTheSameDockLineAtEveryStartAndTakesActions) {
  ScratchDir scratch;
  const std::string state = scratch.path() + "/state";
  const std::string credentials =
      scratch.Write("oauth.json", R"({"password": "oauth:dock-s3cret"})");
  const auto token = LoadKeyFile(state, kDockTokenFile);
  ASSERT_TRUE(token) << token.error().message;
  // Both starts share the state directory and the login file, but each has its own chat server and
  // port. The port in the dock line may change between them; the token may not.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    FakeChatServer server;
    // A port free a moment ago: another program taking it meanwhile fails
    // the test, never passes it.
    std::string free;
    ASSERT_TRUE(practice::ListenOnLoopback(free));
    Launch launch;
    launch.argv = {CHORUSDECK_BINARY};
    launch.env = BaseEnvironment(
        scratch.path(),
        {"TWITCH_OAUTH_JSON=" + credentials, "XDG_STATE_HOME=" + state,
         "CHORUSDECK_OVERLAY=" + free,
         "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()});
    auto child = ChildProcess::Start(launch);
    ASSERT_TRUE(child) << child.error().message;
    const std::string line = "] Dock: http://127.0.0.1:";
    ASSERT_TRUE(child->WaitForOutput(line)) << child->out();
    const std::string& out = child->out();
    const size_t at = out.find(line) + line.size();
    const std::string port = out.substr(at, out.find('/', at) - at);
    EXPECT_NE(out.find(line + port + "/dock#" + token->key + "\n"),
              std::string::npos)
        << out;
    // This is the server's end of the bot's chat connection: the dealt card is read from it, and
    // the command that ends the run is sent through it.
    auto session = server.Accept();
    ASSERT_TRUE(session) << child->out();
    ASSERT_TRUE(child->WaitForOutput("Watching #lanternhall..."));

    // Actions are taken once the bot is connected, which its state shows.
    testing::HttpPeer states(port);
    ASSERT_TRUE(
        states.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                    "\r\nAuthorization: Bearer " + token->key + "\r\n\r\n"));
    ASSERT_TRUE(states.WaitFor("\"connected\":true")) << states.received();
    httplib::Client client("127.0.0.1", std::stoi(port));
    client.set_read_timeout(5s);
    const auto dealt =
        client.Post("/api/deal", {{"Authorization", "Bearer " + token->key}},
                    R"({"viewer": "caller"})", "application/json");
    ASSERT_TRUE(dealt);
    EXPECT_EQ(dealt->status, 200);
    EXPECT_EQ(dealt->body, R"({"done":true})");
    // The answer to the request is not enough: the deal must also show on the console and arrive
    // in the chat.
    EXPECT_TRUE(child->WaitForOutput("] The dock deals caller a card.\n"));
    EXPECT_TRUE(
        session->WaitFor("PRIVMSG #lanternhall :@caller Your prompt is : "));
    // The speaker is the channel's own login, so the command counts as the owner's and the program
    // ends with 0 before the next start.
    session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    EXPECT_EQ(child->Wait(), 0);
    // The token never reaches the console but in the one line.
    size_t seen = 0;
    // Each search begins one past the last match, so a second appearance anywhere in the output
    // raises the count to 2 and fails.
    for (size_t i = out.find(token->key); i != std::string::npos;
         i = out.find(token->key, i + 1)) {
      ++seen;
    }
    EXPECT_EQ(seen, 1u) << out;
  }
}

}  // namespace
}  // namespace chorusdeck
