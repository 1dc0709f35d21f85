// The real executable, run as a child process with a controlled
// environment against the fake chat server: whole sessions, the card
// replies and a rejected login.
#include <gtest/gtest.h>

#include "e2e/executable_fixture.h"

namespace chorusdeck::executable_test {
namespace {

// Plays the chat service for a real child process and checks what it sends, prints and returns.
// The tests share one course: write credentials, start the child with the server's port in
// CHORUSDECK_SERVER, accept its connection, wait for the full login, exchange chat lines, and end
// with a !tbdown from the channel's own user, after which the child must exit with 0. Received()
// holds what the bot has sent on a connection from its start, so replies are read from an offset
// just past the login.
TEST_F(ExecutableTest, RunsWholeSessionsAgainstAChatServer) {
  // This has to run before the TLS case reads SSL_CERT_FILE from the test's own environment, since
  // a null result there could not be made into a string.
  testing::TrustTestAuthority();
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::string> env;
    std::string channel;  // as the bot must join it
    std::string nick;
    std::string outsider;  // a viewer whose !tbdown is ignored
  };
  // In the last case lanternhall is the outsider: once another channel is set, the default
  // channel's name must carry no right to stop the bot. MyChannel is joined in lower case, while
  // the nick keeps its capitals.
  const Case cases[] = {
      {"plain text", false, {}, "lanternhall", "Chorusdeck", "viewer"},
      {"TLS", true, {}, "lanternhall", "Chorusdeck", "viewer"},
      {"own channel and nick",
       false,
       {"CHORUSDECK_CHANNEL=MyChannel", "CHORUSDECK_NICK=MyBot"},
       "mychannel",
       "MyBot",
       "lanternhall"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The choice between the two constructors is made at run time, and emplace builds the server
    // in place.
    std::optional<FakeChatServer> server;
    if (c.tls) {
      server.emplace(TlsIdentity::ForLoopback());
    } else {
      server.emplace();
    }
    std::vector<std::string> env = c.env;
    env.push_back("TWITCH_OAUTH_JSON=" + credentials);
    env.push_back("CHORUSDECK_SERVER=" + std::string(c.tls ? "" : "irc://") +
                  "127.0.0.1:" + server->port());
    if (c.tls)
      env.push_back("SSL_CERT_FILE=" +
                    std::string(std::getenv("SSL_CERT_FILE")));
    auto child = ChildProcess::Start(bot(BaseEnvironment(home, env)));
    ASSERT_TRUE(child) << child.error().message;

    auto session = server->Accept();
    ASSERT_TRUE(session);
    const std::string login = LoginLines(kPassword, c.nick, c.channel);
    ASSERT_TRUE(session->WaitForBytes(login.size()));
    EXPECT_EQ(session->Received(), login);

    // The outsider's !tbdown is handled before the card, so the reply
    // shows it was ignored.
    session->SendLine(ChatLine(c.outsider, c.channel, "!tbdown"));
    session->SendLine(ChatLine("viewer", c.channel, "!card"));
    const std::string reply = lineFrom(*session, login.size());
    const std::string start = "PRIVMSG #" + c.channel + " :Your prompt is : ";
    ASSERT_TRUE(reply.starts_with(start)) << reply;
    // The 2 taken off is the CR LF that ends the line.
    const std::string prompt =
        reply.substr(start.size(), reply.size() - start.size() - 2);
    // The prompt can be looked up in the built-in list alone because no deck file adds to it here.
    EXPECT_NE(std::find(chorusdeck::chorusdeck.begin(),
                        chorusdeck::chorusdeck.end(), prompt),
              chorusdeck::chorusdeck.end())
        << prompt;

    session->SendLine(ChatLine(c.channel, c.channel, "!tbdown"));
    EXPECT_TRUE(session->WaitForClose());
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(session->Received(), login + reply);  // nothing else was sent

    const std::string out = masked(child->out());
    EXPECT_TRUE(out.starts_with(preamble())) << out;
    // The output ends with a newline and the colour reset. Searching from 6 before the end passes
    // over that newline and finds the one that closes the line before. The piece starts with a
    // reset because the previous line's own comes after its newline. QuoteMeta is needed as the
    // colour codes and [STAMP] hold characters special in a pattern.
    EXPECT_TRUE(RE2::FullMatch(
        out.substr(out.rfind("\n", out.size() - 6) + 1),
        RE2::QuoteMeta(std::string(kColourEnd) + std::string(kYellow) +
                       "[STAMP] Closed connection from 127.0.0.1! | Live "
                       "for: ") +
            R"([0-9]+\.[0-9]{6}s\n)" + RE2::QuoteMeta(std::string(kColourEnd))))
        << out;
    EXPECT_EQ(Count(out, "Closed connection from"), 1);
    // The plain-text cases must warn exactly once about the token, and the TLS case not at all.
    EXPECT_EQ(
        Count(out, streamerWarning("Warning: plain-text connection to "
                                   "127.0.0.1:" +
                                   server->port() +
                                   "; the login token goes out unencrypted.")),
        c.tls ? 0 : 1);
    EXPECT_EQ(Count(out, "Shutdown command received"), 1);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_EQ(child->err(), "");
  }
}

TEST_F(ExecutableTest, DealsOnlyTheNamedDeckWithTheBuiltInPromptsOff) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  // These are the same four names as in the JSON below and must be changed together with it.
  const std::vector<std::string> deck = {"Chanson", "Fado", "Lied", "Schlager"};
  const std::string deckFile = scratch.Write(
      "deck.json", R"({"strings": ["Chanson", "Fado", "Lied", "Schlager"]})");
  FakeChatServer server;
  auto child = ChildProcess::Start(bot(BaseEnvironment(
      home, {"TWITCH_OAUTH_JSON=" + credentials, "CHORUSDECK_DECK=" + deckFile,
             "CHORUSDECK_BUILTIN=off",
             "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()})));
  ASSERT_TRUE(child) << child.error().message;
  auto session = server.Accept();
  ASSERT_TRUE(session) << child->out();
  const std::string login = defaultLogin();
  ASSERT_TRUE(session->WaitForBytes(login.size()));
  // Every card comes from the file (the reply desk paces them: three
  // take two seconds).
  size_t from = login.size();
  const std::string start = "PRIVMSG #lanternhall :Your prompt is : ";
  // `from` moves on by the length of each reply, so each round reads the line after the last one
  // and not the first card again.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    session->SendLine(ChatLine("lanternhall", "lanternhall", "!card"));
    const std::string reply = lineFrom(*session, from);
    ASSERT_TRUE(reply.starts_with(start)) << reply;
    from += reply.size();
    std::string prompt =
        reply.substr(start.size(), reply.size() - start.size() - 2);
    // Four prompts repeat within 30 seconds: a repeat carries the mark that
    // keeps the service from dropping it.
    if (prompt.ends_with(kRepeatMark)) {
      prompt.resize(prompt.size() - kRepeatMark.size());
    }
    EXPECT_NE(std::find(deck.begin(), deck.end(), prompt), deck.end())
        << prompt;
  }
  session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_EQ(child->Wait(), 0);
  // The 4 available prompts are the file's own, so no built-in one was counted.
  EXPECT_TRUE(child->out().starts_with("Read  4  prompts from `" + deckFile +
                                       "`\n4  prompts available.\n"))
      << child->out();
}

TEST_F(ExecutableTest, AnswersItsOwnCardWordsWithItsOwnReply) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  FakeChatServer server;
  auto child = ChildProcess::Start(bot(BaseEnvironment(
      home, {"TWITCH_OAUTH_JSON=" + credentials,
             "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port(),
             "CHORUSDECK_REPLY_TEXT=@{nick} sing: {prompt}!",
             "CHORUSDECK_CARD_COMMANDS=card,karte"})));
  ASSERT_TRUE(child) << child.error().message;
  auto session = server.Accept();
  ASSERT_TRUE(session) << child->out();
  const std::string login = defaultLogin();
  ASSERT_TRUE(session->WaitForBytes(login.size()));
  // The capitals check that a configured card word is matched without regard to case. The sender's
  // name, viewer, must then fill {nick} in the reply.
  session->SendLine(ChatLine("viewer", "lanternhall", "!KARTE"));
  const std::string reply = lineFrom(*session, login.size());
  const std::string start = "PRIVMSG #lanternhall :@viewer sing: ";
  ASSERT_TRUE(reply.starts_with(start)) << reply;
  ASSERT_TRUE(reply.ends_with("!\r\n")) << reply;
  // Three characters go here, one more than for the default reply: the '!' of the template and the
  // CR LF.
  const std::string prompt =
      reply.substr(start.size(), reply.size() - start.size() - 3);
  EXPECT_NE(std::find(chorusdeck::chorusdeck.begin(),
                      chorusdeck::chorusdeck.end(), prompt),
            chorusdeck::chorusdeck.end())
      << prompt;
  session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_TRUE(session->WaitForClose());
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(session->Received(), login + reply);
  const std::string out = masked(child->out());
  EXPECT_EQ(Count(out, std::string(kCyan) + "[STAMP] Card asked for!\n"), 1);
  // The console shows the prompt through VisibleText, so the raw text from the chat line would not
  // do for the comparison.
  EXPECT_EQ(Count(out, std::string(kCardStyle) +
                           "[STAMP] Card for viewer: " + VisibleText(prompt) +
                           "\n" + std::string(kColourEnd)),
            1)
      << out;
}

TEST_F(ExecutableTest, ExplainsARejectedLoginAndTriesAgain) {
  const std::string credentials = scratch.Write(
      "oauth.json", R"({"password": ")" + std::string(kPassword) + R"("})");
  FakeChatServer server;
  auto child = ChildProcess::Start(bot(BaseEnvironment(
      home, {"TWITCH_OAUTH_JSON=" + credentials,
             "CHORUSDECK_SERVER=irc://127.0.0.1:" + server.port()})));
  ASSERT_TRUE(child) << child.error().message;
  const std::string login = defaultLogin();

  auto refused = server.Accept();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->WaitForBytes(login.size()));
  refused->SendLine(":tmi.twitch.tv NOTICE * :Login authentication failed");
  const std::string hint =
      "The chat service refused the login. In the credentials file " +
      credentials + " the \"password\" member must be";
  // The connection is still open at this point, so the hint must come from the notice itself and
  // not from the loss of the connection.
  ASSERT_TRUE(child->WaitForOutput(hint)) << child->out();
  refused->Close();

  // Closing the first session sends the bot back to connect again, and this second one must
  // receive the same login in full.
  auto again = server.Accept();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->WaitForBytes(login.size()));
  EXPECT_EQ(again->Received(), login);
  again->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
  EXPECT_EQ(child->Wait(), 0);

  const std::string out = child->out();
  // The hint appears once for the one refusal; the login that follows without a notice must not
  // bring it up again.
  EXPECT_EQ(Count(out, hint), 1);
  EXPECT_EQ(Count(out, "Starting bot again..."), 1);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace chorusdeck::executable_test
