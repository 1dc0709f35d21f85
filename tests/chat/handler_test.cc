#include "chat/handler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "chat/connection.h"
#include "chat/reply_guard.h"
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
using testing::ServerSession;
using testing::WaitForConsole;
using testing::WithoutColour;

constexpr std::string_view kReplyStart =
    "PRIVMSG #lanternhall :Your prompt is : ";

std::vector<std::string> dataLines(const char* file) {
  std::ifstream in(std::string(CHORUSDECK_TEST_DATA) + "/" + file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(IsKeepAlive, OnlyTheExactLine) {
  const std::pair<std::string_view, bool> cases[] = {
      {"PING :tmi.twitch.tv", true},
      {"PING :tmi.twitch.tv ", false},  // trailing white space
      {"PING :tmi.twitch.tv\r", false},
      {" PING :tmi.twitch.tv", false},
      {"PING :irc.example.org", false},  // another server
      {"PING tmi.twitch.tv", false},
      {":tmi.twitch.tv PONG tmi.twitch.tv :go-twitch-irc", false},
  };
  for (const auto& [line, keepAlive] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(IsKeepAlive(line), keepAlive);
  }
}

TEST(IsReconnectRequest, OnlyTheExactLine) {
  const std::pair<std::string_view, bool> cases[] = {
      {":tmi.twitch.tv RECONNECT", true},
      {":tmi.twitch.tv RECONNECT ", false},
      {":tmi.twitch.tv reconnect", false},
      {":irc.example.org RECONNECT", false},  // another server
      {":a!a@a.tmi.twitch.tv PRIVMSG #c :RECONNECT", false},
  };
  for (const auto& [line, reconnect] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(IsReconnectRequest(line), reconnect);
  }
}

TEST(ParseChatLine, FindsNickAndTextOfChatMessagesOnly) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> nickAndText;
  };
  const Case cases[] = {
      {":ronni!ronni@ronni.tmi.twitch.tv PRIVMSG #dallas :Hello, chat!",
       {{"ronni", "Hello, chat!"}}},
      {":a!a@a.tmi.twitch.tv PRIVMSG #c :!card please",
       {{"a", "!card please"}}},
      {":a!a@a.tmi.twitch.tv PRIVMSG #c", {{"a", ""}}},          // no text part
      {":a!a@a.tmi.twitch.tv PRIVMSG #other :x", {{"a", "x"}}},  // any channel
      {":randers!randers@randers.tmi.twitch.tv PRIVMSG #pajlada :👉 <3 👉 <3",
       {{"randers", "👉 <3 👉 <3"}}},
      {":a!a@a.tmi.twitch.tv PRIVMSG #c :bad \xff utf-8",
       {{"a", "bad \xff utf-8"}}},
      {":a!a@a.tmi.twitch.tv PRIVMSG #c :\x01"
       "ACTION waves\x01",
       {{"a",
         "\x01"
         "ACTION waves\x01"}}},
      {":a!a@a.tmi.twitch.tvX PRIVMSG #c :x", std::nullopt},  // '.' is literal
      {":a!a@a.tmiXtwitchXtv PRIVMSG #c :x", std::nullopt},
      {":a!a@a.evil.example PRIVMSG #c :x", std::nullopt},
      {":bar!bar@bar.tmi.twitch.tv JOIN #twitchdev", std::nullopt},
      {":tmi.twitch.tv NOTICE * :Login authentication failed", std::nullopt},
      {"@badges=;color= :a!a@a.tmi.twitch.tv PRIVMSG #c :!card", std::nullopt},
      {"PING :tmi.twitch.tv", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto parsed = ParseChatLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.nickAndText.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->userName, c.nickAndText->first);
      EXPECT_EQ(parsed->msgType, "PRIVMSG");
      EXPECT_EQ(parsed->msg, c.nickAndText->second);
    }
  }
}

TEST(ParseCommand, WhatCountsAsTheCardCommand) {
  const std::pair<std::string_view, bool> cases[] = {
      {"!card", true},   {"!card please", true}, {"!card!", true},
      {"!card 5", true}, {"!Card", false},       {"!cards", false},
      {" !card", false}, {"card", false},        {"!", false},
      {"", false},       {"!tbdown", false},     {"hi !card", false},
  };
  for (const auto& [msg, isCard] : cases) {
    SCOPED_TRACE(msg);
    const auto cmd = ParseCommand(msg);
    EXPECT_EQ(cmd && *cmd == "card", isCard);
  }
  EXPECT_EQ(ParseCommand("!tbdown now"), "tbdown");
  EXPECT_EQ(ParseCommand("!ecount Ogey"), "ecount");
}

// A bot watching the chat of the fake server in a thread of its own.
class HandleChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AssembleDeck({});
    SeedGenerator(1);
    bot = BotFor(server);
    bot.PrivatePath = "/home/singer/.twitch/oauth.json";
  }
  void Watch() {
    Connect(bot);
    session = server.Accept();
    ASSERT_TRUE(session);
    watcher = std::jthread([this] { result = HandleChat(bot); });
    ASSERT_TRUE(WaitForConsole(console, "Watching #lanternhall..."));
  }
  // Ends the watch as the owner does and waits for the handler to return.
  void ShutDown() {
    session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    ASSERT_TRUE(session->WaitForClose());
    watcher.join();
    EXPECT_TRUE(result);
  }
  void TearDown() override {
    if (watcher.joinable()) {
      session->Close();
      watcher.join();
    }
  }

  ConsoleCapture console;
  FakeChatServer server;
  tuneBot bot;
  std::unique_ptr<ServerSession> session;
  std::jthread watcher;
  Status result;
};

TEST_F(HandleChatTest, AnswersACardWithOnePromptFromTheDeck) {
  Watch();
  session->SendLine(ChatLine("viewer1", "lanternhall", "!card"));
  ASSERT_TRUE(session->WaitFor("\r\n"));
  const std::string reply = session->Received();
  ASSERT_TRUE(reply.starts_with(kReplyStart)) << reply;
  ASSERT_TRUE(reply.ends_with("\r\n"));
  const std::string prompt =
      reply.substr(kReplyStart.size(), reply.size() - kReplyStart.size() - 2);
  EXPECT_NE(
      std::find(selectablePrompts.begin(), selectablePrompts.end(), prompt),
      selectablePrompts.end());
  ShutDown();
  EXPECT_EQ(Count(session->Received(), "PRIVMSG"), 1);
  const std::string text = console.Text();
  EXPECT_NE(text.find("\x1b[0;32m["), std::string::npos);
  EXPECT_NE(text.find("] viewer1: !card\n\x1b[0m"), std::string::npos);
  EXPECT_NE(text.find("\x1b[0;36m["), std::string::npos);
  EXPECT_NE(text.find("] Card asked for!\n\x1b[0m"), std::string::npos);
}

TEST_F(HandleChatTest, CarriesOutOnlyTheCommandsItKnows) {
  Watch();
  struct Case {
    std::string nick;
    std::string text;
    int replies;  // card replies this message earns
  };
  const Case cases[] = {
      {"viewer", "!card please", 1}, {"viewer", "!card!", 1},
      {"viewer", "!Card", 0},        {"viewer", "!cards", 0},
      {"viewer", " !card", 0},       {"viewer", "card", 0},
      {"viewer", "!tbdown", 0},       // only the owner may shut down
      {"LanternHall", "!tbdown", 0},  // names compare byte for byte
      {"lanternhall", "!card", 1},    // the owner gets a card, no shutdown
  };
  // Slower than the reply guard, so every earned reply goes out at once.
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = session->Received().size();
    session->SendLine(ChatLine(c.nick, "lanternhall", c.text));
    session->SendLine(ChatLine("marker", "lanternhall", "done " + c.text));
    ASSERT_TRUE(WaitForConsole(console, "marker: done " + c.text));
    expected += c.replies;
    if (c.replies) {
      ASSERT_TRUE(session->WaitForBytes(before + 1));
      ASSERT_TRUE(session->WaitFor("\r\n", before));
      // Wait out the pacing so the next earned reply is not held back.
      std::this_thread::sleep_for(kReplyGap);
    }
    EXPECT_EQ(Count(session->Received(), "PRIVMSG"), expected);
  }
  EXPECT_TRUE(watcher.joinable());
  ShutDown();
  EXPECT_EQ(Count(console.Text(), "Shutdown command received"), 1);
  EXPECT_EQ(Count(console.Text(), "Card asked for!"), expected);
}

TEST_F(HandleChatTest, AnswersOnlyTheExactKeepAlive) {
  Watch();
  session->SendLine("PING :tmi.twitch.tv ");
  session->SendLine("PING :irc.example.org");
  session->SendLine("PING :tmi.twitch.tv");
  ASSERT_TRUE(session->WaitFor("PONG :tmi.twitch.tv\r\n"));
  ShutDown();
  EXPECT_EQ(session->Received(), "PONG :tmi.twitch.tv\r\n");
  // Every line is echoed, keep-alives included.
  EXPECT_EQ(Count(console.Text(), "] PING :"), 3);
}

TEST_F(HandleChatTest, ReplaysRealServiceLinesWithoutReplying) {
  Watch();
  std::string all;
  int chat = 0;
  for (const std::string& line : dataLines("twitch-lines.txt")) {
    if (IsReconnectRequest(line)) continue;  // it ends the watch
    all += line + "\r\n";
    if (ParseChatLine(line)) ++chat;
  }
  session->Send(all);
  ASSERT_TRUE(WaitForConsole(console, "] PING :tmi.twitch.tv\n"));
  ShutDown();
  // The one keep-alive is answered; no line of the sample asks for a card.
  EXPECT_EQ(session->Received(), "PONG :tmi.twitch.tv\r\n");
  EXPECT_EQ(Count(console.Text(), "\x1b[0;32m"), chat + 1);  // + the shutdown
  EXPECT_GT(chat, 20);
}

TEST_F(HandleChatTest, ShowsServerTextWithControlBytesMadeVisible) {
  Watch();
  session->SendLine(ChatLine("viewer", "lanternhall",
                             "\x1b]0;owned\x07\x1b[2J \xc2\x9b"
                             "31m red 100% %s"));
  ASSERT_TRUE(WaitForConsole(console, "100% %s", 2));
  ShutDown();
  const std::string text = console.Text();
  EXPECT_EQ(text.find("\x1b]"), std::string::npos);
  EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(text.find("\x07"), std::string::npos);
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(
      text.find("viewer: \\x1b]0;owned\\x07\\x1b[2J \\u009b31m red 100% %s\n"),
      std::string::npos);
}

TEST_F(HandleChatTest, ShortensAnOverlongLineAndGoesOn) {
  Watch();
  const std::string huge =
      ChatLine("viewer", "lanternhall", "!card " + std::string(100000, 'y'));
  session->SendLine(huge);
  session->SendLine("PING :tmi.twitch.tv");
  ASSERT_TRUE(session->WaitFor("PONG"));
  session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  ASSERT_TRUE(session->WaitFor(kReplyStart));
  ShutDown();
  const std::string text = console.Text();
  EXPECT_NE(text.find("... (line of " + std::to_string(huge.size()) +
                      " bytes, shortened)\n"),
            std::string::npos);
  // Not a chat message: one card reply only, for the short line.
  EXPECT_EQ(Count(session->Received(), "PRIVMSG"), 1);
  EXPECT_LT(text.size(), 4096u);
}

TEST_F(HandleChatTest, ExplainsARejectedLoginWithoutTheToken) {
  Watch();
  session->SendLine(":tmi.twitch.tv NOTICE * :Login authentication failed");
  session->SendLine(":tmi.twitch.tv NOTICE * :Improperly formatted auth");
  session->SendLine(":tmi.twitch.tv NOTICE * :Invalid NICK");
  ASSERT_TRUE(WaitForConsole(console, "Invalid NICK"));
  ShutDown();
  const std::string text = console.Text();
  const std::string hint =
      "The chat service refused the login. In the credentials file "
      "/home/singer/.twitch/oauth.json the \"password\" member must be the "
      "text \"oauth:\" followed by a user access token with the chat:read "
      "and chat:edit scopes.\n";
  EXPECT_EQ(Count(text, hint), 2);
  EXPECT_EQ(text.find("testtoken"), std::string::npos);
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
  bot.IdleLimit = 300ms;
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
      bot.replies.waiting.push_back(
          {"v" + std::to_string(i), "Your prompt is : Rock"});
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
      lines.push_back(line.substr(line.find(" PST] ") + 6));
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

TEST_F(HandleChatTest, PacesCardRepliesToTheServiceLimits) {
  Watch();
  std::string burst;
  for (int i = 0; i < 3; ++i)
    burst += ChatLine("v" + std::to_string(i), "lanternhall", "!card") + "\r\n";
  session->Send(burst);
  ASSERT_TRUE(session->WaitFor(kReplyStart));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForConsole(console, "Card reply held back", 2));
  EXPECT_EQ(Count(session->Received(), "PRIVMSG"), 1);
  ASSERT_TRUE(session->WaitForBytes(session->Received().size() + 1, 5s));
  const auto second = std::chrono::steady_clock::now();
  EXPECT_GE(second - first, 1s);
  ASSERT_TRUE(session->WaitFor("\r\nPRIVMSG"));
  ShutDown();
}

TEST_F(HandleChatTest, DropsCardRepliesBeyondTheQueue) {
  Watch();
  std::string burst;
  const int cards = 1 + static_cast<int>(kMaxWaitingReplies) + 2;
  for (int i = 0; i < cards; ++i)
    burst += ChatLine("v" + std::to_string(i), "lanternhall", "!card") + "\r\n";
  session->Send(burst);
  ASSERT_TRUE(WaitForConsole(console, "Card reply dropped", 2));
  ShutDown();
  const std::string text = console.Text();
  EXPECT_EQ(Count(text, "Card reply held back"),
            static_cast<int>(kMaxWaitingReplies));
  // + the shutdown and the replies it leaves unsent, told of in one line.
  EXPECT_EQ(Count(text, "\x1b[0;36m["),
            cards + static_cast<int>(kMaxWaitingReplies) + 2 + 2);
  EXPECT_EQ(Count(text, "replies already wait for the chat's send limit."), 2);
  EXPECT_EQ(Count(text, "] 5 waiting card replies were not sent.\n"), 1);
  EXPECT_EQ(Count(session->Received(), "PRIVMSG"), 1);
}

// The replies the bot sent, one line each, without "\r\n".
std::vector<std::string> sentLines(const std::string& received) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < received.size();) {
    const size_t end = received.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(received.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST_F(HandleChatTest, KeepsOneWaitingReplyPerViewer) {
  std::vector<std::string> answered;  // written by the handler's thread alone
  bot.cardListeners.push_back(
      [&answered](const Card& c) { answered.push_back(c.prompt); });
  Watch();
  std::string burst;
  for (int i = 0; i < 10; ++i)
    burst += ChatLine("spammer", "lanternhall", "!card") + "\r\n";
  burst += ChatLine("singer", "lanternhall", "!card") + "\r\n";
  session->Send(burst);
  // The first goes out, the second waits, the other eight are dropped; the
  // other viewer's card waits behind the one of the spammer's and goes out
  // at the slot after it.
  size_t from = 0;
  for (int reply = 0; reply < 3; ++reply) {
    ASSERT_TRUE(session->WaitFor("\r\n", from)) << reply;
    from = session->Received().find("\r\n", from) + 2;
  }
  ShutDown();
  const std::string text = WithoutColour(console.Text());
  EXPECT_EQ(Count(text,
                  "] Card reply dropped: spammer already has one "
                  "waiting.\n"),
            8);
  EXPECT_EQ(Count(text, "Card reply held back"), 2);
  EXPECT_EQ(Count(text, "replies already wait"), 0);
  const auto lines = sentLines(session->Received());
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(answered.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i], std::string(kReplyStart) + answered[i]);
  }
}

TEST_F(HandleChatTest, AnUnsendablePromptIsNoAnsweredCard) {
  int heard = 0;  // written by the handler's thread alone
  bot.cardListeners.push_back([&heard](const Card&) { ++heard; });
  selectablePrompts = {std::string(496, 'x')};  // a reply of 513 bytes
  Watch();
  session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  session->SendLine("PING :tmi.twitch.tv");
  ASSERT_TRUE(session->WaitFor("PONG"));
  ShutDown();
  EXPECT_EQ(session->Received(), "PONG :tmi.twitch.tv\r\n");
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(bot.cardsAnswered, 0u);
  // Nothing took a place in the queue or a slot of the send limits.
  EXPECT_TRUE(bot.replies.waiting.empty());
  EXPECT_TRUE(bot.replies.sent.empty());
  EXPECT_EQ(Count(console.Text(), "Card reply"), 0);
}

TEST_F(HandleChatTest, TellsTheListenersOfEachAnsweredCardOnly) {
  std::vector<Card> heard;  // written by the handler's thread alone
  bot.cardListeners.push_back([&heard](const Card& c) { heard.push_back(c); });
  Watch();
  std::string burst = ChatLine("first", "lanternhall", "!card") + "\r\n";
  const int queued = static_cast<int>(kMaxWaitingReplies);
  for (int i = 0; i < queued + 1; ++i)  // the last of them is dropped
    burst += ChatLine("v" + std::to_string(i), "lanternhall", "!card") + "\r\n";
  session->Send(burst);
  ASSERT_TRUE(WaitForConsole(console, "Card reply dropped"));
  ShutDown();  // joins the handler's thread
  ASSERT_EQ(heard.size(), 1u + queued);
  const std::string sent = session->Received();
  for (size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard[i].n, i + 1);
    EXPECT_EQ(heard[i].nick, i == 0 ? "first" : "v" + std::to_string(i - 1));
    EXPECT_EQ(heard[i].channel, "lanternhall");
    EXPECT_NE(std::find(selectablePrompts.begin(), selectablePrompts.end(),
                        heard[i].prompt),
              selectablePrompts.end());
  }
  // The first went out at once, with the prompt the listeners were told of.
  EXPECT_NE(sent.find(std::string(kReplyStart) + heard[0].prompt + "\r\n"),
            std::string::npos);
  EXPECT_EQ(bot.cardsAnswered, heard.size());
}

TEST(UtcTime, IsRfc3339InUtcToTheSecond) {
  using namespace std::chrono;
  const sys_seconds t = sys_days{2026y / December / 20} + 12h + 31min + 4s;
  EXPECT_EQ(UtcTime(t), "2026-12-20T12:31:04Z");
  EXPECT_EQ(UtcTime(t + 999ms), "2026-12-20T12:31:04Z");
  EXPECT_EQ(UtcTime(system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

TEST(ReplyGuard, AllowsOneASecondAndTwentyInThirty) {
  ReplyGuard guard;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(NextReplyTime(guard, t0), t0);
  RecordReply(guard, t0);
  EXPECT_EQ(NextReplyTime(guard, t0), t0 + kReplyGap);
  auto t = t0;
  for (size_t i = 1; i < kRepliesPerWindow; ++i) {
    t = NextReplyTime(guard, t);
    RecordReply(guard, t);
  }
  // Twenty sent: the twenty-first waits for the first to leave the window.
  EXPECT_EQ(NextReplyTime(guard, t), t0 + kReplyWindow);
  EXPECT_EQ(guard.sent.size(), kRepliesPerWindow);
  EXPECT_GE(kReplyGap, 1s);
  EXPECT_GE(kReplyWindow, 30s);
  EXPECT_LE(kRepliesPerWindow, 20u);
}

}  // namespace
}  // namespace chorusdeck
