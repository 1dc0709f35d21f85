// The chat handler's watch: the confirmation of its join, and how a
// lost, silent or stopped connection ends it.
#include <gtest/gtest.h>

#include "chat/handler_fixture.h"

namespace chorusdeck::handler_test {
namespace {

// The echo of the bot's JOIN, as the service sends it.
constexpr std::string_view kJoinEcho =
    ":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #lanternhall";

// Keeps `session` busy with keep-alives, each one answered, until `until`:
// the bot's loop has run past that time.
void keepAliveUntil(ServerSession& session,
                    std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    const size_t from = session.Received().size();
    session.SendLine("PING :tmi.twitch.tv");
    ASSERT_TRUE(session.WaitFor("PONG", from));
  }
}

// A bot that has sent its JOIN to `server`, watched in a thread of its own.
struct JoiningBot {
  JoiningBot(FakeChatServer& server, tuneBot joining)
      : bot(std::move(joining)) {
    Connect(this->bot);
    JoinChannel(this->bot);
    session = server.Accept();
    if (!session || !session->WaitFor("JOIN #lanternhall\r\n")) {
      ADD_FAILURE() << "no JOIN";
      return;
    }
    watching = std::jthread([this] { watched = HandleChat(this->bot); });
  }
  // The owner's !tbdown, and the watch's end.
  void ShutDown() {
    session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    EXPECT_TRUE(session->WaitForClose());
    watching.join();
    EXPECT_TRUE(watched);
  }

  tuneBot bot;
  std::unique_ptr<ServerSession> session;
  Status watched;
  std::jthread watching;
};

TEST_F(HandleChatTest, SaysJoinedOnceTheServiceConfirmsTheJoin) {
  const std::string names[] = {
      std::string(kJoinEcho),
      ":chorusdeck.tmi.twitch.tv 353 chorusdeck = #lanternhall :chorusdeck",
      ":chorusdeck.tmi.twitch.tv 366 chorusdeck #lanternhall :End of /NAMES "
      "list",
  };
  // Each of the three confirms on its own; the ones after it change nothing.
  for (size_t first = 0; first < std::size(names); ++first) {
    SCOPED_TRACE(names[first]);
    ConsoleCapture captured;
    JoiningBot joining(server, BotFor(server));
    ASSERT_TRUE(joining.session);
    ServerSession& joined = *joining.session;
    // Another's join, and the bot's own in another channel, confirm nothing.
    joined.SendLine(":viewer!viewer@viewer.tmi.twitch.tv JOIN #lanternhall");
    joined.SendLine(
        ":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #elsewhere");
    joined.SendLine("PING :tmi.twitch.tv");
    ASSERT_TRUE(joined.WaitFor("PONG"));
    EXPECT_EQ(Count(captured.Text(), "Joined"), 0);
    for (size_t i = first; i < first + std::size(names); ++i) {
      joined.SendLine(names[i % std::size(names)]);
    }
    joining.ShutDown();
    const std::string text = captured.Text();
    EXPECT_EQ(Count(text, "Joined"), 1) << text;
    const std::string joinedLine =
        "] Joined #lanternhall as @Chorusdeck!\n" + std::string(kColourEnd);
    const size_t at = text.find(joinedLine);
    ASSERT_NE(at, std::string::npos) << text;
    // A yellow, stamped line, right after the one that confirmed the join.
    const size_t start = text.rfind(std::string(kYellow) + "[", at);
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(text.find('\n', start),
              at + joinedLine.size() - 1 - kColourEnd.size());
    EXPECT_TRUE(std::string_view(text).substr(0, start).ends_with(
        "] " + names[first] + "\n" + std::string(kColourEnd)))
        << text;
    EXPECT_TRUE(joining.bot.session.joinConfirmed);
    EXPECT_FALSE(joining.bot.session.joinUnconfirmedSince);
  }
}

TEST_F(HandleChatTest, WarnsOnceOfAChannelTheServiceDoesNotConfirm) {
  const std::string file = "/home/singer/.twitch/oauth.json";
  struct Case {
    NameSource source;
    bool colours;
    std::string origin;
  };
  const Case cases[] = {
      {NameSource::kEnvironment, true,
       "The name came from CHORUSDECK_CHANNEL."},
      {NameSource::kChannelMember, false,
       "The name came from the \"channel\" member of " + file +
           "; set CHORUSDECK_CHANNEL for another."},
      {NameSource::kLogin, true,
       "The name came from the \"login\" member of " + file +
           " (the logged-in account's own channel); set CHORUSDECK_CHANNEL "
           "for another."},
      {NameSource::kBuiltIn, false,
       "The name is the built-in default; set CHORUSDECK_CHANNEL to the "
       "channel to join."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    const bool before = SetConsoleColours(c.colours);
    ConsoleCapture captured;
    tuneBot quiet = BotFor(server);
    quiet.PrivatePath = file;
    quiet.options.ChannelSource = c.source;
    quiet.options.JoinConfirmLimit = 100ms;
    const auto joined = std::chrono::steady_clock::now();
    JoiningBot joining(server, std::move(quiet));
    ASSERT_TRUE(joining.session);
    // Nothing else comes: the warning is the loop's own deadline.
    ASSERT_TRUE(WaitForConsole(captured, "has not confirmed"));
    EXPECT_GE(std::chrono::steady_clock::now() - joined, 100ms);
    // Several more limits later, still the one warning.
    keepAliveUntil(*joining.session, std::chrono::steady_clock::now() + 500ms);
    joining.ShutDown();
    SetConsoleColours(before);

    const std::string text = captured.Text();
    const std::string words =
        "] Warning the chat service has not confirmed the join of "
        "#lanternhall: the channel may not exist. " +
        c.origin + "\n" + std::string(c.colours ? kColourEnd : "");
    EXPECT_EQ(Count(text, "has not confirmed"), 1) << text;
    const size_t at = text.find(words);
    ASSERT_NE(at, std::string::npos) << text;
    // Stamped, in the warnings' style when there are colours.
    const std::string start =
        c.colours ? std::string(kColourEnd) + std::string(kWarningStyle) + "["
                  : "\n[";
    const size_t lineStart = text.rfind(start, at);
    ASSERT_NE(lineStart, std::string::npos) << text;
    EXPECT_EQ(text.find('\n', lineStart + 1),
              at + words.size() - 1 - (c.colours ? kColourEnd.size() : 0));
    EXPECT_EQ(Count(text, "Joined"), 0);
    if (!c.colours) {
      EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
  }
}

TEST_F(HandleChatTest, NoChannelWarningAfterAConfirmationOrARefusedLogin) {
  const std::string_view answers[] = {
      kJoinEcho, ":tmi.twitch.tv NOTICE * :Login authentication failed"};
  for (const std::string_view answer : answers) {
    SCOPED_TRACE(answer);
    ConsoleCapture captured;
    tuneBot answered = BotFor(server);
    answered.options.JoinConfirmLimit = 300ms;
    const auto joined = std::chrono::steady_clock::now();
    JoiningBot joining(server, std::move(answered));
    ASSERT_TRUE(joining.session);
    joining.session->SendLine(answer);
    keepAliveUntil(*joining.session, joined + 900ms);
    joining.ShutDown();
    const std::string text = captured.Text();
    EXPECT_EQ(Count(text, "has not confirmed"), 0) << text;
    EXPECT_EQ(Count(text, "Joined #lanternhall"), answer == kJoinEcho ? 1 : 0);
  }
}

TEST_F(HandleChatTest, AServerThatHangsUpEndsTheWatchWithTheReadError) {
  Watch();
  session->Send("PING :tmi.twitch.tv\r\n:half a li");
  ASSERT_TRUE(session->WaitFor("PONG"));
  session->Close();
  watcher.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().message,
      "bb.Bot.HandleChat: Failed to read line from channel. Disconnected.");
  EXPECT_TRUE(WaitForConsole(console,
                             "Closed connection from 127.0.0.1! | Live for: "));
  EXPECT_FALSE(bot.conn.open());
}

TEST_F(HandleChatTest, AResetConnectionEndsTheWatchWithTheReadError) {
  Watch();
  session->Reset();
  watcher.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(Count(console.Text(), "Closed connection"), 1);
}

TEST_F(HandleChatTest, ASilentConnectionCountsAsLost) {
  bot.options.IdleLimit = 300ms;
  Watch();
  session->SendLine("PING :tmi.twitch.tv");  // traffic restarts the clock
  ASSERT_TRUE(session->WaitFor("PONG"));
  watcher.join();
  ASSERT_FALSE(result);
  const std::string text = console.Text();
  EXPECT_NE(text.find("Nothing heard from 127.0.0.1 for 0s."),
            std::string::npos);
  EXPECT_EQ(Count(text, "Closed connection"), 1);
}

// The owner's !tbdown and a stop request end the watch one way: the replies
// left waiting told of in one line (none: no line), then the closing.
TEST(HandleChat, AStopRequestEndsTheWatchAsTheOwnersShutdownDoes) {
  struct Case {
    const char* name;
    bool owner;  // the owner's !tbdown; else a stop request
    size_t waiting;
    std::string_view first;   // the cyan line
    std::string_view unsent;  // the line about the waiting replies, if any
    bool notice = false;      // "Cards paused." waits too
  };
  const Case cases[] = {
      {"a stop, nothing waiting", false, 0, "Stop requested (SIGHUP).", ""},
      {"a stop, one waiting", false, 1, "Stop requested (SIGHUP).",
       "1 waiting card reply was not sent."},
      {"a stop, three waiting", false, 3, "Stop requested (SIGHUP).",
       "3 waiting card replies were not sent."},
      {"the owner, two waiting", true, 2,
       "Shutdown command received. Shutting down now...",
       "2 waiting card replies were not sent."},
      // A waiting "Cards paused." is no card reply: not counted.
      {"a stop, one waiting and the pause's notice", false, 1,
       "Stop requested (SIGHUP).", "1 waiting card reply was not sent.", true},
      {"a stop, the pause's notice alone", false, 0, "Stop requested (SIGHUP).",
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console;
    FakeChatServer server;
    tuneBot bot = BotFor(server);
    FakeStop stop;
    bot.stopFd = stop.fd();
    // Twenty replies just sent: none may go out for half a minute.
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kRepliesPerWindow; ++i)
      RecordReply(bot.replies, now);
    for (size_t i = 0; i < c.waiting; ++i) {
      PendingReply reply;
      reply.login = "v" + std::to_string(i);
      reply.prompt = "Your prompt is : Rock";
      bot.replies.waiting.push_back(std::move(reply));
    }
    if (c.notice) {
      PendingReply notice;
      notice.text = std::string(kPauseNotice);
      notice.card = false;
      bot.replies.waiting.push_back(std::move(notice));
    }
    Connect(bot);
    auto session = server.Accept();
    ASSERT_TRUE(session);
    Status result = Fail("not returned");
    std::jthread watcher([&] { result = HandleChat(bot); });
    ASSERT_TRUE(WaitForConsole(console, "Watching #lanternhall..."));
    if (c.owner) {
      session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    } else {
      stop.Request(SIGHUP);
    }
    ASSERT_TRUE(session->WaitForClose());
    watcher.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(session->Received(), "");  // no waiting reply went out
    EXPECT_TRUE(bot.replies.waiting.empty());
    EXPECT_EQ(bot.stopSignal, c.owner ? 0 : SIGHUP);

    // The console's last lines, without colours and stamps.
    std::vector<std::string> lines;
    std::istringstream in(WithoutColour(console.Text()));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line.substr(line.find("] ") + 2));
    }
    std::vector<std::string> expected{std::string(c.first)};
    if (!c.unsent.empty()) expected.emplace_back(c.unsent);
    ASSERT_GT(lines.size(), expected.size());
    EXPECT_TRUE(lines.back().starts_with(
        "Closed connection from 127.0.0.1! | Live for: "))
        << lines.back();
    lines.pop_back();
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - expected.size(), lines.end()),
        expected);
    if (!c.owner) {
      EXPECT_EQ(lines[lines.size() - expected.size() - 1],
                "Watching #lanternhall...");
    }
  }
}

}  // namespace
}  // namespace chorusdeck::handler_test
