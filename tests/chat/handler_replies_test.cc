// The chat handler's card replies: their pace, their queue, and who is
// told of each once it is written.
#include <gtest/gtest.h>

#include "chat/handler_fixture.h"

namespace chorusdeck::handler_test {
namespace {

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

}  // namespace
}  // namespace chorusdeck::handler_test
