// The transport seam without sockets: a scripted list of chat events and a
// sender that records what it is given drive the handler as a second
// transport would, with the reply desk and the deck unchanged.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "chat/bot.h"
#include "chat/chat_event.h"
#include "chat/handler.h"
#include "chat/reply_desk.h"
#include "chat/sender.h"
#include "deck/deck.h"
#include "support/console_capture.h"

namespace chorusdeck {
namespace {

using testing::ConsoleCapture;
using testing::Count;

// What the handler sent through the test transport.
struct Recorded {
  std::vector<std::string> said;  // "text" or "text > parentId"
  int keepAlivesAnswered = 0;
};

// The link is a bare pointer to the caller's record, so that record must outlive the sender. Both
// callbacks capture nothing and reach the record only by casting the link back.
ChatSender recordingSender(Recorded& out) {
  return {&out,
          [](void* link, std::string_view text,
             std::string_view parentId) -> Status {
            std::string entry(text);
            // A threaded reply keeps its parent in the entry, so "Hi" sent under "abc-1" is
            // recorded as "Hi > abc-1". With an empty parentId the text stands alone, which lets
            // one string comparison check both the words and the threading.
            if (!parentId.empty()) entry += " > " + std::string(parentId);
            static_cast<Recorded*>(link)->said.push_back(std::move(entry));
            return {};
          },
          [](void* link) -> Status {
            ++static_cast<Recorded*>(link)->keepAlivesAnswered;
            return {};
          }};
}

// The test transport's loop: the events in order, until one ends the run.
// Returns the step that ended it (kGoOn: the script ran out) and how many
// events were acted on.
struct Played {
  ChatStep step = ChatStep::kGoOn;
  size_t acted = 0;
};

// Feeds the script to ActOnEvent one event at a time, with a single outlet for the whole run. An
// empty script returns kGoOn with acted at 0.
Played play(tuneBot& bot, Recorded& out, const std::vector<ChatEvent>& script,
            bool thread = true) {
  const ReplyOutlet outlet{recordingSender(out), bot.Channel, thread, thread};
  Played played;
  for (const ChatEvent& event : script) {
    // Counted before the event is acted on, so the event that ends the run is included.
    ++played.acted;
    played.step = ActOnEvent(bot, outlet, event);
    if (played.step != ChatStep::kGoOn) break;
  }
  return played;
}

// A chat line in the bot's own room, already marked plain. The id, display name, roles and source
// room keep their defaults, and a test sets those it is about.
ChatEvent message(std::string_view login, std::string_view text) {
  ChatEvent event;
  event.kind = ChatEventKind::kMessage;
  event.login = login;
  event.text = text;
  event.room = "lanternhall";
  event.plain = true;
  return event;
}

ChatEvent ofKind(ChatEventKind kind) {
  ChatEvent event;
  event.kind = kind;
  return event;
}

class ScriptedTransportTest : public ::testing::Test {
 protected:
  // With a single prompt to draw from, a dealt card can only read "Rock", so replies can be
  // compared word for word.
  void SetUp() override { selectablePrompts = {"Rock"}; }
  tuneBot bot;  // channel "lanternhall", nick "Chorusdeck"
  Recorded out;
  ConsoleCapture console;
};

TEST_F(ScriptedTransportTest, DealsACardAndStopsOnTheOwnersShutdown) {
  ChatEvent card = message("viewer", "!card");
  card.id = "abc-1";
  card.displayName = "Viewer_A";
  // The shutdown is the fourth of five events, and the card after it must go unanswered. Had the
  // loop run on, acted would be 5 and a second card would show in the record and on the console.
  const std::vector<ChatEvent> script = {
      ofKind(ChatEventKind::kKeepAlive), ofKind(ChatEventKind::kJoined), card,
      message("lanternhall", "!tbdown"), message("viewer", "!card")};
  const Played played = play(bot, out, script);
  EXPECT_EQ(played.step, ChatStep::kShutDown);
  EXPECT_EQ(played.acted, 4u);  // nothing after the shutdown
  EXPECT_EQ(out.keepAlivesAnswered, 1);
  // The reply hangs under the asking message's own id, because play threads by default.
  EXPECT_EQ(out.said,
            std::vector<std::string>{"Your prompt is : Rock > abc-1"});
  const std::string text = console.Text();
  EXPECT_EQ(Count(text, "] Joined #lanternhall as @Chorusdeck!\n"), 1);
  // The chat line names the login, although the event also carries the display name Viewer_A.
  EXPECT_EQ(Count(text, "] viewer: !card\n"), 1);
  EXPECT_EQ(Count(text, "] Card asked for!\n"), 1);
  EXPECT_EQ(Count(text, "] Shutdown command received. Shutting down now"), 1);
  EXPECT_TRUE(bot.session.joinConfirmed);
}

TEST_F(ScriptedTransportTest, ObeysCommandsOnlyFromWhomTheyMayCome) {
  struct Case {
    const char* name;
    ChatEvent event;
    ChatStep step;
    std::vector<std::string> said;
  };
  // Takes the event by value, changes that copy and hands it back, so a case can be written as one
  // expression inside the table.
  auto with = [](ChatEvent event, auto change) {
    change(event);
    return event;
  };
  // The owner is known by a login equal to the channel or by the owner role; a moderator may pause
  // but not stop. The room is compared without regard to letter case, and a foreign source room
  // bars even the owner's login. " !CardPause now" still pauses, so a leading space, capitals and
  // further words do no harm. A leading mention is skipped only in a message marked as a reply.
  const std::vector<Case> cases = {
      {"the owner by login",
       message("lanternhall", "!tbdown"),
       ChatStep::kShutDown,
       {}},
      {"the owner by the service's roles",
       with(message("streamer", "!tbdown"),
            [](ChatEvent& e) { e.roles.owner = true; }),
       ChatStep::kShutDown,
       {}},
      {"a moderator may not stop the bot",
       with(message("mod", "!tbdown"),
            [](ChatEvent& e) { e.roles.moderator = true; }),
       ChatStep::kGoOn,
       {}},
      {"a moderator pauses the cards",
       with(message("mod", " !CardPause now"),
            [](ChatEvent& e) { e.roles.moderator = true; }),
       ChatStep::kGoOn,
       {"Cards paused."}},
      {"a viewer does not",
       message("viewer", "!cardpause"),
       ChatStep::kGoOn,
       {}},
      {"another room's owner",
       with(message("lanternhall", "!tbdown"),
            [](ChatEvent& e) { e.room = "elsewhere"; }),
       ChatStep::kGoOn,
       {}},
      {"the room's name in another letter case",
       with(message("lanternhall", "!tbdown"),
            [](ChatEvent& e) { e.room = "LanternHall"; }),
       ChatStep::kShutDown,
       {}},
      {"from another channel of a Shared Chat session",
       with(message("lanternhall", "!tbdown"),
            [](ChatEvent& e) { e.sourceRoom = "2"; }),
       ChatStep::kGoOn,
       {}},
      {"its cards are not dealt by default",
       with(message("viewer", "!card"),
            [](ChatEvent& e) { e.sourceRoom = "2"; }),
       ChatStep::kGoOn,
       {}},
      {"a command typed as a reply",
       with(message("lanternhall", "@chorusdeck !tbdown"),
            [](ChatEvent& e) { e.reply = true; }),
       ChatStep::kShutDown,
       {}},
      {"a mention that is no reply's",
       message("lanternhall", "@x !tbdown"),
       ChatStep::kGoOn,
       {}},
      {"a word that is no command",
       message("lanternhall", "tbdown"),
       ChatStep::kGoOn,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bot and record for each case, since a pause left over from one case would change what
    // the next one may do.
    tuneBot fresh;
    Recorded sent;
    EXPECT_EQ(play(fresh, sent, {c.event}).step, c.step);
    // The step alone cannot tell an obeyed pause from an ignored one, as both give kGoOn; the
    // recorded messages can.
    EXPECT_EQ(sent.said, c.said);
  }
}

TEST_F(ScriptedTransportTest, ShowsTheServicesEventsAndLeavesOnAReconnect) {
  ChatEvent refused = ofKind(ChatEventKind::kNotice);
  refused.room = "lanternhall";
  refused.id = "msg_followersonly";
  // Differs from the first notice in its room alone, so the count of 1 below shows that another
  // room's notice is not explained.
  ChatEvent elsewhere = refused;
  elsewhere.room = "elsewhere";
  ChatEvent timedOut = ofKind(ChatEventKind::kClear);
  timedOut.room = "lanternhall";
  // Lower case on purpose: the bot's nick is "Chorusdeck", and the event must still be taken as
  // its own.
  timedOut.login = "chorusdeck";
  timedOut.duration = "600";
  ChatEvent banned = timedOut;
  // With no duration the same event means a ban instead of a timeout. The copy is made after the
  // other fields are set, so nothing else differs.
  banned.duration = {};
  ChatEvent otherUser = timedOut;
  // Keeps the 600 seconds, so a bot that ignored the login would print the timeout line twice.
  otherUser.login = "viewer";
  const std::vector<ChatEvent> script = {refused,
                                         elsewhere,
                                         timedOut,
                                         banned,
                                         otherUser,
                                         ofKind(ChatEventKind::kLoginRefused),
                                         ofKind(ChatEventKind::kLoginRefused),
                                         ofKind(ChatEventKind::kReconnect),
                                         ofKind(ChatEventKind::kKeepAlive)};
  const Played played = play(bot, out, script);
  EXPECT_EQ(played.step, ChatStep::kReconnect);
  // The reconnect is the eighth of nine events. The keep-alive behind it is never reached, which
  // is why none is answered.
  EXPECT_EQ(played.acted, 8u);
  EXPECT_EQ(out.keepAlivesAnswered, 0);
  const std::string text = console.Text();
  EXPECT_EQ(Count(text, "the chat is in followers-only mode"), 1);
  EXPECT_EQ(Count(text, "is timed out in #lanternhall for 600 seconds"), 1);
  EXPECT_EQ(Count(text, "is banned from #lanternhall"), 1);
  // The script holds two refusals, but the console explains the refusal once.
  EXPECT_EQ(Count(text, "The chat service refused the login."), 1);
  EXPECT_EQ(Count(text, "] The chat service asked for a reconnect.\n"), 1);
  EXPECT_TRUE(bot.session.loginRejected);
  EXPECT_TRUE(out.said.empty());
}

TEST_F(ScriptedTransportTest, EscapesWhatTheTransportDoesNotCallPlain) {
  ChatEvent event = message("viewer", "hi \x1b[2J there");
  // The text holds the terminal's clear-screen sequence. Without the plain mark, the handler has
  // to escape it before it reaches the console.
  event.plain = false;
  EXPECT_EQ(play(bot, out, {event}).step, ChatStep::kGoOn);
  EXPECT_EQ(Count(console.Text(), "\x1b[2J"), 0);
  // Only the text ahead of the sequence is compared, so the test does not depend on how the escape
  // is spelled.
  EXPECT_EQ(Count(console.Text(), "] viewer: hi "), 1);
}

}  // namespace
}  // namespace chorusdeck
