/*
 * Checks how a line from the chat service turns into a ChatEvent. IrcEvent is given a line already
 * split from its tags and reads it in the light of the bot's session, where it also records that
 * tags were granted. ReadIrcLine takes the raw line with its full length, shows it on the console
 * and returns the event. Events are mostly compared whole, so a field filled by mistake fails a
 * test as surely as a missing one.
 */
#include "chat/irc/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "chat/bot.h"
#include "chat/chat_event.h"
#include "chat/tags.h"
#include "support/console_capture.h"

namespace chorusdeck {
namespace {

using testing::ConsoleCapture;
using testing::Count;

// The other fields keep their defaults, so a comparison with this event also requires that the
// reader left them alone.
ChatEvent ofKind(ChatEventKind kind) {
  ChatEvent event;
  event.kind = kind;
  return event;
}

// The room is fixed because the chat lines here are all sent to #lanternhall; it is kept without
// the '#'.
ChatEvent message(std::string_view login, std::string_view text) {
  ChatEvent event = ofKind(ChatEventKind::kMessage);
  event.login = login;
  event.text = text;
  event.room = "lanternhall";
  return event;
}

TEST(IrcEvent, MakesTheEventEachLineCarries) {
  struct Case {
    std::string_view line;
    ChatEvent event;
  };
  // The broadcaster badge alone has to set both roles, and "Hank\sB" in the tag has to come out as
  // "Hank B".
  ChatEvent card = message("hank", "!card");
  card.id = "abc-1";
  card.displayName = "Hank B";
  card.roles.owner = true;
  card.roles.moderator = true;
  // The line's id, once unescaped, is "not an id". With spaces in it, it is not accepted, so the
  // expected id stays empty.
  ChatEvent shared = message("hank", "!card");
  shared.sourceRoom = "2";
  // The mention stays in the text; the reply is told by its tag, and still counts as a command for
  // which tags are looked up.
  ChatEvent reply = message("hank", "@chorusdeck !card");
  reply.reply = true;
  ChatEvent notice = ofKind(ChatEventKind::kNotice);
  notice.id = "msg_followersonly";
  notice.room = "lanternhall";
  notice.text = "This room is in followers-only mode.";
  // For a timeout the login is the person silenced, taken from the end of the line, and the
  // duration stays text.
  ChatEvent timedOut = ofKind(ChatEventKind::kClear);
  timedOut.room = "lanternhall";
  timedOut.login = "chorusdeck";
  timedOut.duration = "600";
  // An empty pair of braces is a default event: the line gives the bot nothing to act on.
  const Case cases[] = {
      {"PING :tmi.twitch.tv", ofKind(ChatEventKind::kKeepAlive)},
      {"PING :tmi.twitch.tv ", {}},
      {":tmi.twitch.tv RECONNECT", ofKind(ChatEventKind::kReconnect)},
      {":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #lanternhall",
       ofKind(ChatEventKind::kJoined)},
      {":tmi.twitch.tv NOTICE * :Login authentication failed",
       ofKind(ChatEventKind::kLoginRefused)},
      {":tmi.twitch.tv 001 chorusdeck :Welcome, GLHF!",
       ofKind(ChatEventKind::kLoginAccepted)},
      // The tags are looked up for a command, escapes undone.
      {"@badges=broadcaster/1;display-name=Hank\\sB;id=abc-1;room-id=1;"
       "user-id=1 :hank!hank@hank.tmi.twitch.tv PRIVMSG #lanternhall :!card",
       card},
      // ...and not for a text that is none.
      {"@display-name=Hank;id=abc-1;room-id=1;user-id=1 "
       ":hank!hank@hank.tmi.twitch.tv PRIVMSG #lanternhall :hello",
       message("hank", "hello")},
      {"@id=not\\san\\sid;room-id=1;source-room-id=2 "
       ":hank!hank@hank.tmi.twitch.tv PRIVMSG #lanternhall :!card",
       shared},
      {"@reply-parent-msg-id=p-1 :hank!hank@hank.tmi.twitch.tv PRIVMSG "
       "#lanternhall :@chorusdeck !card",
       reply},
      {":hank!hank@hank.tmi.twitch.tv PRIVMSG #lanternhall",
       message("hank", "")},
      {"@msg-id=msg_followersonly :tmi.twitch.tv NOTICE #lanternhall "
       ":This room is in followers-only mode.",
       notice},
      {":tmi.twitch.tv NOTICE #lanternhall", {}},
      {"@ban-duration=600 :tmi.twitch.tv CLEARCHAT #lanternhall :chorusdeck",
       timedOut},
      {":tmi.twitch.tv CLEARCHAT #lanternhall", {}},  // the whole chat
      {":tmi.twitch.tv CLEARCHAT #lanternhall :", {}},
      {":tmi.twitch.tv CAP * ACK :twitch.tv/tags twitch.tv/commands", {}},
      {":hank!hank@hank.tmi.twitch.tv WHISPER chorusdeck :!card", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new bot and reading for each row, so that a login, join or refusal in one row cannot
    // change how the next is read.
    tuneBot bot;
    bot.Name = "chorusdeck";
    // Set by hand, as no grant is sent first and several rows depend on their tags.
    bot.session.tagsGranted = true;
    IrcReading reading;
    const auto tagged = SplitTags(c.line);
    // Has to hold for lines without tags too, and stops the test before an empty result is
    // dereferenced below.
    ASSERT_TRUE(tagged);
    EXPECT_EQ(IrcEvent(bot, reading, *tagged), c.event);
  }
}

// One bot and one reading serve all the calls, since the point is what an earlier line changes for
// a later one.
TEST(IrcEvent, GrantsTheTagsAndLooksForTheJoinUntilItCame) {
  tuneBot bot;
  IrcReading reading;
  const TaggedLine grant{{}, ":tmi.twitch.tv CAP * ACK :twitch.tv/tags"};
  // The grant gives no event; its effect is seen only in the session.
  EXPECT_EQ(IrcEvent(bot, reading, grant), ChatEvent{});
  EXPECT_TRUE(bot.session.tagsGranted);
  const TaggedLine join{
      {}, ":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #lanternhall"};
  EXPECT_EQ(IrcEvent(bot, reading, join).kind, ChatEventKind::kJoined);
  // Once the session says that the join is confirmed, the very same line must no longer be
  // reported.
  bot.session.joinConfirmed = true;
  EXPECT_EQ(IrcEvent(bot, reading, join).kind, ChatEventKind::kNone);
}

TEST(ReadIrcLine, ShowsEveryLineAndSaysWhetherItWasPlain) {
  ConsoleCapture console;
  tuneBot bot;
  IrcReading reading;
  const std::string plain =
      ":hank!hank@hank.tmi.twitch.tv PRIVMSG #lanternhall :hi";
  // The second value is the length of the line as received. Equal to the size of the text, it
  // means that nothing was cut off.
  ChatEvent event = ReadIrcLine(bot, reading, {plain, plain.size()});
  EXPECT_TRUE(event.plain);
  EXPECT_EQ(event.text, "hi");
  const std::string escaped =
      ":hank!hank@hank.tmi.twitch.tv PRIVMSG #lanternhall :\x1b[2J";
  event = ReadIrcLine(bot, reading, {escaped, escaped.size()});
  // A control sequence only clears plain; the line is still a chat message and gives its event.
  EXPECT_FALSE(event.plain);
  EXPECT_EQ(event.kind, ChatEventKind::kMessage);
  // Too long to keep: shown shortened, and no event.
  const std::string kept(300, 'x');
  // 300 bytes kept of a line said to have 301, so the line is incomplete and must not be parsed.
  EXPECT_EQ(ReadIrcLine(bot, reading, {kept, kept.size() + 1}), ChatEvent{});
  const std::string text = console.Text();
  EXPECT_EQ(Count(text, "] " + plain + "\n"), 1);
  EXPECT_EQ(Count(text, "\x1b[2J"), 0);
  // The length shown is that of the whole line, 301, not of the 300 bytes kept.
  EXPECT_EQ(Count(text, "... (line of 301 bytes, shortened)\n"), 1);
}

}  // namespace
}  // namespace chorusdeck
