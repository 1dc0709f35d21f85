/*
 * Runs the bot's whole life through Start: loading the credentials file, connecting, logging in,
 * reconnecting after a loss, and ending on a chat command or a stop signal. Start blocks until the
 * run is over, so tests put it on a second thread and play the server from their own. The usual
 * order is to accept a session, wait for the login bytes, then send a line or close. The run has
 * to be ended and joined before the full console text is read. The fixture supplies a directory, a
 * server and a bot that find each other.
 */
#include "chat/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "console/console.h"
#include "deck/deck.h"
#include "fixtures/fake_chat_server.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::BotFor;
using testing::ChatLine;
using testing::ConsoleCapture;
using testing::Count;
using testing::FakeChatServer;
using testing::FakeStop;
using testing::WaitForConsole;
using testing::WithoutColour;

// What a login with the test token looks like on the wire. Tests wait for this many bytes before
// they act, so that the server's answer never overtakes the login.
const std::string kLogin = testing::LoginLines("oauth:s3cret");

// The members are destroyed in reverse order, so the bot goes before the server it talks to, and
// the server before the console capture.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AssembleDeck({});
    // The process id keeps test processes running side by side out of each other's directory.
    // Tests within one process use the same path in turn, as TearDown removes it.
    dir = std::filesystem::temp_directory_path() /
          ("chorusdeck-run-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    bot = BotFor(server);
    // Without credentials in memory, Start has to load them from PrivatePath, which is what these
    // tests are about.
    bot.Credentials.reset();
    bot.PrivatePath = (dir / "oauth.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void WriteCredentials(std::string_view json) {
    // The temporary stream closes at the end of the statement, so the JSON is on disk before Start
    // can read it. Rewriting an existing file keeps its mode.
    std::ofstream(bot.PrivatePath) << json;
  }

  std::filesystem::path dir;
  ConsoleCapture console;
  FakeChatServer server;
  tuneBot bot;
};

TEST_F(StartTest, CredentialsThatCannotBeLoadedAbortWithoutConnecting) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string firstLine;  // the start of the error line
  };
  const Case cases[] = {
      {"missing file", [] {}, "open " + bot.PrivatePath + ": No such file"},
      {"a directory",
       [&] { std::filesystem::create_directory(bot.PrivatePath); },
       "read " + bot.PrivatePath + ": Is a directory"},
      {"bad JSON", [&] { WriteCredentials(R"({"password": 5})"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture captured;
    // Clears whatever the case before left, be it a file or the directory made in its place.
    std::filesystem::remove_all(bot.PrivatePath);
    c.prepare();
    EXPECT_EQ(Start(bot), 1);
    const std::string text = captured.Text();
    EXPECT_TRUE(text.starts_with(c.firstLine)) << text;
    EXPECT_TRUE(text.ends_with("\nAborting...\n")) << text;
    // Exactly two lines: the error and "Aborting...".
    EXPECT_EQ(Count(text, "\n"), 2) << text;
    EXPECT_EQ(Count(text, "Connecting"), 0);
  }
  EXPECT_FALSE(server.Accept(100ms));  // nobody ever dialled
}

TEST_F(StartTest, ReconnectsAfterLostConnectionsWithAFreshLogin) {
  WriteCredentials(R"({"password": "oauth:s3cret"})");
  std::jthread runner([&] { Start(bot); });
  std::vector<std::chrono::steady_clock::time_point> logins;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto session = server.Accept();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->WaitForBytes(kLogin.size()));
    logins.push_back(std::chrono::steady_clock::now());
    EXPECT_EQ(session->Received(), kLogin);
    // The first two sessions are dropped by the server and lead to a reconnect; the third ends the
    // run from chat. Hence three connections, but only two restarts in the counts below.
    if (round < 2) {
      session->Close();  // the server drops the bot
    } else {
      // The sender's login equals the channel's name, so the command comes from the channel's
      // owner.
      session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
      ASSERT_TRUE(session->WaitForClose());
    }
  }
  runner.join();
  EXPECT_GE(logins[1] - logins[0], 900ms);  // the pause before reconnecting
  EXPECT_GE(logins[2] - logins[1], 900ms);

  const std::string text = WithoutColour(console.Text());
  const std::string again = " | Live for: ";
  EXPECT_EQ(Count(text, "Closed connection from 127.0.0.1!"), 3);
  EXPECT_EQ(Count(text,
                  "bb.Bot.HandleChat: Failed to read line from channel. "
                  "Disconnected.\nStarting bot again...\n"),
            2);
  EXPECT_EQ(Count(text, "s\nbb.Bot.HandleChat"), 2);  // right after the uptime
  EXPECT_EQ(Count(text, "Starting bot again...\n["), 2);
  EXPECT_EQ(Count(text, "Connecting to 127.0.0.1..."), 3);
  // After the shutdown nothing follows the closing line.
  const size_t last = text.rfind("Closed connection");
  // The only line break after the last "Closed connection" is the final character, so that line
  // ends the output.
  EXPECT_EQ(text.find('\n', last), text.size() - 1);
  // The plain-text warning comes once per run, not once per connection.
  EXPECT_EQ(Count(text, "goes out unencrypted"), 1);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

// The pause doubles with each refusal after the first, up to the smaller of 32 pauses and
// kRetryMaxWait, but never drops below the pause itself. With 1 s, three refusals give 4 s and six
// would give 32 s, cut to 30 s. With 60 s, the 30 s limit would shorten the pause, so it stays at
// 60 s. A renewed token skips the wait after the first refusal alone; from the second on it
// changes nothing.
TEST(PauseBeforeLogin, GrowsWithEachRefusedLoginInARow) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds reconnectPause;
    int rejections;
    bool renewed;
    nanoseconds pause;
  };
  const Case cases[] = {
      {1s, 0, false, 1s},  // a lost connection
      {1s, 0, true, 1s},
      {1s, 1, false, 1s},  // refused, with no new token: the pauses grow
      {1s, 2, false, 2s},
      {1s, 3, false, 4s},
      {1s, 6, false, 30s},  // up to kRetryMaxWait
      {1s, 1000, false, 30s},
      {1s, 1, true, 0s},  // a new token is tried at once, the first time
      {1s, 2, true, 2s},
      {100ms, 10, false, 3200ms},  // at most 32 pauses
      {60s, 3, false, 60s},        // never below the pause itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rejections) + (c.renewed ? " renewed" : ""));
    EXPECT_EQ(PauseBeforeLogin(c.reconnectPause, c.rejections, c.renewed),
              c.pause);
  }
}

// Seven logins in all: four refused, one accepted and then dropped, one refused again, and a last
// one that ends the run. The explanation is due once for each unbroken row of refusals, so twice.
TEST_F(StartTest, ARefusedLoginBacksOffAndIsExplainedOncePerRunOfRefusals) {
  WriteCredentials(R"({"password": "oauth:s3cret"})");
  // Short enough to keep the test quick while the waits still differ: at least 50, 100 and 200 ms
  // between the first four logins.
  bot.options.ReconnectPause = 50ms;
  std::jthread runner([&] { EXPECT_EQ(Start(bot), 0); });
  const std::string hint =
      "The chat service refused the login. In the credentials file " +
      bot.PrivatePath + " the \"password\" member must be";
  const auto refuse = [](testing::ServerSession& session) {
    session.SendLine(":tmi.twitch.tv NOTICE * :Login authentication failed");
    session.Close();  // as the service does
  };
  // Four refusals in a row: each waits longer than the one before.
  std::vector<std::chrono::steady_clock::time_point> logins;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto session = server.Accept();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->WaitForBytes(kLogin.size()));
    logins.push_back(std::chrono::steady_clock::now());
    refuse(*session);
    ASSERT_TRUE(session->WaitForClose());
  }
  for (size_t i = 1; i < logins.size(); ++i) {
    SCOPED_TRACE(i);
    // `i` is the number of refusals before login `i`. Only a lower bound is checked, as the
    // threads may add any delay on top.
    EXPECT_GE(logins[i] - logins[i - 1],
              PauseBeforeLogin(bot.options.ReconnectPause, static_cast<int>(i),
                               false));
  }
  // A login the service takes ends the run of refusals.
  auto accepted = server.Accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->WaitForBytes(kLogin.size()));
  // Taken before the service confirms the join, to show that sending a login does not yet print
  // "Joined".
  const std::string before = console.Text();
  // The service's echo of the bot's own JOIN is what confirms a login. The test waits for its
  // console line before closing, so that the row of refusals has surely ended.
  accepted->SendLine(
      ":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #lanternhall");
  ASSERT_TRUE(WaitForConsole(console, "Joined #lanternhall as @Chorusdeck!"));
  accepted->Close();
  auto refused = server.Accept();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->WaitForBytes(kLogin.size()));
  refuse(*refused);
  auto last = server.Accept();
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->WaitForBytes(kLogin.size()));
  last->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  runner.join();

  // Once for the four refusals, once for the one after the accepted login;
  // "Joined" only for the login the service confirmed.
  EXPECT_EQ(Count(before, hint), 1) << before;
  EXPECT_EQ(Count(before, "Joined"), 0);
  const std::string text = WithoutColour(console.Text());
  EXPECT_EQ(Count(text, hint), 2) << text;
  EXPECT_EQ(Count(text, "Joined"), 1);
  EXPECT_EQ(Count(text, "Joining #lanternhall..."), 7);
  EXPECT_EQ(Count(text, "has not confirmed"), 0);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST_F(StartTest, TheServicesReconnectNoticeIsALostConnectionAtOnce) {
  WriteCredentials(R"({"password": "oauth:s3cret"})");
  std::jthread runner([&] { Start(bot); });
  auto leaving = server.Accept();
  ASSERT_TRUE(leaving);
  ASSERT_TRUE(leaving->WaitForBytes(kLogin.size()));
  // The service keeps the connection open; the bot leaves on its own and
  // answers nothing that follows the notice.
  leaving->SendLine(":tmi.twitch.tv RECONNECT");
  // Sent straight after the notice, so it may already have been received when the bot acts on the
  // notice; it must go unanswered all the same.
  leaving->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  ASSERT_TRUE(leaving->WaitForClose());
  EXPECT_EQ(leaving->Received(), kLogin);

  auto next = server.Accept();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->WaitForBytes(kLogin.size()));
  EXPECT_EQ(next->Received(), kLogin);
  next->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  runner.join();

  const std::string text = WithoutColour(console.Text());
  // The usual path of a lost connection, right after the notice.
  size_t at = 0;
  for (const std::string_view step :
       {"] :tmi.twitch.tv RECONNECT\n[",
        "] The chat service asked for a reconnect.\n[",
        "] Closed connection from 127.0.0.1! | Live for: ",
        "s\nbb.Bot.HandleChat: Failed to read line from channel. "
        "Disconnected.\nStarting bot again...\n[",
        "] Connecting to 127.0.0.1..."}) {
    SCOPED_TRACE(step);
    // Each search starts from the match before, so the steps have to appear in this order.
    at = text.find(step, at);
    ASSERT_NE(at, std::string::npos) << text;
  }
  EXPECT_EQ(Count(text, "Card asked for!"), 0);
  EXPECT_EQ(Count(text, "Connecting to 127.0.0.1..."), 2);
}

TEST_F(StartTest, ASilentServerIsLeftForAFreshConnection) {
  WriteCredentials(R"({"password": "oauth:s3cret"})");
  // Applies to every connection of the run, so the second session also has to get its line within
  // 300 ms of silence.
  bot.options.IdleLimit = 300ms;
  std::jthread runner([&] { Start(bot); });
  auto silent = server.Accept();
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->WaitForClose());  // the bot gives up on it
  auto next = server.Accept();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->WaitForBytes(kLogin.size()));
  next->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  runner.join();
  EXPECT_EQ(Count(console.Text(), "Starting bot again..."), 1);
}

// Any permission for the group or for others brings the warning, not just reading: 0620 grants the
// group only writing and still warns. 0400 does not, since it gives nothing to anyone but the
// owner.
TEST_F(StartTest, WarnsOnceOfAFileOthersMayRead) {
  const std::string warning =
      "Warning " + bot.PrivatePath +
      " can be read by other users of this machine; it holds the login's "
      "secrets: chmod 600 " +
      bot.PrivatePath + "\n";
  struct Case {
    mode_t mode;
    bool warns;
  };
  const Case cases[] = {{0600, false}, {0400, false}, {0644, true},
                        {0640, true},  {0604, true},  {0620, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ConsoleCapture captured;
    WriteCredentials(R"({"password": "oauth:s3cret"})");
    ASSERT_EQ(::chmod(bot.PrivatePath.c_str(), c.mode), 0);
    std::jthread runner([&] { EXPECT_EQ(Start(bot), 0); });
    auto session = server.Accept();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->WaitForBytes(kLogin.size()));
    session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    runner.join();
    const std::string text = WithoutColour(captured.Text());
    EXPECT_EQ(Count(text, warning), c.warns ? 1 : 0) << text;
    // Every warning (the plain-text one too) in the style of the streamer's
    // warnings, stamped.
    EXPECT_EQ(Count(captured.Text(), std::string(kWarningStyle) + "["),
              Count(text, "] Warning"));
    // One warning, about the plain-text connection, is there in every case; the file's own makes
    // two.
    EXPECT_GE(Count(text, "] Warning"), c.warns ? 2 : 1);
    EXPECT_EQ(Count(text, "can be read by other users"), c.warns ? 1 : 0);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
  }
}

// The warning of a credentials file, or a directory that holds it, that
// others may write.
std::string othersCanWrite(const std::string& path) {
  return "Warning " + path +
         " is writable by other users of this machine, who could replace the "
         "credentials: chmod go-w " +
         path + "\n";
}

// Write access for the group or for others is enough, on the file or on its directory, because
// whoever can write to a directory can put another file in place of this one. A sticky directory
// such as 01777 gets different advice.
TEST_F(StartTest, WarnsOnceOfAFileOrDirectoryOthersMayWrite) {
  const std::string directory = dir.string();
  const std::string file = bot.PrivatePath;
  // chmod go-w would take /tmp from everyone.
  const std::string shared =
      "Warning " + directory +
      " is writable by other users of this machine, who could replace the "
      "credentials: move the file to a directory of your own\n";
  struct Case {
    mode_t directoryMode, fileMode;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {0700, 0600, {}},
      {0755, 0644, {}},  // others may read: the other warning, not this one
      {0770, 0600, {othersCanWrite(directory)}},
      {0703, 0600, {othersCanWrite(directory)}},
      {01777, 0600, {shared}},
      {0700, 0620, {othersCanWrite(file)}},
      {0700, 0602, {othersCanWrite(file)}},
      {0777, 0666, {othersCanWrite(file), othersCanWrite(directory)}},
  };
  for (const Case& c : cases) {
    // The modes appear in decimal in a failure's trace: 0700 reads 448 and 0600 reads 384.
    SCOPED_TRACE(std::to_string(c.directoryMode) + " " +
                 std::to_string(c.fileMode));
    ConsoleCapture captured;
    WriteCredentials(R"({"password": "oauth:s3cret"})");
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    // Set after the file has been written and given its own mode, just before the run that has to
    // notice it.
    ASSERT_EQ(::chmod(directory.c_str(), c.directoryMode), 0);
    std::jthread runner([&] { EXPECT_EQ(Start(bot), 0); });
    auto session = server.Accept();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->WaitForBytes(kLogin.size()));
    session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    runner.join();
    ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
    const std::string text = WithoutColour(captured.Text());
    EXPECT_EQ(Count(text, "is writable by other users"),
              static_cast<int>(c.warnings.size()))
        << text;
    size_t at = 0;  // in this order, before the first connection
    for (const std::string& warning : c.warnings) {
      at = text.find(warning, at);
      ASSERT_NE(at, std::string::npos) << warning;
      // The stamp ends in "] ", two characters that must stand right before the warning.
      EXPECT_EQ(text.rfind("] ", at), at - 2);  // stamped
    }
    EXPECT_LT(at, text.find("Connecting"));
    // Masking with 077 leaves the bits of the group and of others. The directory's mode plays no
    // part in this warning.
    EXPECT_EQ(Count(text, "can be read by other users"),
              (c.fileMode & 077) != 0 ? 1 : 0);
  }
}

// The link sits in a directory closed to others (0700) and leads into one that the group may write
// (0770). The single warning must name the second, so the check follows the link to where the file
// really is.
TEST_F(StartTest, WarnsOfTheDirectoryALinkLeadsTo) {
  const std::string target = (dir / "shared").string();
  ASSERT_TRUE(std::filesystem::create_directory(target));
  ASSERT_EQ(::chmod(target.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  std::ofstream(target + "/oauth.json") << R"({"password": "oauth:s3cret"})";
  ASSERT_EQ(::chmod((target + "/oauth.json").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("shared/oauth.json", bot.PrivatePath.c_str()), 0);
  std::jthread runner([&] { EXPECT_EQ(Start(bot), 0); });
  auto session = server.Accept();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->WaitForBytes(kLogin.size()));
  session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  runner.join();
  const std::string text = WithoutColour(console.Text());
  EXPECT_EQ(Count(text, othersCanWrite(target)), 1) << text;
  EXPECT_EQ(Count(text, "is writable by other users"), 1);
}

// The file is read again for a reconnect, but only the token is taken from it. The nick "Singer"
// and the channel "singer", derived from it because the first file names none, stay for the whole
// run.
TEST_F(StartTest, AChangedFileChangesTheTokenButNeverTheNickOrChannel) {
  WriteCredentials(R"({"password": "oauth:s3cret", "login": "Singer"})");
  bot.options.ReconnectPause = 10ms;
  std::jthread runner([&] { EXPECT_EQ(Start(bot), 0); });
  const std::string first =
      testing::LoginLines("oauth:s3cret", "Singer", "singer");
  auto session = server.Accept();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->WaitForBytes(first.size()));
  EXPECT_EQ(session->Received(), first);

  // Another login written meanwhile, with a channel of its own.
  std::filesystem::remove(bot.PrivatePath);  // a new file: a new stamp
  // Written while the first session is still open, so that the new token is in place when the
  // reconnect reads the file.
  WriteCredentials(
      R"({"password": "oauth:n3w", "login": "Other", "channel": "elsewhere"})");
  session->Close();
  auto next = server.Accept();
  ASSERT_TRUE(next);
  const std::string again =
      testing::LoginLines("oauth:n3w", "Singer", "singer");
  ASSERT_TRUE(next->WaitForBytes(again.size()));
  EXPECT_EQ(next->Received(), again);
  next->SendLine(ChatLine("singer", "singer", "!tbdown"));
  runner.join();
  const std::string text = WithoutColour(console.Text());
  // Counted once although the bot connects twice: where the channel comes from is said only once
  // per run.
  EXPECT_EQ(Count(text, "Joining #singer, the logged-in account's own"), 1);
  EXPECT_EQ(text.find("elsewhere"), std::string::npos);
}

// The console's lines after the last "Closed connection" (or all of them),
// without colours and stamps.
std::vector<std::string> linesAfterTheClosing(const std::string& console) {
  std::string text = WithoutColour(console);
  if (const size_t closed = text.rfind("Closed connection");
      closed != std::string::npos) {
    // Drops everything up to and including the closing line. If that line has no line break yet,
    // npos + 1 wraps to 0 and nothing is erased.
    text.erase(0, text.find('\n', closed) + 1);
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only a line that begins with '[' can carry a stamp; "[12:00] Stop" becomes "Stop", while a
    // line without one is kept whole.
    const size_t stamp = line.starts_with('[') ? line.find("] ") : line.npos;
    lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
  }
  return lines;
}

TEST_F(StartTest, AStopRequestEndsTheRunAtOnceWhenNotConnected) {
  WriteCredentials(R"({"password": "oauth:s3cret"})");
  ASSERT_EQ(::chmod(bot.PrivatePath.c_str(), 0600), 0);  // no warning
  struct Case {
    const char* name;
    bool connectFirst;  // else the stop comes before any connection
    size_t waiting;     // card replies left waiting by the connection
    std::vector<std::string> after;
  };
  // After a connection is lost, the lines about the failed read and the restart are absent here,
  // so they are not printed until the pause is over. A stop during the pause goes straight to its
  // own line.
  const Case cases[] = {
      {"before the first connection",
       false,
       0,
       {"Warning: plain-text connection to 127.0.0.1:" + server.port() +
            "; the login token goes out unencrypted.",
        "Stop requested (SIGINT)."}},
      {"waiting to reconnect", true, 0, {"Stop requested (SIGINT)."}},
      {"waiting to reconnect, replies waiting",
       true,
       2,
       {"Stop requested (SIGINT).", "2 waiting card replies were not sent."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture captured;
    // A new bot for each case, since the stop signal, the queue and the record of sent replies all
    // stay with the object.
    tuneBot run = BotFor(server);
    run.Credentials.reset();
    run.PrivatePath = bot.PrivatePath;
    // Far longer than the 10 s the test waits, so the run can end in time only if the stop request
    // breaks off the pause.
    run.options.ReconnectPause = 1h;
    const auto now = std::chrono::steady_clock::now();
    // Fills the send window, so that the waiting replies cannot go out during the short connection
    // and are still there to be counted at the stop.
    for (size_t i = 0; i < kRepliesPerWindow; ++i)
      RecordReply(run.replies, now);
    for (size_t i = 0; i < c.waiting; ++i) {
      PendingReply reply;
      reply.login = "v" + std::to_string(i);
      reply.prompt = "Rock";
      reply.text = "Your prompt is : Rock";
      run.replies.waiting.push_back(std::move(reply));
    }
    FakeStop stop;
    run.stopFd = stop.fd();
    // Requested before Start is called, so the run has to notice a stop that is already pending.
    if (!c.connectFirst) stop.Request(SIGINT);
    auto running = std::async(std::launch::async, [&run] { Start(run); });
    if (c.connectFirst) {
      auto session = server.Accept();
      ASSERT_TRUE(session);
      ASSERT_TRUE(session->WaitForBytes(kLogin.size()));
      session->Close();  // the server drops the bot, which waits an hour
      // The closing line shows that the connection is over; a stop sent earlier could reach the
      // bot while it is still connected, which is another path.
      ASSERT_TRUE(WaitForConsole(captured, "Closed connection"));
      stop.Request(SIGINT);
    }
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(linesAfterTheClosing(captured.Text()), c.after);
    EXPECT_EQ(run.stopSignal, SIGINT);
    EXPECT_FALSE(server.Accept(0ms));  // no further attempt
  }
}

}  // namespace
}  // namespace chorusdeck
