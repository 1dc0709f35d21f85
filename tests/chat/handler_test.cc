// The chat handler: its parsers, and what it does with each line and
// command the service sends.
#include <gtest/gtest.h>

#include "chat/handler_fixture.h"
#include "support/line_patterns.h"

namespace chorusdeck::handler_test {
namespace {

// The whole line is compared, byte for byte, so the line ending has to be gone before IsKeepAlive
// sees it: the row that still has its \r is refused.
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
    // EXPECT_EQ carries on after a mismatch, so one run can report several bad rows, and the trace
    // names the line of each.
    SCOPED_TRACE(line);
    EXPECT_EQ(IsKeepAlive(line), keepAlive);
  }
}

// Letter case counts, and so does the place of the word: a viewer who types RECONNECT in chat
// sends a PRIVMSG line, which must not make the bot drop its connection.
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

// Joins, notices and keep-alives yield nullopt, and so does a chat line that still carries its
// tags. Tags must therefore be split off before a line is passed to ParseChatLine.
TEST(ParseChatLine, FindsNickAndTextOfChatMessagesOnly) {
  struct Case {
    std::string line;
    // Empty when the line must be refused; otherwise the nick and the text expected from it.
    std::optional<std::pair<std::string, std::string>> nickAndText;
  };
  // The literals with \x01 are broken before ACTION because a hex escape takes in all the hex
  // digits that follow it, and A and C are such digits.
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
    // ASSERT, not EXPECT: if only the parser found a message, the checks below would read an empty
    // c.nickAndText.
    ASSERT_EQ(parsed.has_value(), c.nickAndText.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->userName, c.nickAndText->first);
      EXPECT_EQ(parsed->msgType, "PRIVMSG");
      EXPECT_EQ(parsed->msg, c.nickAndText->second);
      // The channel, without '#': what follows " #" up to a space.
      const size_t hash = c.line.find(" #") + 2;
      // With no text part there is no space after the channel, so find returns npos. The count is
      // then far too large and substr cuts it at the end of the line: "... PRIVMSG #c" still gives
      // "c".
      EXPECT_EQ(parsed->channel,
                c.line.substr(hash, c.line.find(' ', hash) - hash));
    }
  }
}

// ParseChatLine stands for MsgRegex: the same lines, the same groups, as
// views of the line.
TEST(ParseChatLine, AgreesWithMsgRegex) {
  // A pattern that failed to compile would match nothing, and the loop would report puzzling
  // differences. Stopping here shows RE2's own error instead.
  ASSERT_TRUE(testing::MsgPattern().ok()) << testing::MsgPattern().error();
  std::vector<std::string> lines = DataLines("twitch-lines.txt");
  const std::vector<std::string> tagged = DataLines("twitch-lines.tagged.txt");
  lines.insert(lines.end(), tagged.begin(), tagged.end());
  // These are string_views so that the last one can state its length. Built from a plain char
  // pointer, it would end at the embedded NUL and the bytes behind it would go untested.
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
  // Taken by reference, so that the regex groups and the parser's views point into the same string
  // and their addresses can be compared below.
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
    // RE2 may leave a group that took no part in the match with a null pointer, so for an empty
    // text only the size has to agree.
    if (!text.empty()) {
      EXPECT_EQ(parsed->msg.data(), text.data());
    }
  }
}

// The word ends at the first byte that is not a word byte, so "!card!" and "!card 5" both give
// "card". No space may stand between the bang and the word.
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
      // The word has to begin right behind the bang: in "  !TbDown now" the '!' is at offset 2, so
      // the view must start at offset 3 of msg itself, not in a copy.
      EXPECT_EQ(cmd->data(), msg.data() + msg.find('!') + 1);  // a view
    }
  }
}

// ParseCommand stands for CmdRegex: the same messages, the same word, as a
// view of the text.
TEST(ParseCommand, AgreesWithCmdRegex) {
  ASSERT_TRUE(testing::CmdPattern().ok()) << testing::CmdPattern().error();
  // The 600-byte word would show up a length limit in the parser. The last entry gives its length,
  // 6, so that the NUL and the d behind it are kept.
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
    // ParseCommand works on the text of a message, not on a whole line, so only lines that parse
    // as chat add a case. emplace_back copies the text, which is otherwise just a view of line.
    if (const auto chat = ParseChatLine(line)) texts.emplace_back(chat->msg);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(VisibleText(text));
    re2::StringPiece word;
    // PartialMatch lets other text follow the word, as in "!card please". The pattern itself has
    // to tie the match to the start, since "\t!card" must give no command.
    const bool matches = RE2::PartialMatch(text, testing::CmdPattern(), &word);
    const auto cmd = ParseCommand(text);
    ASSERT_EQ(cmd.has_value(), matches);
    if (!cmd) continue;
    EXPECT_EQ(cmd->data(), word.data());
    EXPECT_EQ(cmd->size(), word.size());
  }
}

// Follows one request all the way: the viewer's line goes in, one reply comes back over the
// session, and the console shows both the message and the notice about the card.
TEST_F(HandleChatTest, AnswersACardWithOnePromptFromTheDeck) {
  Watch();
  session->SendLine(ChatLine("viewer1", "lanternhall", "!card"));
  // The reply may arrive in pieces, so wait for its line end before reading it.
  ASSERT_TRUE(session->WaitFor("\r\n"));
  const std::string reply = session->Received();
  // Both ends are asserted before the prompt is cut out: on a reply shorter than the prefix and
  // the line end together, the unsigned length below would wrap around.
  ASSERT_TRUE(reply.starts_with(kReplyStart)) << reply;
  ASSERT_TRUE(reply.ends_with("\r\n"));
  // What remains once the fixed start and the two bytes of "\r\n" are taken off.
  const std::string prompt =
      reply.substr(kReplyStart.size(), reply.size() - kReplyStart.size() - 2);
  // The prompt picked is not fixed, so the test asks only that it is one of the selectable ones.
  EXPECT_NE(
      std::find(selectablePrompts.begin(), selectablePrompts.end(), prompt),
      selectablePrompts.end());
  ShutDown();
  // Counted after the shutdown, over all that was received, so that a second reply sent after the
  // first one is noticed too.
  EXPECT_EQ(Count(session->Received(), "PRIVMSG"), 1);
  const std::string text = console.Text();
  // The chat message is shown in green (0;32) and the notice in cyan (0;36). Each ends with a
  // newline followed by the colour reset.
  EXPECT_NE(text.find("\x1b[0;32m["), std::string::npos);
  EXPECT_NE(text.find("] viewer1: !card\n\x1b[0m"), std::string::npos);
  EXPECT_NE(text.find("\x1b[0;36m["), std::string::npos);
  EXPECT_NE(text.find("] Card asked for!\n\x1b[0m"), std::string::npos);
}

// All rows share one session and one console, so the counts are running totals. Each row sends its
// message and then a marker, waits until the marker is shown, and only then compares the number of
// replies.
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
    // Marks where this row's output begins, so that the waits below cannot be satisfied by an
    // earlier reply.
    const size_t before = session->Received().size();
    // The number makes each marker unique; otherwise the wait would end at once on the marker of
    // an earlier row.
    const std::string marker = "done " + std::to_string(++row);
    session->SendLine(ChatLine(c.nick, "lanternhall", c.text));
    session->SendLine(ChatLine("marker", "lanternhall", marker));
    // Lines are handled in the order sent, so once the marker shows, the message before it has
    // been read as well.
    ASSERT_TRUE(WaitForConsole(console, "marker: " + marker + "\n"));
    expected += c.replies;
    if (c.replies) {
      // The marker shows that the message was read, not that its reply has gone out, so a row that
      // earns one waits first for a new byte and then for the end of that line.
      ASSERT_TRUE(session->WaitForBytes(before + 1));
      ASSERT_TRUE(session->WaitFor("\r\n", before));
      // Wait out the pacing so the next earned reply is not held back.
      std::this_thread::sleep_for(kReplyGap);
    }
    EXPECT_EQ(Count(session->Received(), "PRIVMSG"), expected);
  }
  EXPECT_TRUE(watcher.joinable());
  ShutDown();
  // The single notice comes from ShutDown() itself, so the !tbdown rows from "viewer" and
  // "LanternHall" have added none.
  EXPECT_EQ(Count(console.Text(), "Shutdown command received"), 1);
  // Also catches a card granted to a row that should earn none, even if its reply had not yet
  // arrived when that row was checked.
  EXPECT_EQ(Count(console.Text(), "Card asked for!"), expected);
}

// Each round starts a new watch on the same fixture. Leading spaces, trailing words and letter
// case make no difference to the owner's command.
TEST_F(HandleChatTest, TheOwnerStopsItWithTbdownInAnyCase) {
  int round = 0;
  for (const std::string_view text : {"!TBDOWN", "  !TbDown now"}) {
    SCOPED_TRACE(text);
    ++round;
    Watch();
    session->SendLine(ChatLine("lanternhall", "lanternhall", text));
    ASSERT_TRUE(session->WaitForClose());
    // The watcher has to be joined before result is read, so that the watch is over and its
    // outcome settled.
    watcher.join();
    EXPECT_TRUE(result);
    // The console keeps the text of both rounds, so the count equals the round: 1 after the first,
    // 2 after the second.
    EXPECT_EQ(Count(console.Text(), "Shutdown command received"), round);
  }
}

// The options and the deck are set before Watch(). The list given replaces the usual words, and a
// deck of one prompt makes the reply predictable.
TEST_F(HandleChatTest, AnswersTheCardWordsItIsGivenWithItsOwnWords) {
  bot.options.cardCommands = {"card", "karte"};
  bot.options.replyText = "@{nick} sing: {prompt} ({nick})";
  selectablePrompts = {"{nick} Rock"};  // not read again once put in
  Watch();
  // Not in the list, so it must earn nothing. It is sent first, so a reply to it would show up in
  // the comparison of the whole output below.
  session->SendLine(ChatLine("other", "lanternhall", "!prompt"));
  session->SendLine(ChatLine("viewer", "lanternhall", "!KARTE"));
  ASSERT_TRUE(session->WaitFor("\r\n"));
  ShutDown();
  // Both {nick} marks of the template become "viewer" and {prompt} becomes "{nick} Rock". The
  // {nick} that came in with the prompt stays as it is, so a prompt cannot bring in marks of its
  // own.
  EXPECT_EQ(session->Received(),
            "PRIVMSG #lanternhall :@viewer sing: {nick} Rock (viewer)\r\n");
  EXPECT_EQ(Count(console.Text(), "Card asked for!"), 1);
}

TEST_F(HandleChatTest, AnswersOnlyTheExactKeepAlive) {
  Watch();
  // The two near misses go first: when the PONG for the third line arrives, they have already been
  // handled, and the exact comparison shows that they got no answer.
  session->SendLine("PING :tmi.twitch.tv ");
  session->SendLine("PING :irc.example.org");
  session->SendLine("PING :tmi.twitch.tv");
  ASSERT_TRUE(session->WaitFor("PONG :tmi.twitch.tv\r\n"));
  ShutDown();
  EXPECT_EQ(session->Received(), "PONG :tmi.twitch.tv\r\n");
  // Every line is echoed, keep-alives included.
  EXPECT_EQ(Count(console.Text(), "] PING :"), 3);
}

// Sends the sample in one piece, so the handler also has to split many lines that arrive together.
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
  // The keep-alive is the one line of the sample with an answer, so its echo is awaited before the
  // shutdown.
  ASSERT_TRUE(WaitForConsole(console, "] PING :tmi.twitch.tv\n"));
  ShutDown();
  // The one keep-alive is answered; no line of the sample asks for a card.
  EXPECT_EQ(session->Received(), "PONG :tmi.twitch.tv\r\n");
  // Each chat message opens with one green code, so the codes must match the number of lines that
  // ParseChatLine accepted.
  EXPECT_EQ(Count(console.Text(), "\x1b[0;32m"), chat + 1);  // + the shutdown
  // Guards the check above, which would prove little if the sample were empty or the parser
  // refused its lines.
  EXPECT_GT(chat, 20);
}

// The text tries to set the terminal's title, ring its bell, clear the screen and change the
// colour, the last through U+009B in its two-byte UTF-8 form. The percent signs show that chat
// text is never used as a format string.
TEST_F(HandleChatTest, ShowsServerTextWithControlBytesMadeVisible) {
  Watch();
  session->SendLine(ChatLine("viewer", "lanternhall",
                             "\x1b]0;owned\x07\x1b[2J \xc2\x9b"
                             "31m red 100% %s"));
  // The text appears twice, in the echo of the raw line and in the viewer's message, so wait for
  // both.
  ASSERT_TRUE(WaitForConsole(console, "100% %s", 2));
  ShutDown();
  const std::string text = console.Text();
  // The console's own colour codes also begin with an escape byte, so the checks look for the
  // viewer's whole sequences and not for that byte alone.
  EXPECT_EQ(text.find("\x1b]"), std::string::npos);
  EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(text.find("\x07"), std::string::npos);
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(
      text.find("viewer: \\x1b]0;owned\\x07\\x1b[2J \\u009b31m red 100% %s\n"),
      std::string::npos);
}

// The emoji is f0 9f 98 80 and the euro sign e2 82 ac. Several of these bytes lie between 0x80 and
// 0x9f, so escaping byte by byte, without decoding UTF-8, would break both characters.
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

// The long line begins with "!card", so handling its kept beginning as a chat message would earn a
// reply and make the count 2.
TEST_F(HandleChatTest, ShortensAnOverlongLineAndGoesOn) {
  Watch();
  const std::string huge =
      ChatLine("viewer", "lanternhall", "!card " + std::string(100000, 'y'));
  session->SendLine(huge);
  session->SendLine("PING :tmi.twitch.tv");
  // The PONG proves that the rest of the long line was dropped up to its end and that the next
  // line was read whole.
  ASSERT_TRUE(session->WaitFor("PONG"));
  session->SendLine(ChatLine("viewer", "lanternhall", "!card"));
  ASSERT_TRUE(session->WaitFor(kReplyStart));
  ShutDown();
  const std::string text = console.Text();
  // The notice gives the length of the line as sent, without its line end, not the length of the
  // part shown.
  EXPECT_NE(text.find("... (line of " + std::to_string(huge.size()) +
                      " bytes, shortened)\n"),
            std::string::npos);
  // Not a chat message: one card reply only, for the short line.
  EXPECT_EQ(Count(session->Received(), "PRIVMSG"), 1);
  // The line is over 100000 bytes long, so a total below 4096 shows that only a small part of it
  // was printed.
  EXPECT_LT(text.size(), 4096u);
}

// The first two notices share one hint. The 001 line means that a login was accepted, so the next
// refusal is explained again, and the last two notices share the second hint.
TEST_F(HandleChatTest, ExplainsARejectedLoginOnceUntilALoginIsAccepted) {
  Watch();
  session->SendLine(":tmi.twitch.tv NOTICE * :Login authentication failed");
  session->SendLine(":tmi.twitch.tv NOTICE * :Improperly formatted auth");
  session->SendLine(":tmi.twitch.tv 001 chorusdeck :Welcome, GLHF!");
  session->SendLine(":tmi.twitch.tv NOTICE * :Login authentication failed");
  session->SendLine(":tmi.twitch.tv NOTICE * :Invalid NICK");
  // This is the last line sent, so when it shows, the ones before it have been handled.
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
  // The count alone would also accept two hints on the same side of the welcome, so the first and
  // the last are placed on either side of it.
  const size_t welcome = text.find(" 001 chorusdeck ");
  EXPECT_LT(text.find(hint), welcome);
  EXPECT_GT(text.rfind(hint), welcome);
  // Still set, because no welcome followed the last refusals.
  EXPECT_TRUE(bot.session.loginRejected);
  // The hint names the file and its member but must not show the token.
  EXPECT_EQ(text.find("testtoken"), std::string::npos);
}

// A JOIN counts if its nick is the bot's and its channel ends the line. A 353 or 366 counts if it
// is addressed to the bot and names the channel, whoever is listed; 353 also needs the sign, '='
// or '@', before the channel.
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
    // The name is given with a capital C, so the lines that spell it "chorusdeck" or "ChorusDeck"
    // match only if letter case is ignored.
    EXPECT_EQ(ConfirmsJoin(c.line, "Chorusdeck", "lanternhall"), c.confirms);
  }
}

// The server name has to end right before the number, and a 001 in a viewer's text does not count.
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

TEST(UtcTime, IsRfc3339InUtcToTheSecond) {
  using namespace std::chrono;
  const sys_seconds t = sys_days{2026y / December / 20} + 12h + 31min + 4s;
  EXPECT_EQ(UtcTime(t), "2026-12-20T12:31:04Z");
  // Parts of a second are cut off, not rounded: 4.999 seconds stays 04, where rounding would give
  // 05.
  EXPECT_EQ(UtcTime(t + 999ms), "2026-12-20T12:31:04Z");
  EXPECT_EQ(UtcTime(system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace chorusdeck::handler_test
