// The chat as the service sends it with tags and commands granted: the
// pure readings of the tags first, then the bot's card replies against
// the fake server.
#include <gtest/gtest.h>

#include "chat/tagged_chat_fixture.h"

namespace chorusdeck::tagged_chat_test {
namespace {

// The grant hangs on one thing: twitch.tv/tags as a whole word in the list after ":" of an ACK
// that tmi.twitch.tv itself sends. Its place in the list and its neighbours do not matter, but
// commands without tags is no grant. The PRIVMSG row shows why the start of the line counts: a
// viewer can type the text of an ACK into the chat.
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

// A mention goes only if it is "@", a login of letters, digits and underscores, and then a space;
// in the other rows the message comes back unchanged. "@someone " leaves the empty text, while
// "@someone" without the space is kept whole.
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
  // One byte over the limit makes it no login, so the message is expected back whole, with neither
  // the mention nor the first 25 letters cut off.
  const std::string tooLong = "@" + std::string(26, 'a') + " !card";
  EXPECT_EQ(DropReplyMention(longest), "!card");
  EXPECT_EQ(DropReplyMention(tooLong), tooLong);
}

// The texts are pinned word for word because the console puts them after "did not post ...: " and
// ends them with a full stop, so a reason has no capital at its start and no full stop of its own.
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
  // Ids that refuse nothing, an id cut by one letter, the empty id and one in capitals give no
  // reason: the match is exact, on the whole id and its case.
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
  // Owner and moderator are separate answers. The broadcaster badge with room-id=1 and user-id=2
  // makes a moderator but no owner, and the owner by name needs no tags at all. Tags with a
  // leading "+" are set by the sender's own client, so "+mod=1" must count for nothing.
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
    // Ownership comes from the login being the channel's name or from room-id and user-id being
    // equal. Two empty ids are equal as well, yet must not make an owner, hence the row "ids both
    // empty".
    EXPECT_EQ(IsChannelOwner(c.login, "lanternhall", c.tags), c.owner);
    EXPECT_EQ(IsModerator(c.tags), c.moderator);
    // A message is from another channel when source-room-id is set and differs from room-id: 2000
    // against 1000 is, 1000 against 1000 is not. An empty source counts as none, while a source
    // with no room-id to compare it with counts as another channel.
    EXPECT_EQ(IsFromOtherChannel(c.tags), c.otherChannel);
  }
}

// A user is given back only for a CLEARCHAT in exactly this channel with a name after the colon.
// The row with lanternhall2 guards against comparing only the start of the channel's name, and
// nullopt also covers a clearing of the whole chat, which is about no single user.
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

TEST_F(TaggedChatTest, AsksForTheCapabilitiesFirstAndWorksWhateverTheAnswer) {
  // Both messages are sent in each case, this one and a plain one from viewer2. Which of them gets
  // the first reply tells whether the bot reads tags.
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
    // The console's text is cut at this length further down, so that the counts see only what the
    // present case printed.
    const size_t before = console.Text().size();
    Connect(bot);
    JoinChannel(bot);
    session = server.Accept();
    ASSERT_TRUE(session);
    const std::string login = testing::LoginLines("oauth:testtoken");
    // The whole login is awaited and compared before the server gives its answer about the
    // capabilities. A bot that held back part of the login until that answer came would fail here,
    // and with kSilence it would wait for ever.
    ASSERT_TRUE(session->WaitForBytes(login.size()));
    EXPECT_EQ(session->Received(), login);
    ASSERT_TRUE(session->AnswerCapabilities(c.answer));
    // The handler starts only after the server's answer is sent, and runs on its own thread so
    // that the test can play the server meanwhile.
    watcher = std::jthread([this] { result = HandleChat(bot); });
    session->SendLine(tagged);
    session->SendLine(ChatLine("viewer2", "lanternhall", "!card"));
    // With tags granted both messages are cards, but the wait ends after the first reply and the
    // comparison allows nothing behind it: viewer2's answer is still held back by the send limit
    // then.
    ASSERT_TRUE(session->WaitForBytes(login.size() + c.firstReply.size()));
    EXPECT_EQ(session->Received().substr(login.size()), c.firstReply);
    ShutDown();
    const std::string shown = WithoutColour(console.Text().substr(before));
    // The bool turns into the expected count: 1 when the tags were granted, 0 when the tagged line
    // is no chat message. The line from viewer2 is shown once in each case.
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
  // Only a non-empty id made of plain characters goes into the reply tag; otherwise the card is
  // still answered, as a plain message. In the escaped form of message tags "\s" stands for a
  // space and "\:" for a ";", and these would end the tag section or the tag if they were sent
  // back decoded.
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
    // The whole of what the server received is compared, so a reply without a usable id must carry
    // no tag at all, not one with an empty value.
    EXPECT_EQ(session->Received(),
              std::string(c.start) + "Your prompt is : Rock\r\n");
  }
}

TEST_F(TaggedChatTest, ReadsACardTypedAsAReplyToSomeone) {
  // These tags in front of the viewer's own are what makes a message a reply. The same text
  // without them, as in the third case, must keep its mention and so is no card.
  const std::string reply =
      "reply-parent-msg-id=9eb37414;reply-parent-user-login=someone;";
  struct Case {
    std::string tags;
    std::string text;
    int cards;
  };
  // "@SomeOne   !Card please" goes through two steps: the mention and one space are dropped, then
  // the command's parser skips the two spaces left and takes "!Card" in spite of its capital. The
  // last row shows that a reply need not hold a mention.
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

// The service refuses a message equal to one sent shortly before, so the second "Rock" gets a
// space and the invisible character U+034F (bytes cd 8f) at its end. The third goes without them
// again, since it only has to differ from the one just before it. A differing reply tag does not
// replace the mark: both modes expect it.
TEST_F(TaggedChatTest, MarksARepeatedReplySoThatItIsPosted) {
  for (const ReplyMode mode : {ReplyMode::kThread, ReplyMode::kPlain}) {
    SCOPED_TRACE(mode == ReplyMode::kThread ? "thread" : "plain");
    Fresh();
    bot.options.replyMode = mode;
    Watch();
    for (const char* id : {"r1", "r2", "r3"}) {
      // Three logins, vr1 to vr3, ask for one card each, so a cooldown kept for each viewer cannot
      // hold back any of them.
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
    // The time allowed is long because the second and the third reply each wait for the send
    // limit.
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
    // A cooldown this long outlasts the test: if the refused card had started it, the second card
    // below would be turned away and the counts would show it.
    bot.replies.cooldown.length = 60s;
    std::vector<Card> heard;  // written by the handler's thread alone
    bot.replies.cardListeners = {
        [&heard](const Card& c) { heard.push_back(c); }};
    const size_t before = console.Text().size();
    Watch();
    session->SendLine(
        TaggedChatLine(viewerTags("c1"), "viewer", "lanternhall", "!card"));
    // A refusal speaks of a message already sent, so the NOTICE may go out only after the bot's
    // reply line has reached the server.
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
    // Both cards were asked for and neither met a cooldown, so the refusal of the first left the
    // viewer free to ask again.
    EXPECT_EQ(Count(shown, "] Card asked for!\n"), 2);
    EXPECT_EQ(Count(shown, "within the cooldown"), 0);
    // The count heeds the case of letters: "Card for" is the line of an answered card, while the
    // refusal above says "the card for" and is not counted.
    EXPECT_EQ(Count(shown, "Card for"), 0);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(bot.replies.cardsAnswered, 0u);
    // The cooldown is kept under the login, "viewer", not under the name "Viewer" that the console
    // shows.
    EXPECT_FALSE(bot.replies.cooldown.viewers.contains("viewer"));
  }
}

TEST_F(TaggedChatTest, ACardIsAnsweredOnceNoRefusalCameInTime) {
  // A sent card counts as answered only when this time has passed without a refusal. The short
  // window lets the test get past it quickly, so that the NOTICE sent later comes too late.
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
  // This line on the console marks the end of the window, so the next NOTICE is sure to find the
  // card already answered.
  ASSERT_TRUE(WaitForConsole(console, "] Card for Viewer: Rock\n"));
  // Too late for the card: the streamer hears of it all the same.
  session->SendLine(
      "@msg-id=msg_slowmode :tmi.twitch.tv NOTICE #lanternhall :Slow.");
  // Another channel's NOTICE is not about this bot's messages.
  session->SendLine(
      "@msg-id=msg_banned :tmi.twitch.tv NOTICE #forsen :You are banned.");
  ShutDown();
  const std::string shown = WithoutColour(console.Text());
  // After the window the refusal is no longer tied to a viewer, so the text says "the bot's
  // message" instead of "the card for Viewer".
  EXPECT_EQ(Count(shown,
                  "] The chat service did not post the bot's message: "
                  "the chat is in slow mode.\n"),
            1);
  // "did not post" is common to both forms of the report. A count of one therefore shows that
  // neither the subs_on NOTICE nor the one for #forsen was reported.
  EXPECT_EQ(Count(shown, "did not post"), 1);
  // The listener heard of the card once, and the late refusal neither took that back nor called it
  // again.
  EXPECT_EQ(heard.size(), 1u);
}

}  // namespace
}  // namespace chorusdeck::tagged_chat_test
