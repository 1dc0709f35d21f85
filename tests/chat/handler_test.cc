#include "chat/handler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "chat/connection.h"
#include "chat/reply_desk.h"
#include "console/console.h"
#include "deck/deck.h"
#include "fixtures/fake_chat_server.h"
#include "history/history.h"
#include "overlay/card_feed.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/line_patterns.h"
#include "support/scratch_dir.h"
#include "times/times.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::BotFor;
using testing::ChatLine;
using testing::ConsoleCapture;
using testing::Count;
using testing::DataLines;
using testing::FakeChatServer;
using testing::FakeStop;
using testing::FileLines;
using testing::ServerSession;
using testing::WaitForConsole;
using testing::WithoutColour;

constexpr std::string_view kReplyStart =
    "PRIVMSG #lanternhall :Your prompt is : ";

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
      // The channel, without '#': what follows " #" up to a space.
      const size_t hash = c.line.find(" #") + 2;
      EXPECT_EQ(parsed->channel,
                c.line.substr(hash, c.line.find(' ', hash) - hash));
    }
  }
}

// ParseChatLine stands for MsgRegex: the same lines, the same groups, as
// views of the line.
TEST(ParseChatLine, AgreesWithMsgRegex) {
  ASSERT_TRUE(testing::MsgPattern().ok()) << testing::MsgPattern().error();
  std::vector<std::string> lines = DataLines("twitch-lines.txt");
  const std::vector<std::string> tagged = DataLines("twitch-lines.tagged.txt");
  lines.insert(lines.end(), tagged.begin(), tagged.end());
  const std::string_view edges[] = {
      ":a!a@a.tmi.twitch.tv PRIVMSG #c :",   // an empty text
      ":a!a@a.tmi.twitch.tv PRIVMSG #c ",    // a space, no ':'
      ":a!a@a.tmi.twitch.tv PRIVMSG #c x",   // no " :"
      ":a!a@a.tmi.twitch.tv PRIVMSG #c: x",  // ':' in place of the space
      ":a!a@a.tmi.twitch.tv PRIVMSG # :x",   // no channel
      ":a!a@a.tmi.twitch.tv PRIVMSG #c-d :x",
      ":a!a@a.tmi.twitch.tv PRIVMSG #c :x\ny",  // '.' stops at a line feed
      ":a!a@a.tmi.twitch.tv PRIVMSG #c :x\n",   // and so does '$'
      ":a!a@a.tmi.twitch.tv PRIVMSG #c\n",
      ":a!a@a.tmi.twitch.tv PRIVMSG #c :x\r",
      ":!a@a.tmi.twitch.tv PRIVMSG #c :x",  // an empty nick
      ":a!@a.tmi.twitch.tv PRIVMSG #c :x",
      ":a!a@.tmi.twitch.tv PRIVMSG #c :x",
      ":a-b!a@a.tmi.twitch.tv PRIVMSG #c :x",
      ":a!a!a@a.tmi.twitch.tv PRIVMSG #c :x",
      ":a!a@a.b.tmi.twitch.tv PRIVMSG #c :x",
      ":\xe9!a@a.tmi.twitch.tv PRIVMSG #c :x",  // \w is ASCII's alone
      ":a!a@a.tmi.twitch.tv  PRIVMSG #c :x",
      ":a!a@a.tmi.twitch.tv PRIVMSG #c :x :y",
      ":a!a@a.tmi.twitch.tv PRIVMSG",
      ":a!a@a.tmi.twitch.tv",
      ":a",
      ":",
      "",
      std::string_view(":a!a@a.tmi.twitch.tv PRIVMSG #c :x\0y", 37),
  };
  lines.insert(lines.end(), std::begin(edges), std::end(edges));
  for (const std::string& line : lines) {
    SCOPED_TRACE(VisibleText(line));
    re2::StringPiece nick, type, text;
    const bool matches =
        RE2::FullMatch(line, testing::MsgPattern(), &nick, &type, &text);
    const auto parsed = ParseChatLine(line);
    ASSERT_EQ(parsed.has_value(), matches);
    if (!parsed) continue;
    EXPECT_EQ(parsed->userName.data(), nick.data());
    EXPECT_EQ(parsed->userName.size(), nick.size());
    EXPECT_EQ(parsed->msgType.data(), type.data());
    EXPECT_EQ(parsed->msgType.size(), type.size());
    EXPECT_EQ(parsed->msg.size(), text.size());
    if (!text.empty()) {
      EXPECT_EQ(parsed->msg.data(), text.data());
    }
  }
}

TEST(ParseCommand, FindsTheWordAfterTheBangAndAnyLeadingSpaces) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"!card", "card"},
      {"!card please", "card"},
      {"!card!", "card"},
      {"!card 5", "card"},
      {"!Card", "Card"},  // the case is the caller's to fold
      {"!CARD", "CARD"},
      {" !card", "card"},
      {"   !card", "card"},
      {"  !TbDown now", "TbDown"},
      {"!ecount Ogey", "ecount"},
      {"!cards", "cards"},    // a look-alike is a word of its own
      {"!card_x", "card_x"},  // '_' is a word byte
      {"card", std::nullopt},
      {"  card", std::nullopt},
      {"!", std::nullopt},
      {"! card", std::nullopt},
      {"!!card", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t!card", std::nullopt},  // spaces alone lead in
      {"\xc2\xa0!card", std::nullopt},
      {"hi !card", std::nullopt},
  };
  for (const auto& [msg, word] : cases) {
    SCOPED_TRACE(VisibleText(msg));
    const auto cmd = ParseCommand(msg);
    ASSERT_EQ(cmd.has_value(), word.has_value());
    if (cmd) {
      EXPECT_EQ(*cmd, *word);
      EXPECT_EQ(cmd->data(), msg.data() + msg.find('!') + 1);  // a view
    }
  }
}

// ParseCommand stands for CmdRegex: the same messages, the same word, as a
// view of the text.
TEST(ParseCommand, AgreesWithCmdRegex) {
  ASSERT_TRUE(testing::CmdPattern().ok()) << testing::CmdPattern().error();
  std::vector<std::string> texts = {"!card",
                                    "!card please",
                                    "  !Card",
                                    "!",
                                    "!!card",
                                    "! card",
                                    " !",
                                    "!_",
                                    "!\xe9t\xe9",  // \w is ASCII's alone
                                    "!card\tnow",
                                    "\t!card",
                                    "!a b c",
                                    "!card\n",
                                    "card",
                                    "",
                                    "   ",
                                    "!" + std::string(600, 'x'),
                                    std::string("!car\0d", 6)};
  for (const std::string& line : DataLines("twitch-lines.txt")) {
    if (const auto chat = ParseChatLine(line)) texts.emplace_back(chat->msg);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(VisibleText(text));
    re2::StringPiece word;
    const bool matches = RE2::PartialMatch(text, testing::CmdPattern(), &word);
    const auto cmd = ParseCommand(text);
    ASSERT_EQ(cmd.has_value(), matches);
    if (!cmd) continue;
    EXPECT_EQ(cmd->data(), word.data());
    EXPECT_EQ(cmd->size(), word.size());
  }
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
      {"viewer", "!card please", 1},
      {"viewer", "!card!", 1},
      {"viewer", "!Card", 1},  // in any letter case
      {"viewer", "   !CARD", 1},
      {"viewer", "!cards", 0},
      {"viewer", "!card_x", 0},
      {"viewer", "card", 0},
      {"viewer", "\t!card", 0},
      {"viewer", "!tbdown", 0},  // only the owner may shut down
      {"viewer", "!TbDown", 0},
      {"LanternHall", "!tbdown", 0},  // names compare byte for byte
      {"lanternhall", "!card", 1},    // the owner gets a card, no shutdown
  };
  // Slower than the reply desk, so every earned reply goes out at once.
  int expected = 0;
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(VisibleText(c.text));
    const size_t before = session->Received().size();
    const std::string marker = "done " + std::to_string(++row);
    session->SendLine(ChatLine(c.nick, "lanternhall", c.text));
    session->SendLine(ChatLine("marker", "lanternhall", marker));
    ASSERT_TRUE(WaitForConsole(console, "marker: " + marker + "\n"));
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

TEST_F(HandleChatTest, TheOwnerStopsItWithTbdownInAnyCase) {
  int round = 0;
  for (const std::string_view text : {"!TBDOWN", "  !TbDown now"}) {
    SCOPED_TRACE(text);
    ++round;
    Watch();
    session->SendLine(ChatLine("lanternhall", "lanternhall", text));
    ASSERT_TRUE(session->WaitForClose());
    watcher.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(Count(console.Text(), "Shutdown command received"), round);
  }
}

TEST_F(HandleChatTest, AnswersTheCardWordsItIsGivenWithItsOwnWords) {
  bot.options.cardCommands = {"card", "karte"};
  bot.options.replyText = "@{nick} sing: {prompt} ({nick})";
  selectablePrompts = {"{nick} Rock"};  // not read again once put in
  Watch();
  session->SendLine(ChatLine("other", "lanternhall", "!prompt"));
  session->SendLine(ChatLine("viewer", "lanternhall", "!KARTE"));
  ASSERT_TRUE(session->WaitFor("\r\n"));
  ShutDown();
  EXPECT_EQ(session->Received(),
            "PRIVMSG #lanternhall :@viewer sing: {nick} Rock (viewer)\r\n");
  EXPECT_EQ(Count(console.Text(), "Card asked for!"), 1);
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
  for (const std::string& line : DataLines("twitch-lines.txt")) {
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

TEST_F(HandleChatTest, ShowsRawC1BytesEscapedAndUtf8CharactersWhole) {
  Watch();
  // 0x9b is CSI to a terminal that reads 8-bit bytes; in the emoji and the
  // euro sign the same byte values continue a character.
  session->SendLine(ChatLine("viewer", "lanternhall",
                             "\x9b"
                             "2J \xf0\x9f\x98\x80 \xe2\x82\xac"
                             "5 end"));
  ASSERT_TRUE(WaitForConsole(console, "5 end", 2));
  ShutDown();
  const std::string text = console.Text();
  EXPECT_EQ(text.find("\x9b"
                      "2J"),
            std::string::npos);
  EXPECT_NE(text.find("viewer: \\x9b2J \xf0\x9f\x98\x80 \xe2\x82\xac"
                      "5 end\n"),
            std::string::npos)
      << text;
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

TEST_F(HandleChatTest, ExplainsARejectedLoginOnceUntilALoginIsAccepted) {
  Watch();
  session->SendLine(":tmi.twitch.tv NOTICE * :Login authentication failed");
  session->SendLine(":tmi.twitch.tv NOTICE * :Improperly formatted auth");
  session->SendLine(":tmi.twitch.tv 001 chorusdeck :Welcome, GLHF!");
  session->SendLine(":tmi.twitch.tv NOTICE * :Login authentication failed");
  session->SendLine(":tmi.twitch.tv NOTICE * :Invalid NICK");
  ASSERT_TRUE(WaitForConsole(console, "Invalid NICK"));
  ShutDown();
  const std::string text = console.Text();
  const std::string hint =
      "The chat service refused the login. In the credentials file "
      "/home/singer/.twitch/oauth.json the \"password\" member must be the "
      "text \"oauth:\" followed by a user access token with the chat:read "
      "and chat:edit scopes. Run chorusdeck-login --client-id <id> to log in "
      "again.\n";
  // Once for the two refusals, once more after the welcome.
  EXPECT_EQ(Count(text, hint), 2);
  const size_t welcome = text.find(" 001 chorusdeck ");
  EXPECT_LT(text.find(hint), welcome);
  EXPECT_GT(text.rfind(hint), welcome);
  EXPECT_TRUE(bot.session.loginRejected);
  EXPECT_EQ(text.find("testtoken"), std::string::npos);
}

TEST(ConfirmsJoin, TheEchoOfTheBotsOwnJoinOrItsNamesList) {
  struct Case {
    std::string_view line;
    bool confirms;
  };
  const Case cases[] = {
      {":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #lanternhall",
       true},
      // The service lowers the names; the bot's settings may not.
      {":ChorusDeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #LanternHall",
       true},
      {":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN :#lanternhall",
       true},
      {":chorusdeck.tmi.twitch.tv 353 chorusdeck = #lanternhall :chorusdeck",
       true},
      {":chorusdeck.tmi.twitch.tv 353 chorusdeck @ #lanternhall :a b", true},
      {":chorusdeck.tmi.twitch.tv 366 chorusdeck #lanternhall :End of "
       "/NAMES list",
       true},
      // Someone else's join, or the bot's elsewhere.
      {":viewer!viewer@viewer.tmi.twitch.tv JOIN #lanternhall", false},
      {":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #elsewhere",
       false},
      {":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #lanternhallx",
       false},
      {":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #lanternhall x",
       false},
      {":chorusdeckx!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #lanternhall",
       false},
      {":chorusdeck.tmi.twitch.tv 353 viewer = #lanternhall :viewer", false},
      {":chorusdeck.tmi.twitch.tv 353 chorusdeck = #elsewhere :chorusdeck",
       false},
      {":chorusdeck.tmi.twitch.tv 353 chorusdeck #lanternhall :chorusdeck",
       false},
      {":chorusdeck.tmi.twitch.tv 366 chorusdeck #other :End", false},
      // Not the service's lines at all.
      {"chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #lanternhall",
       false},
      {":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv PRIVMSG #lanternhall "
       ":JOIN #lanternhall",
       false},
      {":viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #lanternhall :366 "
       "chorusdeck #lanternhall",
       false},
      {":tmi.twitch.tv 001 chorusdeck :Welcome, GLHF!", false},
      {"@badges= :chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN "
       "#lanternhall",
       false},
      {":chorusdeck JOIN", false},
      {":", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ConfirmsJoin(c.line, "Chorusdeck", "lanternhall"), c.confirms);
  }
}

TEST(IsWelcome, OnlyTheServicesFirstNumeric) {
  const std::pair<std::string_view, bool> cases[] = {
      {":tmi.twitch.tv 001 chorusdeck :Welcome, GLHF!", true},
      {":tmi.twitch.tv 002 chorusdeck :Your host is tmi.twitch.tv", false},
      {":viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #c :001 x", false},
      {":tmi.twitch.tv.evil 001 chorusdeck :x", false},
  };
  for (const auto& [line, welcome] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(IsWelcome(line), welcome);
  }
}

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
  const int queued = static_cast<int>(kMaxWaitingReplies);
  EXPECT_EQ(Count(text, "Card reply held back"), queued);
  // A dropped card is not announced: only its refusal is shown.
  EXPECT_EQ(Count(text, "Card asked for!"), 1 + queued);
  EXPECT_EQ(Count(text, "] Card for v0: "), 1);  // the one reply written
  EXPECT_EQ(Count(text, "] Card for "), 1);
  EXPECT_EQ(Count(text, std::string(kCardStyle) + "["), 1);
  // + the shutdown and the replies it leaves unsent, told of in one line.
  EXPECT_EQ(Count(text, "\x1b[0;36m["), (1 + queued) + queued + 2 + 1 + 1);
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
  bot.replies.cardListeners.push_back(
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
  EXPECT_EQ(Count(text, "Card asked for!"), 3);  // the dropped ones: none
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
  bot.replies.cardListeners.push_back([&heard](const Card&) { ++heard; });
  selectablePrompts = {std::string(496, 'x')};  // a reply of 513 bytes
  Watch();
  session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  session->SendLine("PING :tmi.twitch.tv");
  ASSERT_TRUE(session->WaitFor("PONG"));
  ShutDown();
  EXPECT_EQ(session->Received(), "PONG :tmi.twitch.tv\r\n");
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(bot.replies.cardsAnswered, 0u);
  // Nothing took a place in the queue or a slot of the send limits.
  EXPECT_TRUE(bot.replies.waiting.empty());
  EXPECT_TRUE(bot.replies.sent.empty());
  EXPECT_EQ(Count(console.Text(), "Card reply"), 0);
}

TEST_F(HandleChatTest, TellsTheListenersOfEachAnsweredCardOnly) {
  std::vector<Card> heard;  // written by the handler's thread alone
  bot.replies.cardListeners.push_back(
      [&heard](const Card& c) { heard.push_back(c); });
  Watch();
  std::string burst = ChatLine("first", "lanternhall", "!card") + "\r\n";
  const int queued = static_cast<int>(kMaxWaitingReplies);
  for (int i = 0; i < queued + 1; ++i)  // the last of them is dropped
    burst += ChatLine("v" + std::to_string(i), "lanternhall", "!card") + "\r\n";
  session->Send(burst);
  ASSERT_TRUE(WaitForConsole(console, "Card reply dropped"));
  // Every queued reply goes out in its turn (one every kReplyGap).
  ASSERT_TRUE(WaitForConsole(console, "] Card for ", 1 + queued, 20s));
  ShutDown();  // joins the handler's thread
  ASSERT_EQ(heard.size(), 1u + queued);
  const auto lines = sentLines(session->Received());
  ASSERT_EQ(lines.size(), heard.size());
  for (size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard[i].n, i + 1);
    EXPECT_EQ(heard[i].nick, i == 0 ? "first" : "v" + std::to_string(i - 1));
    EXPECT_EQ(heard[i].channel, "lanternhall");
    EXPECT_NE(std::find(selectablePrompts.begin(), selectablePrompts.end(),
                        heard[i].prompt),
              selectablePrompts.end());
    // Each told of with the prompt its reply carried.
    EXPECT_EQ(lines[i], std::string(kReplyStart) + heard[i].prompt);
  }
  EXPECT_EQ(bot.replies.cardsAnswered, heard.size());
}

TEST_F(HandleChatTest, ShowsEachCardOnceItsReplyIsWritten) {
  selectablePrompts = {"Rock \x1b[2J\x07"};  // shown, not obeyed
  Watch();
  session->Send(ChatLine("first", "lanternhall", "!card") + "\r\n" +
                ChatLine("second", "lanternhall", "!card") + "\r\n");
  ASSERT_TRUE(session->WaitFor("\r\n"));
  // The second reply waits for the send limit, then goes out.
  ASSERT_TRUE(session->WaitFor("\r\nPRIVMSG"));
  ASSERT_TRUE(session->WaitFor("\r\n", session->Received().find("\r\n") + 2));
  ASSERT_TRUE(WaitForConsole(console, "] Card for second: "));
  ShutDown();
  const std::string raw = console.Text();
  const std::string text = WithoutColour(raw);
  size_t at = 0;
  for (const std::string_view step :
       {"] first: !card\n", "] Card asked for!\n",
        "] Card for first: Rock \\x1b[2J\\x07\n", "] second: !card\n",
        "] Card asked for!\n", "] Card reply held back",
        "] Card for second: Rock \\x1b[2J\\x07\n", "] Shutdown command"}) {
    SCOPED_TRACE(step);
    at = text.find(step, at);
    ASSERT_NE(at, std::string::npos) << text;
  }
  EXPECT_EQ(Count(text, "] Card for "), 2);
  EXPECT_EQ(raw.find("\x1b[2J"), std::string::npos);
  // In the card's own style, which no other line has.
  const size_t line = raw.find("] Card for first: ");
  const size_t start = raw.rfind(kColourEnd, line) + kColourEnd.size();
  EXPECT_EQ(raw.substr(start, kCardStyle.size()), kCardStyle);
  EXPECT_EQ(Count(raw, kCardStyle), 2);
}

TEST_F(HandleChatTest, ARefusedCardIsNotAnnounced) {
  bot.replies.cooldown.length = 60s;
  Watch();
  for (int i = 0; i < 3; ++i) {
    session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  }
  session->SendLine(ChatLine("marker", "lanternhall", "done"));
  ASSERT_TRUE(WaitForConsole(console, "marker: done"));
  ShutDown();
  const std::string text = WithoutColour(console.Text());
  EXPECT_EQ(Count(text, "Card asked for!"), 1);
  EXPECT_EQ(Count(text, "] viewer asked again within the cooldown.\n"), 1);
  EXPECT_EQ(Count(session->Received(), "PRIVMSG"), 1);
}

TEST_F(HandleChatTest, TheCooldownCountsFromTheWrittenReply) {
  bot.replies.cooldown.length = 60s;
  Watch();
  session->Send(ChatLine("first", "lanternhall", "!card") + "\r\n" +
                ChatLine("second", "lanternhall", "!card") + "\r\n");
  ASSERT_TRUE(WaitForConsole(console, "] Card for second: "));
  // The second asks again once its reply is out: within its cooldown.
  session->SendLine(ChatLine("second", "lanternhall", "!card"));
  ASSERT_TRUE(
      WaitForConsole(console, "second asked again within the cooldown"));
  ShutDown();
  // Each viewer's cooldown started when the reply was written, the second's
  // a send slot after the first's, though both cards came at once.
  const auto& viewers = bot.replies.cooldown.viewers;
  ASSERT_TRUE(viewers.contains("first"));
  ASSERT_TRUE(viewers.contains("second"));
  EXPECT_GE(viewers.at("second").answered - viewers.at("first").answered,
            kReplyGap);
}

TEST_F(HandleChatTest, AReplyThatNeverWentOutIsInNoHistoryNorOnTheOverlay) {
  struct Case {
    const char* name;
    bool ownerStops;  // else the connection drops
  };
  for (const Case c : {Case{"the owner stops the bot", true},
                       Case{"the connection drops", false}}) {
    SCOPED_TRACE(c.name);
    tuneBot fresh = BotFor(server);
    bot = std::move(fresh);
    bot.replies.cooldown.length = 60s;
    const testing::ScratchDir scratch;
    auto history = OpenHistory(scratch.path() + "/cards.jsonl");
    ASSERT_TRUE(history) << history.error().message;
    CardFeed feed;
    std::vector<Card> heard;  // written by the handler's thread alone
    bot.replies.cardListeners = {
        [&history](const Card& card) { AppendCard(*history, card); },
        [&feed](const Card& card) { feed.Push(card); },
        [&heard](const Card& card) { heard.push_back(card); }};
    const std::string before = console.Text();
    Watch();
    session->Send(ChatLine("first", "lanternhall", "!card") + "\r\n" +
                  ChatLine("v0", "lanternhall", "!card") + "\r\n" +
                  ChatLine("v1", "lanternhall", "!card") + "\r\n");
    ASSERT_TRUE(session->WaitFor("\r\n"));
    ASSERT_TRUE(WaitForConsole(console, "Card reply held back",
                               Count(before, "Card reply held back") + 2));
    // Before the first queued reply's turn.
    if (c.ownerStops) {
      ShutDown();
    } else {
      session->Close();
      watcher.join();
      EXPECT_FALSE(result);
    }
    EXPECT_EQ(Count(session->Received(), "PRIVMSG"), 1);
    // A shutdown counts the two it leaves unsent and lets them go; a lost
    // connection keeps them for the next one.
    EXPECT_EQ(bot.replies.waiting.size(), c.ownerStops ? 0u : 2u);
    EXPECT_EQ(Count(console.Text().substr(before.size()),
                    "] 2 waiting card replies were not sent.\n"),
              c.ownerStops ? 1 : 0);
    const auto lines = FileLines(history->path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("n":1,)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("nick":"first")"), std::string::npos);
    ASSERT_TRUE(feed.Last());
    EXPECT_NE(feed.Last()->find(R"("nick":"first")"), std::string::npos);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(bot.replies.cardsAnswered, 1u);
    EXPECT_FALSE(
        bot.replies.cooldown.viewers.contains("v0"));  // never answered
    const std::string shown = console.Text().substr(before.size());
    EXPECT_EQ(Count(shown, "] Card for "), 1);
    EXPECT_EQ(Count(shown, "] Card asked for!"), 3);
  }
}

TEST(UtcTime, IsRfc3339InUtcToTheSecond) {
  using namespace std::chrono;
  const sys_seconds t = sys_days{2026y / December / 20} + 12h + 31min + 4s;
  EXPECT_EQ(UtcTime(t), "2026-12-20T12:31:04Z");
  EXPECT_EQ(UtcTime(t + 999ms), "2026-12-20T12:31:04Z");
  EXPECT_EQ(UtcTime(system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace chorusdeck
