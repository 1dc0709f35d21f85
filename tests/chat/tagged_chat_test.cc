// The chat as the service sends it with tags and commands granted: the
// pure readings of the tags first, then the bot against the fake server.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chat/connection.h"
#include "chat/handler.h"
#include "chat/reply_desk.h"
#include "chat/tags.h"
#include "console/console.h"
#include "deck/deck.h"
#include "fixtures/fake_chat_server.h"
#include "history/history.h"
#include "overlay/card_feed.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::BotFor;
using testing::CapAnswer;
using testing::ChatLine;
using testing::ConsoleCapture;
using testing::Count;
using testing::FakeChatServer;
using testing::kCapAck;
using testing::ServerSession;
using testing::TaggedChatLine;
using testing::WaitForConsole;
using testing::WithoutColour;

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReply = "PRIVMSG #lanternhall :Your prompt is : ";

// A viewer's tags as the service sends them, with `extra` at the end.
std::string viewerTags(std::string_view id, std::string_view extra = "") {
  return "badge-info=;badges=;color=;display-name=Viewer;emotes=;id=" +
         std::string(id) + ";mod=0;room-id=1000;user-id=2000" +
         std::string(extra);
}

// The console's lines without colours and stamps ("[Mar 5 09:07:00 CET] ").
std::string unstamped(const std::string& text) {
  std::string out;
  const std::string plain = WithoutColour(text);
  for (size_t at = 0; at < plain.size();) {
    size_t nl = plain.find('\n', at);
    if (nl == std::string::npos) nl = plain.size();
    std::string_view line(plain.data() + at, nl - at);
    if (const size_t end = line.find("] ");
        line.starts_with('[') && end != std::string_view::npos) {
      line.remove_prefix(end + 2);
    }
    if (const size_t uptime = line.find("| Live for: ");
        uptime != std::string_view::npos) {
      line = line.substr(0, uptime);
    }
    out.append(line).append("\n");
    at = nl + 1;
  }
  return out;
}

TEST(IsCapabilityGrant, TakesTheServicesAckOfTheTags) {
  const std::pair<std::string_view, bool> cases[] = {
      {":tmi.twitch.tv CAP * ACK :twitch.tv/tags twitch.tv/commands", true},
      {":tmi.twitch.tv CAP * ACK :twitch.tv/commands twitch.tv/tags", true},
      {":tmi.twitch.tv CAP * ACK :twitch.tv/membership twitch.tv/tags "
       "twitch.tv/commands",
       true},
      {":tmi.twitch.tv CAP chorusdeck ACK :twitch.tv/tags", true},
      {":tmi.twitch.tv CAP * ACK :twitch.tv/commands", false},
      {":tmi.twitch.tv CAP * NAK :twitch.tv/tags twitch.tv/commands", false},
      {":tmi.twitch.tv CAP * ACK :twitch.tv/tagsx", false},
      {":tmi.twitch.tv CAP * ACK twitch.tv/tags", false},
      {":irc.example.org CAP * ACK :twitch.tv/tags", false},
      {":a!a@a.tmi.twitch.tv PRIVMSG #c :CAP * ACK :twitch.tv/tags", false},
      {"", false},
  };
  for (const auto& [line, grant] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(IsCapabilityGrant(line), grant);
  }
}

TEST(DropReplyMention, DropsTheLeadingMentionOfAReplyOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"@someone !card", "!card"},
      {"@Some_One_2 !card please", "!card please"},
      {"@someone  !card", " !card"},  // one space goes; ParseCommand skips more
      {"@someone", "@someone"},       // nothing after the mention
      {"@someone ", ""},
      {"@some-one !card", "@some-one !card"},  // not a login
      {"@someone!card", "@someone!card"},
      {"@ !card", "@ !card"},
      {"hi @someone !card", "hi @someone !card"},
      {"!card", "!card"},
      {"", ""},
  };
  for (const auto& [msg, rest] : cases) {
    SCOPED_TRACE(msg);
    EXPECT_EQ(DropReplyMention(msg), rest);
  }
  // A login is at most 25 bytes.
  const std::string longest = "@" + std::string(25, 'a') + " !card";
  const std::string tooLong = "@" + std::string(26, 'a') + " !card";
  EXPECT_EQ(DropReplyMention(longest), "!card");
  EXPECT_EQ(DropReplyMention(tooLong), tooLong);
}

TEST(RefusalReason, NamesEachRefusalInPlainWords) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"msg_duplicate",
       "it was the same as a message the bot sent less than 30 seconds "
       "before"},
      {"msg_ratelimit", "the bot sent messages too quickly"},
      {"msg_followersonly", "the chat is in followers-only mode"},
      {"msg_subsonly", "the chat is in subscribers-only mode"},
      {"msg_emoteonly", "the chat is in emote-only mode"},
      {"msg_slowmode", "the chat is in slow mode"},
      {"msg_banned", "the bot's account is banned from the channel"},
      {"msg_timedout", "the bot's account is timed out in the channel"},
      {"msg_channel_suspended", "the channel is suspended"},
  };
  for (const auto& [id, reason] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(RefusalReason(id), reason);
  }
  for (const std::string_view other : {"subs_on", "delete_message_success",
                                       "msg_duplicat", "", "MSG_BANNED"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(RefusalReason(other), std::nullopt);
  }
}

TEST(Senders, AreKnownByLoginAndTags) {
  struct Case {
    const char* name;
    std::string_view login;
    std::string_view tags;
    bool owner;
    bool moderator;
    bool otherChannel;
  };
  const Case cases[] = {
      {"owner by name", "lanternhall", "", true, false, false},
      {"owner by ids", "someone", "room-id=1000;user-id=1000", true, false,
       false},
      {"ids both empty", "someone", "room-id=;user-id=", false, false, false},
      {"broadcaster badge", "x", "badges=broadcaster/1;room-id=1;user-id=2",
       false, true, false},
      {"moderator badge", "x", "badges=moderator/1,subscriber/12;mod=0", false,
       true, false},
      {"mod=1", "x", "badges=;mod=1", false, true, false},
      {"vip", "x", "badges=vip/1;mod=0", false, false, false},
      {"viewer", "x", "badges=subscriber/6;mod=0", false, false, false},
      {"a client tag", "x", "+mod=1;+badges=moderator/1", false, false, false},
      {"another channel", "x",
       "badges=moderator/1;room-id=1000;source-room-id=2000;user-id=3", false,
       true, true},
      {"the same channel", "x", "room-id=1000;source-room-id=1000", false,
       false, false},
      {"an empty source", "x", "room-id=1000;source-room-id=", false, false,
       false},
      {"a source without a room", "x", "source-room-id=2000", false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsChannelOwner(c.login, "lanternhall", c.tags), c.owner);
    EXPECT_EQ(IsModerator(c.tags), c.moderator);
    EXPECT_EQ(IsFromOtherChannel(c.tags), c.otherChannel);
  }
}

TEST(ClearedUser, FindsWhomACleareChatLineIsAbout) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {":tmi.twitch.tv CLEARCHAT #lanternhall :chorusdeck", "chorusdeck"},
      {":tmi.twitch.tv CLEARCHAT #lanternhall", std::nullopt},  // all
      {":tmi.twitch.tv CLEARCHAT #lanternhall :", std::nullopt},
      {":tmi.twitch.tv CLEARCHAT #other :chorusdeck", std::nullopt},
      {":tmi.twitch.tv CLEARCHAT #lanternhall2 :chorusdeck", std::nullopt},
      {":tmi.twitch.tv CLEARMSG #lanternhall :chorusdeck", std::nullopt},
      {":a!a@a.tmi.twitch.tv PRIVMSG #lanternhall :chorusdeck", std::nullopt},
  };
  for (const auto& [line, user] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ClearedUser(line, "lanternhall"), user);
  }
}

// A bot watching the fake server's chat in a thread of its own; by default
// the service grants the tags as it starts.
class TaggedChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AssembleDeck({});
    SeedGenerator(1);
    selectablePrompts = {"Rock"};
    Fresh();
  }
  // A new bot record, whose cards wait out no refusal window unless a test
  // says so: the refusal of a card, if it comes, is always in time.
  void Fresh() {
    bot = BotFor(server);
    bot.replies.refusalWindow = 1h;
  }
  void Watch(bool grant = true) {
    Connect(bot);
    session = server.Accept();
    ASSERT_TRUE(session);
    watcher = std::jthread([this] { result = HandleChat(bot); });
    ASSERT_TRUE(WaitForConsole(console, "Watching #lanternhall...", ++watches));
    if (grant) session->SendLine(kCapAck);
  }
  // The owner's !tbdown; every line sent before it has been handled once the
  // handler has returned.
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

  // What the current bot record does with `lines` on a connection of its
  // own, up to the owner's !tbdown: what it printed, without colours.
  std::string Run(const std::vector<std::string>& lines, bool grant = true) {
    const size_t before = console.Text().size();
    Watch(grant);
    std::string all;
    for (const std::string& line : lines) all += line + "\r\n";
    session->Send(all);
    ShutDown();
    lastRun = console.Text().substr(before);
    return WithoutColour(lastRun);
  }

  ConsoleCapture console;
  FakeChatServer server;
  tuneBot bot;
  std::unique_ptr<ServerSession> session;
  std::jthread watcher;
  Status result;
  int watches = 0;
  std::string lastRun;  // what Run printed, with the colours
};

TEST_F(TaggedChatTest, AsksForTheCapabilitiesFirstAndWorksWhateverTheAnswer) {
  const std::string tagged =
      TaggedChatLine(viewerTags("abc-1"), "viewer", "lanternhall", "!card");
  struct Case {
    const char* name;
    CapAnswer answer;
    std::string firstReply;
  };
  const Case cases[] = {
      // Granted: the tagged message is a card, answered as a reply.
      {"ACK", CapAnswer::kAck,
       "@reply-parent-msg-id=abc-1 " + std::string(kReply) + "Rock\r\n"},
      // Refused or never answered: as before tags, a tagged line is no chat
      // message, and the plain one's card is answered plainly.
      {"NAK", CapAnswer::kNak, std::string(kReply) + "Rock\r\n"},
      {"silence", CapAnswer::kSilence, std::string(kReply) + "Rock\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const size_t before = console.Text().size();
    Connect(bot);
    JoinChannel(bot);
    session = server.Accept();
    ASSERT_TRUE(session);
    const std::string login =
        "CAP REQ :twitch.tv/tags twitch.tv/commands\r\n"
        "PASS oauth:testtoken\r\nNICK Chorusdeck\r\nJOIN #lanternhall\r\n";
    ASSERT_TRUE(session->WaitForBytes(login.size()));
    EXPECT_EQ(session->Received(), login);
    ASSERT_TRUE(session->AnswerCapabilities(c.answer));
    watcher = std::jthread([this] { result = HandleChat(bot); });
    session->SendLine(tagged);
    session->SendLine(ChatLine("viewer2", "lanternhall", "!card"));
    ASSERT_TRUE(session->WaitForBytes(login.size() + c.firstReply.size()));
    EXPECT_EQ(session->Received().substr(login.size()), c.firstReply);
    ShutDown();
    const std::string shown = WithoutColour(console.Text().substr(before));
    EXPECT_EQ(Count(shown, "] viewer: !card\n"), c.answer == CapAnswer::kAck);
    EXPECT_EQ(Count(shown, "] viewer2: !card\n"), 1);
  }
}

TEST_F(TaggedChatTest, AnswersACardAsAReplyToTheViewersMessage) {
  struct Case {
    const char* name;
    ReplyMode mode;
    bool grant;
    std::string tags;
    std::string_view start;  // of the reply line
  };
  const Case cases[] = {
      {"thread", ReplyMode::kThread, true, viewerTags("b34ccfc7-4977"),
       "@reply-parent-msg-id=b34ccfc7-4977 PRIVMSG #lanternhall :"},
      {"plain", ReplyMode::kPlain, true, viewerTags("b34ccfc7-4977"),
       "PRIVMSG #lanternhall :"},
      {"no id", ReplyMode::kThread, true, "badges=;mod=0",
       "PRIVMSG #lanternhall :"},
      {"an empty id", ReplyMode::kThread, true, viewerTags(""),
       "PRIVMSG #lanternhall :"},
      // An id that could end the tag or the line is not sent back.
      {"an id with an escape", ReplyMode::kThread, true, viewerTags("a\\sb"),
       "PRIVMSG #lanternhall :"},
      {"an id with a ';'", ReplyMode::kThread, true, viewerTags("a\\:b"),
       "PRIVMSG #lanternhall :"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    bot.options.replyMode = c.mode;
    Run({TaggedChatLine(c.tags, "viewer", "lanternhall", "!card")}, c.grant);
    EXPECT_EQ(session->Received(),
              std::string(c.start) + "Your prompt is : Rock\r\n");
  }
}

TEST_F(TaggedChatTest, ReadsACardTypedAsAReplyToSomeone) {
  const std::string reply =
      "reply-parent-msg-id=9eb37414;reply-parent-user-login=someone;";
  struct Case {
    std::string tags;
    std::string text;
    int cards;
  };
  const Case cases[] = {
      {reply + viewerTags("1"), "@someone !card", 1},
      {reply + viewerTags("1"), "@SomeOne   !Card please", 1},
      {viewerTags("1"), "@someone !card", 0},  // not a reply: no mention
      {reply + viewerTags("1"), "@some-one !card", 0},
      {reply + viewerTags("1"), "@someone!card", 0},
      {reply + viewerTags("1"), "hi @someone !card", 0},
      {reply + viewerTags("1"), "!card", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fresh();
    const std::string shown =
        Run({TaggedChatLine(c.tags, "viewer", "lanternhall", c.text)});
    EXPECT_EQ(Count(shown, "] Card asked for!\n"), c.cards);
    // The chat line shows the text as it came.
    EXPECT_EQ(Count(shown, "] viewer: " + c.text + "\n"), 1);
  }
}

TEST_F(TaggedChatTest, OnlyTheOwnerAndModeratorsPauseTheCards) {
  struct Case {
    const char* name;
    std::string nick;
    std::string tags;  // empty: an untagged line
    bool pauses;
  };
  const Case cases[] = {
      {"owner by name", "lanternhall", "", true},
      {"owner by room-id and user-id", "streamer",
       "badges=;display-name=Streamer;id=1;mod=0;room-id=1000;user-id=1000",
       true},
      {"broadcaster badge", "boss",
       "badges=broadcaster/1;display-name=Boss;id=1;mod=0;room-id=1000;user-"
       "id=3000",
       true},
      {"moderator badge", "mo",
       "badges=moderator/1,subscriber/12;display-name=Mo;id=1;room-id=1000;"
       "user-id=3001",
       true},
      {"mod=1", "mo",
       "badges=;display-name=Mo;id=1;mod=1;room-id=1000;user-id=3002", true},
      {"vip", "vip",
       "badges=vip/1;display-name=Vip;id=1;mod=0;room-id=1000;user-id=3003",
       false},
      {"viewer", "fan",
       "badges=subscriber/"
       "6;display-name=Fan;id=1;mod=0;room-id=1000;user-id=3004",
       false},
      {"client tags", "fan", "+mod=1;+badges=moderator/1;badges=;mod=0", false},
  };
  for (const Case& c : cases) {
    for (const std::string_view word : {"!cardpause", "!CardPause now"}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(word));
      Fresh();
      const std::string pause =
          c.tags.empty() ? ChatLine(c.nick, "lanternhall", word)
                         : TaggedChatLine(c.tags, c.nick, "lanternhall", word);
      const std::string shown =
          Run({pause, TaggedChatLine(viewerTags("2"), "viewer", "lanternhall",
                                     "!card")});
      EXPECT_EQ(bot.replies.cardsPaused, c.pauses);
      EXPECT_EQ(Count(shown, "] Cards paused by "), c.pauses) << shown;
      EXPECT_EQ(Count(shown, "] Cards paused: Viewer asked.\n"), c.pauses);
      EXPECT_EQ(Count(shown, "] Card asked for!\n"), !c.pauses);
      EXPECT_EQ(session->Received(),
                c.pauses ? "PRIVMSG #lanternhall :Cards paused.\r\n"
                         : "@reply-parent-msg-id=2 " + std::string(kReply) +
                               "Rock\r\n");
    }
  }
}

TEST_F(TaggedChatTest, PausesAndResumesTheCardsWithoutDealingAny) {
  std::vector<Card> heard;  // written by the handler's thread alone
  bot.replies.cardListeners.push_back(
      [&heard](const Card& c) { heard.push_back(c); });
  bot.replies.cooldown.length = 60s;
  const std::string mod =
      "badges=moderator/1;display-name=Mo;id=m1;mod=1;room-id=1000;user-id=9";
  Watch();
  session->SendLine(TaggedChatLine(mod, "mo", "lanternhall", "!cardpause"));
  session->SendLine(TaggedChatLine(mod, "mo", "lanternhall", "!cardpause"));
  session->SendLine(
      TaggedChatLine(viewerTags("v1"), "viewer", "lanternhall", "!card"));
  session->SendLine(ChatLine("other", "lanternhall", "!card"));
  session->SendLine(TaggedChatLine(mod, "mo", "lanternhall", "!cardresume"));
  session->SendLine(
      TaggedChatLine(viewerTags("v2"), "viewer", "lanternhall", "!card"));
  // Paced: "Cards paused.", then "Cards are back.", then the card.
  const std::string said =
      "PRIVMSG #lanternhall :Cards paused.\r\n"
      "PRIVMSG #lanternhall :Cards are back.\r\n"
      "@reply-parent-msg-id=v2 " +
      std::string(kReply) + "Rock\r\n";
  ASSERT_TRUE(session->WaitForBytes(said.size(), 20s));
  ShutDown();
  EXPECT_EQ(session->Received(), said);
  const std::string shown = WithoutColour(console.Text());
  size_t at = 0;
  for (const std::string_view step :
       {"] Cards paused by Mo.\n", "] Cards paused: Viewer asked.\n",
        "] Cards resumed by Mo.\n", "] Card asked for!\n",
        "] Card for Viewer: Rock\n"}) {
    SCOPED_TRACE(step);
    at = shown.find(step, at);
    ASSERT_NE(at, std::string::npos) << shown;
  }
  EXPECT_EQ(Count(shown, "Cards paused by"), 1);  // the second changed nothing
  EXPECT_EQ(Count(shown, "asked."), 1);           // once a pause
  EXPECT_EQ(Count(shown, "Card asked for!"), 1);
  // The pause's messages are no cards.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].n, 1u);
  EXPECT_EQ(bot.replies.cardsAnswered, 1u);
  EXPECT_EQ(bot.replies.cooldown.viewers.size(), 1u);
  EXPECT_FALSE(bot.replies.cardsPaused);
}

TEST_F(TaggedChatTest, OnlyTheOwnerStopsTheBot) {
  struct Case {
    const char* name;
    std::string tags;
    std::string nick;
    bool stops;
  };
  const Case cases[] = {
      {"owner by room-id and user-id",
       "badges=broadcaster/1;id=1;room-id=1000;user-id=1000", "streamer", true},
      {"moderator", "badges=moderator/1;id=1;mod=1;room-id=1000;user-id=5",
       "mo", false},
      {"broadcaster badge alone",
       "badges=broadcaster/1;id=1;room-id=1;user-id=5", "boss", false},
      {"the owner's name from another channel",
       "badges=broadcaster/1;room-id=1000;source-room-id=2000;user-id=7",
       "lanternhall", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const size_t before = console.Text().size();
    Watch();
    session->SendLine(TaggedChatLine(c.tags, c.nick, "lanternhall", "!tbdown"));
    session->SendLine("PING :tmi.twitch.tv");
    if (c.stops) {
      ASSERT_TRUE(session->WaitForClose());
      watcher.join();
      EXPECT_TRUE(result);
    } else {
      ASSERT_TRUE(session->WaitFor("PONG :tmi.twitch.tv\r\n"));
      ShutDown();
    }
    EXPECT_EQ(Count(console.Text().substr(before), "Shutdown command received"),
              1);
  }
}

TEST_F(TaggedChatTest, RecordsAndShowsTheDisplayNameKeyedByTheLogin) {
  bot.replies.cooldown.length = 60s;
  const testing::ScratchDir scratch;
  auto history = OpenHistory(scratch.path() + "/cards.jsonl");
  ASSERT_TRUE(history) << history.error().message;
  CardFeed feed;
  bot.replies.cardListeners = {
      [&history](const Card& card) { AppendCard(*history, card); },
      [&feed](const Card& card) { feed.Push(card); }};
  // ハンク, then an escaped space; the service escapes what it must.
  const std::string hank =
      "display-name=\xe3\x83\x8f\xe3\x83\xb3\xe3\x82\xaf\\sB;id=h1;room-id=1;"
      "user-id=2";
  Watch();
  session->SendLine(TaggedChatLine(hank, "hank_b", "lanternhall", "!card"));
  // The same login under another name: within the cooldown.
  session->SendLine(TaggedChatLine("display-name=Other;id=h2", "hank_b",
                                   "lanternhall", "!card"));
  // An empty display name: the login.
  session->SendLine(
      TaggedChatLine("display-name=;id=p1", "plain", "lanternhall", "!card"));
  ASSERT_TRUE(session->WaitFor("@reply-parent-msg-id=p1 ", 20s));
  ShutDown();
  const std::string shown = WithoutColour(console.Text());
  const std::string name = "\xe3\x83\x8f\xe3\x83\xb3\xe3\x82\xaf B";
  EXPECT_EQ(Count(shown, "] Card for " + name + ": Rock\n"), 1) << shown;
  EXPECT_EQ(Count(shown, "] Other asked again within the cooldown.\n"), 1);
  EXPECT_EQ(Count(shown, "] Card for plain: Rock"), 1);
  const std::vector<std::string> lines = testing::FileLines(history->path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("channel":"lanternhall","nick":")" + name +
                          R"(","login":"hank_b","prompt":"Rock"})"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("nick":"plain","login":"plain")"),
            std::string::npos)
      << lines[1];
  // The overlay's card names the viewer by display name; its members stay.
  ASSERT_TRUE(feed.Last());
  const std::string last = *feed.Last();
  EXPECT_NE(last.find(R"({"n":2,"nick":"plain","prompt":"Rock","at":")"),
            std::string::npos)
      << last;
  EXPECT_TRUE(bot.replies.cooldown.viewers.contains("hank_b"));
}

TEST_F(TaggedChatTest, ShowsTheOverlayTheDisplayName) {
  CardFeed feed;
  bot.replies.cardListeners = {[&feed](const Card& card) { feed.Push(card); }};
  Run({TaggedChatLine("display-name=Riot\\sGames;id=r1", "riotgames",
                      "lanternhall", "!card")});
  ASSERT_TRUE(feed.Last());
  EXPECT_NE(feed.Last()->find(R"("nick":"Riot Games")"), std::string::npos)
      << *feed.Last();
  EXPECT_EQ(feed.Last()->find("riotgames"), std::string::npos);
}

TEST_F(TaggedChatTest, DealsToAnotherChannelOfASharedChatOnlyWhenTold) {
  const std::string elsewhere =
      "badges=moderator/1;display-name=Guest;id=g1;mod=1;room-id=1000;"
      "source-room-id=2000;user-id=5";
  const std::string here =
      "badges=moderator/1;display-name=Local;id=l1;mod=1;room-id=1000;"
      "source-room-id=1000;user-id=6";
  struct Case {
    SharedChat shared;
    std::string tags;
    int cards;
  };
  const Case cases[] = {
      {SharedChat::kOwn, elsewhere, 0},
      {SharedChat::kAll, elsewhere, 1},
      {SharedChat::kOwn, here, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags + (c.shared == SharedChat::kAll ? " all" : " own"));
    Fresh();
    bot.options.sharedChat = c.shared;
    const std::string shown = Run({
        TaggedChatLine(c.tags, "guest", "lanternhall", "!card"),
        TaggedChatLine(c.tags, "guest", "lanternhall", "!cardpause"),
    });
    EXPECT_EQ(Count(shown, "] guest: !card\n"), 1);  // shown either way
    EXPECT_EQ(Count(shown, "] Card asked for!\n"), c.cards);
    // Another channel's moderator pauses nothing here, whatever the setting.
    EXPECT_EQ(bot.replies.cardsPaused, c.tags == here);
    EXPECT_EQ(Count(shown, "] Cards paused by Local.\n"), c.tags == here);
  }
}

// One channel is joined: a message to another reaches the bot only from a
// server that is not the service, and is shown but never obeyed.
TEST_F(TaggedChatTest, ShowsCommandsToAnotherChannelAndObeysNone) {
  const std::string mod =
      "badges=moderator/1;display-name=Mo;id=m1;mod=1;room-id=1000;user-id=9";
  const std::string owner =
      "badges=broadcaster/1;display-name=LanternHall;id=o1;mod=0;"
      "room-id=1000;user-id=1000";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string echo;  // the end of the last line's echo
    std::string chat;  // the end of its chat line
    int cards;
    bool paused;
  };
  const Case cases[] = {
      {"a card",
       {TaggedChatLine(viewerTags("1"), "viewer", "elsewhere", "!card")},
       "#elsewhere :!card\n[",
       "] viewer: !card\n",
       0,
       false},
      {"a moderator's pause",
       {TaggedChatLine(mod, "mo", "elsewhere", "!cardpause")},
       "#elsewhere :!cardpause\n[",
       "] mo: !cardpause\n",
       0,
       false},
      {"a moderator's resume",
       {TaggedChatLine(mod, "mo", "lanternhall", "!cardpause"),
        TaggedChatLine(mod, "mo", "elsewhere", "!cardresume")},
       "#elsewhere :!cardresume\n[",
       "] mo: !cardresume\n",
       0,
       true},
      {"the owner's shutdown, untagged",
       {ChatLine("lanternhall", "elsewhere", "!tbdown")},
       "#elsewhere :!tbdown\n[",
       "] lanternhall: !tbdown\n",
       0,
       false},
      {"the owner's shutdown",
       {TaggedChatLine(owner, "lanternhall", "elsewhere", "!tbdown")},
       "#elsewhere :!tbdown\n[",
       "] lanternhall: !tbdown\n",
       0,
       false},
      // The service writes channels in lower case; another case is the same
      // channel.
      {"a card to the joined channel in capitals",
       {TaggedChatLine(viewerTags("2"), "viewer", "LanternHall", "!card")},
       "#LanternHall :!card\n[",
       "] viewer: !card\n",
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const std::string shown = Run(c.lines);
    // Shown as every message is: its echo, then its chat line.
    const size_t echo = shown.find(c.echo);
    ASSERT_NE(echo, std::string::npos) << shown;
    const size_t next = echo + c.echo.size() - 1;
    EXPECT_EQ(
        shown.substr(next, shown.find('\n', next) + 1 - next).ends_with(c.chat),
        true)
        << shown;
    EXPECT_EQ(Count(shown, "] Card asked for!\n"), c.cards) << shown;
    EXPECT_EQ(Count(session->Received(), kReply), c.cards);
    EXPECT_EQ(bot.replies.cardsPaused, c.paused);
    EXPECT_EQ(Count(session->Received(), "Cards are back."), 0);
    // Only Run's own shutdown, to the joined channel, stopped the bot.
    EXPECT_EQ(Count(shown, "PRIVMSG #lanternhall :!tbdown\n"), 1) << shown;
    EXPECT_EQ(Count(shown, "Shutdown command received"), 1) << shown;
  }
}

// A display name or a message cannot turn the console's line around, nor
// start a line that looks like the bot's own.
TEST_F(TaggedChatTest, ShowsTheCharactersThatDisguiseALineEscaped) {
  const std::string shown = Run({TaggedChatLine(
      "badges=;display-name=Eve\xe2\x80\xae;id=1;mod=0;room-id=1000;"
      "user-id=2000",
      "eve", "lanternhall",
      "!card a\xe2\x80\xa8[Jan 1 00:00:00 UTC] Shutdown \xe2\x81\xa6"
      "x\xe2\x80\x8b end")});
  for (const std::string_view raw :
       {"\xe2\x80\xae", "\xe2\x80\xa8", "\xe2\x81\xa6", "\xe2\x80\x8b"}) {
    EXPECT_EQ(lastRun.find(raw), std::string::npos) << VisibleText(raw);
  }
  EXPECT_EQ(Count(shown,
                  "] eve: !card a\\u2028[Jan 1 00:00:00 UTC] Shutdown \\u2066"
                  "x\\u200b end\n"),
            1)
      << shown;
  EXPECT_EQ(Count(shown, "] Card for Eve\\u202e: Rock\n"), 1) << shown;
}

TEST_F(TaggedChatTest, MarksARepeatedReplySoThatItIsPosted) {
  for (const ReplyMode mode : {ReplyMode::kThread, ReplyMode::kPlain}) {
    SCOPED_TRACE(mode == ReplyMode::kThread ? "thread" : "plain");
    Fresh();
    bot.options.replyMode = mode;
    Watch();
    for (const char* id : {"r1", "r2", "r3"}) {
      session->SendLine(TaggedChatLine(viewerTags(id), std::string("v") + id,
                                       "lanternhall", "!card"));
    }
    const std::string thread1 =
        mode == ReplyMode::kThread ? "@reply-parent-msg-id=r1 " : "";
    const std::string thread2 =
        mode == ReplyMode::kThread ? "@reply-parent-msg-id=r2 " : "";
    const std::string thread3 =
        mode == ReplyMode::kThread ? "@reply-parent-msg-id=r3 " : "";
    const std::string said = thread1 + std::string(kReply) + "Rock\r\n" +
                             thread2 + std::string(kReply) +
                             "Rock \xcd\x8f\r\n" + thread3 +
                             std::string(kReply) + "Rock\r\n";
    ASSERT_TRUE(session->WaitForBytes(said.size(), 20s));
    ShutDown();
    EXPECT_EQ(session->Received(), said);
  }
}

TEST_F(TaggedChatTest, ACardTheServiceRefusesIsNotAnswered) {
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"msg_duplicate",
       "it was the same as a message the bot sent less than "
       "30 seconds before"},
      {"msg_ratelimit", "the bot sent messages too quickly"},
      {"msg_followersonly", "the chat is in followers-only mode"},
      {"msg_subsonly", "the chat is in subscribers-only mode"},
      {"msg_emoteonly", "the chat is in emote-only mode"},
      {"msg_slowmode", "the chat is in slow mode"},
      {"msg_banned", "the bot's account is banned from the channel"},
      {"msg_timedout", "the bot's account is timed out in the channel"},
      {"msg_channel_suspended", "the channel is suspended"},
  };
  for (const auto& [id, reason] : refusals) {
    SCOPED_TRACE(id);
    Fresh();
    bot.replies.cooldown.length = 60s;
    std::vector<Card> heard;  // written by the handler's thread alone
    bot.replies.cardListeners = {
        [&heard](const Card& c) { heard.push_back(c); }};
    const size_t before = console.Text().size();
    Watch();
    session->SendLine(
        TaggedChatLine(viewerTags("c1"), "viewer", "lanternhall", "!card"));
    ASSERT_TRUE(session->WaitFor("\r\n"));
    session->SendLine("@msg-id=" + std::string(id) +
                      " :tmi.twitch.tv NOTICE #lanternhall :Not sent.");
    // Not answered, so no cooldown: the viewer's next card is let in (its
    // reply then waits for the send limit).
    session->SendLine(
        TaggedChatLine(viewerTags("c2"), "viewer", "lanternhall", "!card"));
    ShutDown();
    const std::string shown = WithoutColour(console.Text().substr(before));
    EXPECT_EQ(Count(shown,
                    "] The chat service did not post the card for "
                    "Viewer: " +
                        std::string(reason) + ".\n"),
              1)
        << shown;
    EXPECT_EQ(Count(shown, "] Card asked for!\n"), 2);
    EXPECT_EQ(Count(shown, "within the cooldown"), 0);
    EXPECT_EQ(Count(shown, "Card for"), 0);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(bot.replies.cardsAnswered, 0u);
    EXPECT_FALSE(bot.replies.cooldown.viewers.contains("viewer"));
  }
}

TEST_F(TaggedChatTest, ACardIsAnsweredOnceNoRefusalCameInTime) {
  bot.replies.refusalWindow = 100ms;
  std::vector<Card> heard;  // written by the handler's thread alone
  bot.replies.cardListeners = {[&heard](const Card& c) { heard.push_back(c); }};
  Watch();
  // A NOTICE that refuses nothing changes nothing.
  session->SendLine(
      "@msg-id=subs_on :tmi.twitch.tv NOTICE #lanternhall :This room is now "
      "in subscribers-only mode.");
  session->SendLine(
      TaggedChatLine(viewerTags("c1"), "viewer", "lanternhall", "!card"));
  ASSERT_TRUE(WaitForConsole(console, "] Card for Viewer: Rock\n"));
  // Too late for the card: the streamer hears of it all the same.
  session->SendLine(
      "@msg-id=msg_slowmode :tmi.twitch.tv NOTICE #lanternhall :Slow.");
  // Another channel's NOTICE is not about this bot's messages.
  session->SendLine(
      "@msg-id=msg_banned :tmi.twitch.tv NOTICE #forsen :You are banned.");
  ShutDown();
  const std::string shown = WithoutColour(console.Text());
  EXPECT_EQ(Count(shown,
                  "] The chat service did not post the bot's message: "
                  "the chat is in slow mode.\n"),
            1);
  EXPECT_EQ(Count(shown, "did not post"), 1);
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(TaggedChatTest, SaysSoWhenTheBotIsTimedOutOrBanned) {
  const std::string shown = Run({
      "@ban-duration=600;room-id=1000;target-user-id=77;tmi-sent-ts=1 "
      ":tmi.twitch.tv CLEARCHAT #lanternhall :chorusdeck",
      "@room-id=1000;target-user-id=77;tmi-sent-ts=2 :tmi.twitch.tv CLEARCHAT "
      "#lanternhall :chorusdeck",
      // Another viewer, the whole chat, another channel: nothing to say.
      "@ban-duration=1;room-id=1000;target-user-id=5 :tmi.twitch.tv CLEARCHAT "
      "#lanternhall :someone",
      "@room-id=1000 :tmi.twitch.tv CLEARCHAT #lanternhall",
      "@room-id=2000 :tmi.twitch.tv CLEARCHAT #forsen :chorusdeck",
  });
  EXPECT_EQ(Count(shown,
                  "] The bot's account Chorusdeck is timed out in "
                  "#lanternhall for 600 seconds: nothing it sends there is "
                  "posted until then.\n"),
            1)
      << shown;
  EXPECT_EQ(Count(shown,
                  "] The bot's account Chorusdeck is banned from #lanternhall: "
                  "nothing it sends there is posted.\n"),
            1);
  EXPECT_EQ(Count(shown, "The bot's account"), 2);
  // Each line is echoed without its tags, and none is a chat message.
  EXPECT_EQ(Count(shown, "] :tmi.twitch.tv CLEARCHAT #"), 5);
  EXPECT_EQ(Count(shown, "ban-duration"), 0);
}

TEST_F(TaggedChatTest, ShowsLinesWithoutTheirTagsUnlessToldOtherwise) {
  const std::string line =
      TaggedChatLine(viewerTags("e1"), "viewer", "lanternhall", "hello");
  std::string shown = Run({line});
  EXPECT_EQ(
      Count(shown, "] " + ChatLine("viewer", "lanternhall", "hello") + "\n"),
      1);
  EXPECT_EQ(Count(shown, "display-name"), 0);
  EXPECT_EQ(Count(shown, "] viewer: hello\n"), 1);

  Fresh();
  bot.options.showTags = true;
  shown = Run({line});
  EXPECT_EQ(Count(shown, "] " + line + "\n"), 1);
  EXPECT_EQ(Count(shown, "] viewer: hello\n"), 1);

  // Ungranted, a tagged line is shown whole and is no chat message.
  Fresh();
  shown = Run({line}, false);
  EXPECT_EQ(Count(shown, "] " + line + "\n"), 1);
  EXPECT_EQ(Count(shown, "] viewer: hello\n"), 0);
}

TEST_F(TaggedChatTest, ATagBlockOverItsBoundIsOnlyShownShortened) {
  const std::string huge = "@id=1;x=" + std::string(kMaxTagBlockBytes, 'k') +
                           " " + ChatLine("viewer", "lanternhall", "!card");
  const std::string shown =
      Run({huge, "@" + std::string(2 * kMaxTagBlockBytes, 'k'),
           "@" + std::string(kMaxTagBlockBytes, 'k') + " PING :tmi.twitch.tv"});
  EXPECT_EQ(Count(shown, "... (line of " + std::to_string(huge.size()) +
                             " bytes, shortened)\n"),
            1)
      << shown.substr(0, 2000);
  EXPECT_EQ(Count(shown, "bytes, shortened)\n"), 3);
  EXPECT_EQ(Count(shown, "Card asked for!"), 0);
  EXPECT_EQ(session->Received(), "");  // not even the keep-alive's answer
  EXPECT_LT(shown.size(), 4096u);
}

TEST_F(TaggedChatTest, ShowsTheServicesTaggedLinesAsItsUntaggedOnes) {
  // The same 60 lines with tags and without (paired line by line): once
  // the tags are granted, the console reads the same, and no USERNOTICE,
  // CLEARCHAT, CLEARMSG, ROOMSTATE or USERSTATE is taken for chat.
  std::string consoles[2];
  int chat = 0;
  const char* files[2] = {"twitch-lines.txt", "twitch-lines.tagged.txt"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(files[i]);
    Fresh();
    std::vector<std::string> lines;
    for (const std::string& line : testing::DataLines(files[i])) {
      if (line.ends_with(" RECONNECT")) continue;  // it ends the watch
      lines.push_back(line);
      if (i == 0 && ParseChatLine(line)) ++chat;
    }
    consoles[i] = unstamped(Run(lines));
    EXPECT_EQ(session->Received(), "PONG :tmi.twitch.tv\r\n");
    // The chat messages in green, and the owner's !tbdown.
    EXPECT_EQ(Count(lastRun, std::string(kGreen)), chat + 1);
  }
  EXPECT_EQ(consoles[1], consoles[0]);
  EXPECT_GT(chat, 20);
  EXPECT_EQ(Count(consoles[1], "\n:tmi.twitch.tv USERNOTICE #"), 3);
  EXPECT_EQ(Count(consoles[1], "\n:tmi.twitch.tv CLEARMSG #"), 1);
  EXPECT_EQ(Count(consoles[1], "\n:tmi.twitch.tv ROOMSTATE #"), 1);
  EXPECT_EQ(Count(consoles[1], "\n:tmi.twitch.tv USERSTATE #"), 1);
  EXPECT_EQ(Count(consoles[1], "@"), Count(consoles[0], "@"));  // no tags
}

}  // namespace
}  // namespace chorusdeck
