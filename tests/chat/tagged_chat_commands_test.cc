// The tagged chat's commands against the fake server: who pauses and
// stops the bot, and a shared chat's other channels.
#include <gtest/gtest.h>

#include "chat/tagged_chat_fixture.h"

namespace chorusdeck::tagged_chat_test {
namespace {

TEST_F(TaggedChatTest, OnlyTheOwnerAndModeratorsPauseTheCards) {
  struct Case {
    const char* name;
    std::string nick;
    std::string tags;  // empty: an untagged line
    bool pauses;
  };
  // Any one sign is enough: the channel's own name, equal room-id and user-id, a broadcaster or
  // moderator badge, or mod=1. VIP and subscriber badges give no such right. In the last case the
  // rights stand only in tags with a "+" prefix, which clients set themselves, while the service's
  // own tags say mod=0; those claims must not count.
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
      // The pause is kept in the bot record, so each spelling of the command needs a new one.
      Fresh();
      const std::string pause =
          c.tags.empty() ? ChatLine(c.nick, "lanternhall", word)
                         : TaggedChatLine(c.tags, c.nick, "lanternhall", word);
      // The viewer's card follows on the same connection and probes the result: it is refused if
      // the pause was obeyed and dealt if not.
      const std::string shown =
          Run({pause, TaggedChatLine(viewerTags("2"), "viewer", "lanternhall",
                                     "!card")});
      EXPECT_EQ(bot.replies.cardsPaused, c.pauses);
      // The flag serves as the expected count, with true as 1 and false as 0.
      EXPECT_EQ(Count(shown, "] Cards paused by "), c.pauses) << shown;
      EXPECT_EQ(Count(shown, "] Cards paused: Viewer asked.\n"), c.pauses);
      EXPECT_EQ(Count(shown, "] Card asked for!\n"), !c.pauses);
      // The whole of what the server received is compared. A refused card therefore gets no answer
      // in chat, only its console line, and a disallowed pause gets no answer either.
      EXPECT_EQ(session->Received(),
                c.pauses ? "PRIVMSG #lanternhall :Cards paused.\r\n"
                         : "@reply-parent-msg-id=2 " + std::string(kReply) +
                               "Rock\r\n");
    }
  }
}

TEST_F(TaggedChatTest, PausesAndResumesTheCardsWithoutDealingAny) {
  std::vector<Card> heard;  // written by the handler's thread alone
  // The listener fills the local vector from the watcher thread. The test reads it only after
  // ShutDown has joined that thread, so no lock is needed.
  bot.replies.cardListeners.push_back(
      [&heard](const Card& c) { heard.push_back(c); });
  // Long enough to outlast the test: if the refused ask v1 started the viewer's cooldown, the ask
  // v2 after the resume would be turned down.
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
  // The replies are spaced out, hence the long limit. Waiting for the full length before shutting
  // down gives all three time to arrive, and the comparison afterwards also catches anything sent
  // beyond them.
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
    // Each search starts where the last step was found, so the steps must appear in this order and
    // not merely somewhere in the output.
    at = shown.find(step, at);
    ASSERT_NE(at, std::string::npos) << shown;
  }
  EXPECT_EQ(Count(shown, "Cards paused by"), 1);  // the second changed nothing
  EXPECT_EQ(Count(shown, "asked."), 1);           // once a pause
  EXPECT_EQ(Count(shown, "Card asked for!"), 1);
  // The pause's messages are no cards.
  ASSERT_EQ(heard.size(), 1u);
  // The refused asks used up no number: the first card dealt is still card 1.
  EXPECT_EQ(heard[0].n, 1u);
  EXPECT_EQ(bot.replies.cardsAnswered, 1u);
  // The one entry belongs to the viewer who got the card. The login "other" asked only during the
  // pause and was not entered.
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
  // Stopping asks for more than pausing does: the broadcaster badge alone, with room-id 1 and
  // user-id 5, is not enough here. In the last case the nick equals the channel, but the source
  // room 2000 differs from room 1000, so the name does not count.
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
    // One capture serves all the cases, so the count at the end looks only at what was printed
    // from here on.
    const size_t before = console.Text().size();
    Watch();
    session->SendLine(TaggedChatLine(c.tags, c.nick, "lanternhall", "!tbdown"));
    // Works as a fence: lines are handled in order, so a PONG proves that the command before it
    // was handled and the bot went on.
    session->SendLine("PING :tmi.twitch.tv");
    if (c.stops) {
      ASSERT_TRUE(session->WaitForClose());
      // The watcher thread writes result, so it is joined before result is read. TearDown then
      // finds nothing left to join.
      watcher.join();
      EXPECT_TRUE(result);
    } else {
      ASSERT_TRUE(session->WaitFor("PONG :tmi.twitch.tv\r\n"));
      ShutDown();
    }
    // One shutdown either way: from the case's own line if it stops the bot, otherwise from the
    // owner's command that ShutDown sends.
    EXPECT_EQ(Count(console.Text().substr(before), "Shutdown command received"),
              1);
  }
}

TEST_F(TaggedChatTest, DealsToAnotherChannelOfASharedChatOnlyWhenTold) {
  const std::string elsewhere =
      "badges=moderator/1;display-name=Guest;id=g1;mod=1;room-id=1000;"
      "source-room-id=2000;user-id=5";
  // Also a shared chat's message, but its source room equals its room, so it was written in this
  // channel and its moderator counts.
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
    // Set after Fresh, which replaces the whole bot record, and before Run starts the handler.
    bot.options.sharedChat = c.shared;
    // The card goes first, because a pause obeyed ahead of it would refuse the card and spoil its
    // count.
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
    // Runs past the line break to the "[" that opens the next line's stamp, so the check below can
    // tell where the next line begins.
    std::string echo;  // the end of the last line's echo
    std::string chat;  // the end of its chat line
    int cards;
    bool paused;
  };
  // The resume case pauses in the joined channel first, since an obeyed resume shows only when
  // there is a pause to lift.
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
    // Must stop the test here, as the position is used in the arithmetic below.
    ASSERT_NE(echo, std::string::npos) << shown;
    // Index of that closing "[", the start of the next line. For "#elsewhere :!card\n[", which has
    // 19 characters, it is echo + 18.
    const size_t next = echo + c.echo.size() - 1;
    // Cuts out exactly the line after the echo, line break included, so the chat line has to
    // follow at once with nothing in between.
    EXPECT_EQ(
        shown.substr(next, shown.find('\n', next) + 1 - next).ends_with(c.chat),
        true)
        << shown;
    EXPECT_EQ(Count(shown, "] Card asked for!\n"), c.cards) << shown;
    // Checked at the server too: a card elsewhere brings no reply, and the one to "LanternHall" is
    // answered in the joined channel under its lower-case name.
    EXPECT_EQ(Count(session->Received(), kReply), c.cards);
    EXPECT_EQ(bot.replies.cardsPaused, c.paused);
    EXPECT_EQ(Count(session->Received(), "Cards are back."), 0);
    // Only Run's own shutdown, to the joined channel, stopped the bot.
    EXPECT_EQ(Count(shown, "PRIVMSG #lanternhall :!tbdown\n"), 1) << shown;
    EXPECT_EQ(Count(shown, "Shutdown command received"), 1) << shown;
  }
}

}  // namespace
}  // namespace chorusdeck::tagged_chat_test
