// What the bot shows of the tagged chat: display names, disguised
// characters, its own timeout or ban, and the tags themselves.
#include <gtest/gtest.h>

#include "chat/tagged_chat_fixture.h"

namespace chorusdeck::tagged_chat_test {
namespace {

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
}  // namespace chorusdeck::tagged_chat_test
