// The real executable's end: stop signals, an output nobody reads, the
// replies a shutdown leaves unsent and a second bot for the same channel.
#include <gtest/gtest.h>

#include "e2e/executable_fixture.h"

namespace chorusdeck::executable_test {
namespace {

TEST_F(ExecutableTest, RunsOnWhenNobodyCanReadItsOutput) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  struct Case {
    const char* name;
    bool (*setup)();
  };
  const Case cases[] = {
      {"a pipe whose reader is gone", testing::StdoutToClosedPipe},
      {"a full device", testing::StdoutToFullDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatServer server;
    Launch launch = bot(BaseEnvironment(
        home, {"TWITCH_OAUTH_JSON=" + credentials,
               "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()}));
    launch.setup = c.setup;
    auto child = ChildProcess::Start(launch);
    ASSERT_TRUE(child) << child.error().message;

    auto session = server.Accept();
    ASSERT_TRUE(session) << child->err();
    const std::string login = defaultLogin();
    ASSERT_TRUE(session->WaitForBytes(login.size()));
    session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
    EXPECT_TRUE(lineFrom(*session, login.size())
                    .starts_with("PRIVMSG #lanternhall :Your prompt is : "));
    session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    EXPECT_TRUE(session->WaitForClose());
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(child->out(), "");  // it all went to the unreadable output
    EXPECT_EQ(child->err(), "");
  }
}

TEST_F(ExecutableTest, AStopSignalWhileConnectedClosesAsTheOwnerWould) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string name = sigabbrev_np(signo);  // "INT", "TERM", "HUP"
    SCOPED_TRACE(name);
    FakeChatServer server;
    auto child = ChildProcess::Start(bot(BaseEnvironment(
        home, {"TWITCH_OAUTH_JSON=" + credentials,
               "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()})));
    ASSERT_TRUE(child) << child.error().message;
    auto session = server.Accept();
    ASSERT_TRUE(session);
    ASSERT_TRUE(child->WaitForOutput("Watching #lanternhall..."))
        << child->out();
    ASSERT_TRUE(child->Signal(signo));
    EXPECT_TRUE(session->WaitForClose());
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(session->Received(), defaultLogin());  // nothing more was sent

    const std::string out = masked(child->out());
    const std::string stop = cyan("Stop requested (SIG" + name + ").");
    const size_t at = out.rfind(stop);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_TRUE(RE2::FullMatch(out.substr(at + stop.size()),
                               closingPattern("127.0.0.1")))
        << out;
    EXPECT_EQ(Count(out, "Stop requested"), 1);
    EXPECT_EQ(Count(out, "Shutdown command received"), 0);
    EXPECT_EQ(child->err(), "");
  }
}

TEST_F(ExecutableTest, AStopSignalWhileConnectingOrWaitingEndsTheBotAtOnce) {
  testing::TrustTestAuthority();
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  enum class Where { kConnect, kHandshake, kBackOff };
  struct Case {
    const char* name;
    Where where;
  };
  const Case cases[] = {
      {"a connect the server never answers", Where::kConnect},
      {"a TLS handshake the server never answers", Where::kHandshake},
      {"the back-off after refused connections", Where::kBackOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeadPort hanging(/*refusing=*/false);
    const DeadPort refusing(/*refusing=*/true);
    FakeChatServer silent;  // plain: it never says a word of TLS
    std::string endpoint = "127.0.0.1:";
    if (c.where == Where::kConnect)
      endpoint = "irc://" + endpoint + hanging.port();
    if (c.where == Where::kBackOff)
      endpoint = "irc://" + endpoint + refusing.port();
    if (c.where == Where::kHandshake) endpoint += silent.port();
    auto child = ChildProcess::Start(bot(BaseEnvironment(
        home,
        {"TWITCH_OAUTH_JSON=" + credentials, "CHORUSDECK_SERVER=" + endpoint,
         "SSL_CERT_FILE=" + std::string(std::getenv("SSL_CERT_FILE"))})));
    ASSERT_TRUE(child) << child.error().message;
    std::unique_ptr<testing::ServerSession> session;
    if (c.where == Where::kHandshake) {
      session = silent.Accept();
      ASSERT_TRUE(session);
      ASSERT_TRUE(session->WaitForBytes(1));  // the ClientHello: it waits
    } else {
      // The first retry is at once, the next after 1 s, 2 s ...: a failure
      // followed at once by a line other than the reason is the second,
      // and the third attempt has begun, to wait 2 s after it.
      const std::string needle =
          c.where == Where::kBackOff
              ? "Cannot connect to 127.0.0.1, retrying.\n" +
                    std::string(kColourEnd) + std::string(kYellow)
              : "Connecting to 127.0.0.1...";
      ASSERT_TRUE(child->WaitForOutput(needle)) << child->out();
    }
    ASSERT_TRUE(child->Signal(SIGTERM));
    // Either wait would last minutes (or 1 s, 2 s, 4 s ...) uncut.
    EXPECT_EQ(child->Wait(5s), 0) << child->out();
    const std::string out = masked(child->out());
    EXPECT_TRUE(out.ends_with(cyan("Stop requested (SIGTERM)."))) << out;
    EXPECT_EQ(Count(out, "Connected to"), 0);
  }
}

TEST_F(ExecutableTest, SaysHowManyCardRepliesAShutdownLeavesUnsent) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  struct Case {
    const char* name;
    int signo;  // 0: the owner's !tbdown
    int viewers;
    std::string_view first;  // the cyan line that starts the closing
  };
  const Case cases[] = {
      {"SIGTERM, two waiting", SIGTERM, 3, "Stop requested (SIGTERM)."},
      {"the owner, one waiting", 0, 2,
       "Shutdown command received. Shutting down now..."},
      {"SIGINT, none waiting", SIGINT, 1, "Stop requested (SIGINT)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatServer server;
    auto child = ChildProcess::Start(bot(BaseEnvironment(
        home, {"TWITCH_OAUTH_JSON=" + credentials,
               "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()})));
    ASSERT_TRUE(child) << child.error().message;
    auto session = server.Accept();
    ASSERT_TRUE(session);
    const std::string login = defaultLogin();
    ASSERT_TRUE(session->WaitForBytes(login.size()));
    // One write: the first reply goes out, the others wait 1.1 s each.
    std::string burst;
    for (int i = 0; i < c.viewers; ++i) {
      burst +=
          ChatLine("v" + std::to_string(i), "lanternhall", "!card") + "\r\n";
    }
    if (c.signo == 0) {
      burst += ChatLine("lanternhall", "lanternhall", "!tbdown") + "\r\n";
    }
    session->Send(burst);
    if (c.signo != 0) {
      ASSERT_TRUE(child->WaitForOutput(
          c.viewers > 1 ? "(" + std::to_string(c.viewers - 1) + " waiting)"
                        : std::string("Card asked for!")))
          << child->out();
      ASSERT_TRUE(session->WaitFor("\r\n", login.size()));  // the first reply
      ASSERT_TRUE(child->Signal(c.signo));
    }
    EXPECT_TRUE(session->WaitForClose());
    EXPECT_EQ(child->Wait(), 0);

    // The first reply went out; the line counts the others.
    const int sent = Count(session->Received(), "PRIVMSG");
    const int unsent = c.viewers - sent;
    EXPECT_EQ(sent, 1);
    const std::string out = masked(child->out());
    std::string line;
    if (unsent == 1) line = cyan("1 waiting card reply was not sent.");
    if (unsent > 1) {
      line =
          cyan(std::to_string(unsent) + " waiting card replies were not sent.");
    }
    const std::string first = cyan(c.first);
    const size_t at = out.rfind(first);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_TRUE(
        RE2::FullMatch(out.substr(at + first.size()),
                       RE2::QuoteMeta(line) + closingPattern("127.0.0.1")))
        << out;
    EXPECT_EQ(Count(out, "were not sent"), unsent > 1 ? 1 : 0);
    EXPECT_EQ(Count(out, "was not sent"), unsent == 1 ? 1 : 0);
  }
}

TEST_F(ExecutableTest, ASecondBotForTheSameChannelIsRefusedUntilTheFirstEnds) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  // Private: no warning before the line.
  std::filesystem::permissions(
      credentials,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* name;
    std::vector<std::string> firstEnv;  // how the first one was started
    std::string how;                    // what the refusal says of it
  };
  const Case cases[] = {
      {"started by hand", {}, ": process PID; stop it with kill PID"},
      // systemd sets INVOCATION_ID for the services it starts.
      {"the user service",
       {"INVOCATION_ID=0123456789abcdef0123456789abcdef"},
       ": the user service, process PID; stop it with systemctl --user stop "
       "chorusdeck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatServer server;
    const std::vector<std::string> env = {
        "TWITCH_OAUTH_JSON=" + credentials,
        "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()};
    std::vector<std::string> firstEnv = env;
    firstEnv.insert(firstEnv.end(), c.firstEnv.begin(), c.firstEnv.end());
    auto first = ChildProcess::Start(bot(BaseEnvironment(home, firstEnv)));
    ASSERT_TRUE(first) << first.error().message;
    auto session = server.Accept();
    ASSERT_TRUE(session) << first->out();
    const std::string login = defaultLogin();
    ASSERT_TRUE(session->WaitForBytes(login.size()));  // it holds the lock

    // A second one in the same channel, as the same account, on the same
    // server: one line, before any connection.
    const auto second = RunProcess(bot(BaseEnvironment(home, env)));
    EXPECT_EQ(second.status, 2);
    std::string how = c.how;
    const std::string pid = std::to_string(first->pid());
    for (size_t at; (at = how.find("PID")) != std::string::npos;) {
      how.replace(at, 3, pid);
    }
    EXPECT_EQ(second.out, preamble() +
                              "Another chorusdeck already runs as Chorusdeck "
                              "in #lanternhall on this machine" +
                              how + "\n");
    EXPECT_EQ(second.err, "");

    // Another channel, and the same one on another server (as the practice
    // chat's is), are other bots.
    FakeChatServer elsewhere;
    const std::vector<std::string> others[] = {
        {"TWITCH_OAUTH_JSON=" + credentials,
         "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port(),
         "CHORUSDECK_CHANNEL=otherchannel"},
        {"TWITCH_OAUTH_JSON=" + credentials,
         "CHORUSDECK_SERVER=irc://127.0.0.1:" + elsewhere.port()},
    };
    for (const auto& otherEnv : others) {
      auto other = ChildProcess::Start(bot(BaseEnvironment(home, otherEnv)));
      ASSERT_TRUE(other) << other.error().message;
      FakeChatServer& at = otherEnv.size() == 3 ? server : elsewhere;
      auto joined = at.Accept();
      ASSERT_TRUE(joined) << other->out();
      EXPECT_TRUE(joined->WaitFor("JOIN #")) << other->out();
    }

    // The first one went on serving cards meanwhile.
    session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
    EXPECT_TRUE(lineFrom(*session, login.size())
                    .starts_with("PRIVMSG #lanternhall :Your prompt is : "));

    // A crash leaves no lock behind: the next start goes ahead.
    ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    EXPECT_EQ(first->Wait(), 128 + SIGKILL);
    auto next = ChildProcess::Start(bot(BaseEnvironment(home, env)));
    ASSERT_TRUE(next) << next.error().message;
    auto again = server.Accept();
    ASSERT_TRUE(again) << next->out();
    EXPECT_TRUE(again->WaitForBytes(login.size())) << next->out();
    again->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    EXPECT_EQ(next->Wait(), 0);
    EXPECT_EQ(next->err(), "");
  }
}

}  // namespace
}  // namespace chorusdeck::executable_test
