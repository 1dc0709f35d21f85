/*
 * Checks how replies to chat are sent: the send limits, the queue, the marking of repeated texts,
 * and the moment a card counts as answered. Most tests call SendReply, which writes or queues,
 * then SendDueReplies with time points they make up, so windows are checked to the nanosecond
 * without waiting. RecordingSender takes the place of the connection, and Desk gathers answered
 * cards through a listener. Two tests use a bot with IrcOutlet instead, one connected to a fake
 * server, one not connected. A desk carries its state from call to call, so the order of calls
 * within a test matters.
 */
#include "chat/reply_desk.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat/connection.h"
#include "console/console.h"
#include "fixtures/fake_chat_server.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::BotFor;
using testing::ConsoleCapture;
using testing::Count;
using testing::FakeChatServer;
using testing::WithoutColour;

using Clock = std::chrono::steady_clock;

// A sender that keeps what the desk says, in order, and fails every write
// while `fails`: the desk's rules against a clock of the test's own.
struct RecordingSender {
  // The defaulted equality lets a test compare the whole list at once, so an extra, missing or
  // reordered message fails it too. An empty parentId means the message was sent outside any
  // thread.
  struct Said {
    std::string text;
    std::string parentId;
    friend bool operator==(const Said&, const Said&) = default;
  };
  std::vector<Said> said;
  bool fails = false;
  // A failure that only holds the message until then (a rate limit), asked
  // for once after each failed write.
  std::optional<Clock::time_point> holdUntil;

  // The callbacks capture nothing and get this object back through `link`, so the recorder must
  // stay where it is for as long as the returned sender is in use.
  ChatSender sender() {
    return {this,
            [](void* link, std::string_view text,
               std::string_view parentId) -> Status {
              auto& self = *static_cast<RecordingSender*>(link);
              // Fails before anything is kept, so `said` holds successful writes alone.
              if (self.fails) return Fail("write: broken pipe");
              self.said.push_back({std::string(text), std::string(parentId)});
              return {};
            },
            [](void*) -> Status { return {}; },
            [](void* link) -> std::optional<Clock::time_point> {
              return static_cast<RecordingSender*>(link)->holdUntil;
            }};
  }
};

// A desk whose answered cards are kept, for the channel "lanternhall".
struct Desk {
  ReplyDesk desk;
  RecordingSender out;
  std::vector<Card> heard;
  // A fixed start far from the clock's epoch: subtracting a window from it still gives a time
  // after the epoch, and no result depends on when the test runs.
  Clock::time_point t0 = Clock::time_point{} + 1000h;

  // The listener captures `this`, so a Desk must not be copied or moved once built; the copy's
  // cards would land in the old object.
  Desk() {
    desk.cardListeners.push_back([this](const Card& c) { heard.push_back(c); });
  }
  // Built anew for each call, as SendReply and SendDueReplies are handed the outlet each time.
  // With `tags` a written card stays open to a refusal for a while; without them it is answered on
  // the write.
  ReplyOutlet outlet(bool tags = false, bool thread = false) {
    return {out.sender(), "lanternhall", tags, thread};
  }
};

PendingReply cardFor(std::string login, std::string prompt,
                     std::string parentId = {}) {
  return {login, prompt, "Your prompt is : " + prompt, {}, parentId};
}

// The gap and the window limit together. With a gap of 1 s and 20 replies per 30 s, the twentieth
// reply goes at t0 + 19 s; the gap alone would allow the next at 20 s, but the window holds it
// until 30 s.
TEST(ReplyDesk, AllowsOneASecondAndTwentyInThirty) {
  ReplyDesk desk;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(NextReplyTime(desk, t0), t0);
  RecordReply(desk, t0);
  EXPECT_EQ(NextReplyTime(desk, t0), t0 + kReplyGap);
  auto t = t0;
  for (size_t i = 1; i < kRepliesPerWindow; ++i) {
    // NextReplyTime takes no slot itself; only RecordReply does, so the two must be called in
    // pairs for the times to advance.
    t = NextReplyTime(desk, t);
    RecordReply(desk, t);
  }
  // Twenty sent: the twenty-first waits for the first to leave the window.
  EXPECT_EQ(NextReplyTime(desk, t), t0 + kReplyWindow);
  EXPECT_EQ(desk.sent.size(), kRepliesPerWindow);
  // Bounds rather than exact values: the constants may be made stricter without failing here, but
  // not looser.
  EXPECT_GE(kReplyGap, 1s);
  EXPECT_GE(kReplyWindow, 30s);
  EXPECT_LE(kRepliesPerWindow, 20u);
}

// Control characters are escaped on the console alone, while listeners get the nick unchanged. The
// bytes c2 9b are the UTF-8 form of the control character U+009B, so the escaping has to cover
// more than the ASCII controls.
TEST(SendReply, ShowsTheCardWithTheViewersTextMadeVisible) {
  const ConsoleCapture console;
  FakeChatServer server;
  tuneBot bot = BotFor(server);
  std::vector<Card> heard;
  bot.replies.cardListeners.push_back(
      [&heard](const Card& c) { heard.push_back(c); });
  Connect(bot);
  const auto session = server.Accept();
  ASSERT_TRUE(session);
  // At once, then from the queue.
  SendReply(bot.replies, IrcOutlet(bot),
            {"bad\x1b]0;x\x07nick", "Folk\x1b[2J", "first reply", {}, {}},
            Clock::now());
  SendReply(bot.replies, IrcOutlet(bot),
            {"n\xc2\x9b", "Rock", "second reply", {}, {}}, Clock::now());
  // The second reply comes within the gap after the first, so it waits, and its card is not heard
  // until it is written.
  EXPECT_EQ(bot.replies.waiting.size(), 1u);
  EXPECT_EQ(heard.size(), 1u);
  // This bot is driven by the real clock, so the loop sleeps until the next slot. It goes by the
  // queue being empty, not by a number of rounds.
  while (!bot.replies.waiting.empty()) {
    std::this_thread::sleep_until(
        NextReplyTime(bot.replies, std::chrono::steady_clock::now()));
    SendDueReplies(bot.replies, IrcOutlet(bot), Clock::now());
  }
  ASSERT_TRUE(session->WaitFor("second reply\r\n"));
  EXPECT_EQ(session->Received(),
            "PRIVMSG #lanternhall :first reply\r\n"
            "PRIVMSG #lanternhall :second reply\r\n");
  const std::string text = WithoutColour(console.Text());
  EXPECT_EQ(Count(text, "] Card for bad\\x1b]0;x\\x07nick: Folk\\x1b[2J\n"), 1);
  EXPECT_EQ(Count(text, "] Card for n\\u009b: Rock\n"), 1);
  // The card's line is printed when the reply is written, not when it is queued, so the notice of
  // the delay comes first.
  EXPECT_LT(text.find("] Card reply held back"), text.find("] Card for n"));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].n, 2u);
  EXPECT_EQ(heard[1].nick, "n\xc2\x9b");  // kept as it is for the listeners
  EXPECT_EQ(heard[1].prompt, "Rock");
}

TEST(SendReply, AFailedWriteAnswersNoCard) {
  const ConsoleCapture console;
  tuneBot bot;  // not connected: every write fails
  // With a cooldown set, an answered card would leave an entry in `viewers`; the check that it is
  // empty relies on this.
  bot.replies.cooldown.length = 60s;
  int heard = 0;
  bot.replies.cardListeners.push_back([&heard](const Card&) { ++heard; });
  SendReply(bot.replies, IrcOutlet(bot),
            {"viewer", "Rock", "Your prompt is : Rock", {}, {}}, Clock::now());
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(bot.replies.cardsAnswered, 0u);
  EXPECT_TRUE(bot.replies.cooldown.viewers.empty());
  EXPECT_EQ(bot.replies.sent.size(), 1u);  // the slot is spent all the same
  EXPECT_EQ(Count(console.Text(), "Card for"), 0);
}

TEST(DistinctText, MarksARepeatWithinTheWindowAlternately) {
  ReplyDesk desk;
  const auto t0 = Clock::time_point{} + 1000h;
  const std::string mark(kRepeatMark);
  struct Step {
    Clock::duration at;
    std::string text;
    std::string sent;
  };
  // The steps share one desk, so their times must rise. A text is compared with its own last
  // sending, not with the last message: at 6 s "Rock" is marked because it went out plain at 4 s,
  // although "Folk" came between. The window excludes its end: the step exactly one kRepeatWindow
  // after the last is plain again, and the one 1 ns later is marked.
  const Step steps[] = {
      {0s, "Rock", "Rock"},
      {2s, "Rock", "Rock" + mark},  // a repeat
      {4s, "Rock", "Rock"},         // differs from the one before
      {5s, "Folk", "Folk"},
      {6s, "Rock", "Rock" + mark},
      // The last "Rock" went out at 6 s: at its window's end it counts no
      // more.
      {6s + kRepeatWindow - 1ns, "Rock", "Rock"},
      {6s + kRepeatWindow - 1ns + kRepeatWindow, "Rock", "Rock"},
      {6s + kRepeatWindow + kRepeatWindow, "Rock", "Rock" + mark},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::chrono::duration<double>(step.at).count());
    EXPECT_EQ(DistinctText(desk, step.text, t0 + step.at), step.sent);
  }
  EXPECT_EQ(kRepeatMark, " \xcd\x8f");  // U+034F, invisible to the viewers
}

TEST(DistinctText, KeepsALongTextWithinAMessageAndItsRecordBounded) {
  ReplyDesk desk;
  const auto t0 = Clock::time_point{} + 1000h;
  // Sized so that text and mark together fill kMaxMessageBytes exactly. One byte more leaves no
  // room for the mark, and a repeat then goes out unmarked rather than cut.
  const std::string longest(kMaxMessageBytes - kRepeatMark.size(), 'x');
  const std::string tooLong = longest + "x";
  EXPECT_EQ(DistinctText(desk, longest, t0), longest);
  EXPECT_EQ(DistinctText(desk, longest, t0 + 1s), longest + " \xcd\x8f");
  EXPECT_EQ(DistinctText(desk, tooLong, t0 + 2s), tooLong);
  EXPECT_EQ(DistinctText(desk, tooLong, t0 + 3s), tooLong);  // as it is
  // A hundred different texts at one moment: none has expired, so only the cap on the record can
  // keep it small.
  for (int i = 0; i < 100; ++i) {
    (void)DistinctText(desk, std::to_string(i), t0 + 4s);
  }
  EXPECT_LE(desk.recent.size(), kRepliesPerWindow);
  (void)DistinctText(desk, "late", t0 + 4s + kRepeatWindow);
  // The new text comes exactly one window after the hundred, so all of them have expired and it
  // stands alone.
  EXPECT_EQ(desk.recent.size(), 1u);
}

TEST(SendReply, WithoutTagsAnswersTheCardOnceWritten) {
  const ConsoleCapture console;
  Desk d;
  d.desk.cooldown.length = 60s;
  SendReply(d.desk, d.outlet(), cardFor("viewer", "Rock", "id-1"), d.t0);
  // No thread without the tags: the parent id stays out.
  EXPECT_EQ(
      d.out.said,
      (std::vector<RecordingSender::Said>{{"Your prompt is : Rock", ""}}));
  ASSERT_EQ(d.heard.size(), 1u);
  EXPECT_EQ(d.heard[0].n, 1u);
  EXPECT_EQ(d.heard[0].channel, "lanternhall");
  EXPECT_EQ(d.heard[0].login, "viewer");
  EXPECT_EQ(d.heard[0].nick, "viewer");  // no display name: the login
  EXPECT_EQ(d.desk.cardsAnswered, 1u);
  // The cooldown starts with the answered card: 1 s into its 60 s the same viewer is refused.
  EXPECT_EQ(CheckCooldown(d.desk.cooldown, "viewer", "lanternhall", d.t0 + 1s),
            CooldownVerdict::kRefuse);
  EXPECT_EQ(Count(console.Text(), "] Card for viewer: Rock\n"), 1);
}

TEST(SendReply, WithTagsAnswersTheCardOnlyPastItsRefusalWindow) {
  Desk d;
  SendReply(d.desk, d.outlet(true, true), cardFor("viewer", "Rock", "id-1"),
            d.t0);
  EXPECT_EQ(
      d.out.said,
      (std::vector<RecordingSender::Said>{{"Your prompt is : Rock", "id-1"}}));
  EXPECT_TRUE(d.heard.empty());
  ASSERT_EQ(ConfirmTime(d.desk), d.t0 + kRefusalWindow);
  // SendDueReplies also settles cards whose refusal window has passed, even with nothing waiting.
  // The end itself counts as past: 1 ns earlier the card is still open.
  SendDueReplies(d.desk, d.outlet(true, true), d.t0 + kRefusalWindow - 1ns);
  EXPECT_TRUE(d.heard.empty());
  SendDueReplies(d.desk, d.outlet(true, true), d.t0 + kRefusalWindow);
  EXPECT_EQ(d.heard.size(), 1u);
  EXPECT_EQ(ConfirmTime(d.desk), std::nullopt);
}

// A refusal inside the window takes the card back: no listener hears it and the viewer's cooldown
// is lifted. From the window's end on, the card stays answered and the console line speaks only of
// a message.
TEST(RefusedByService, UndoesTheCardWithinItsWindowOnly) {
  struct Case {
    Clock::duration after;
    bool answered;
    std::string_view line;
  };
  const Case cases[] = {
      {kRefusalWindow - 1ns, false,
       "] The chat service did not post the card for viewer: slow.\n"},
      {kRefusalWindow, true,
       "] The chat service did not post the bot's message: slow.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ConsoleCapture console;
    Desk d;
    d.desk.cooldown.length = 60s;
    SendReply(d.desk, d.outlet(true), cardFor("viewer", "Rock"), d.t0);
    RefusedByService(d.desk, "slow", d.t0 + c.after);
    // Answers a card that is still open. A count of 0 in the first case therefore shows that the
    // refusal removed the card and did not merely leave it pending.
    ConfirmCard(d.desk, "lanternhall");  // the watch's end
    EXPECT_EQ(d.heard.size(), c.answered ? 1u : 0u);
    EXPECT_EQ(
        CheckCooldown(d.desk.cooldown, "viewer", "lanternhall", d.t0 + 2s),
        c.answered ? CooldownVerdict::kRefuse : CooldownVerdict::kAnswer);
    EXPECT_EQ(Count(console.Text(), c.line), 1);
  }
}

TEST(SendReply, QueuesWithinTheLimitsAndSendsWhenTheirTimeComes) {
  const ConsoleCapture console;
  Desk d;
  SendReply(d.desk, d.outlet(), cardFor("a", "One"), d.t0);
  ASSERT_TRUE(AdmitReply(d.desk, "b", "b"));
  SendReply(d.desk, d.outlet(), cardFor("b", "Two"), d.t0 + 1ms);
  EXPECT_EQ(d.out.said.size(), 1u);
  EXPECT_EQ(d.desk.waiting.size(), 1u);
  EXPECT_EQ(Count(console.Text(),
                  "] Card reply held back by the chat's send limit (1 "
                  "waiting).\n"),
            1);
  // The slot opens exactly at the gap's end: nothing goes out 1 ns before it, and the waiting
  // reply goes out on it.
  SendDueReplies(d.desk, d.outlet(), d.t0 + kReplyGap - 1ns);
  EXPECT_EQ(d.out.said.size(), 1u);
  SendDueReplies(d.desk, d.outlet(), d.t0 + kReplyGap);
  ASSERT_EQ(d.out.said.size(), 2u);
  EXPECT_EQ(d.out.said[1].text, "Your prompt is : Two");
  EXPECT_TRUE(d.desk.waiting.empty());
  EXPECT_EQ(d.heard.size(), 2u);
}

TEST(AdmitReply, OneWaitingReplyAViewerAndFiveInAll) {
  const ConsoleCapture console;
  Desk d;
  // Takes the slot at t0, so that the replies after it at the same moment have to wait.
  SendReply(d.desk, d.outlet(), cardFor("first", "Rock"), d.t0);
  for (int i = 0; i < 5; ++i) {
    const std::string login = "v" + std::to_string(i);
    ASSERT_TRUE(AdmitReply(d.desk, login, login));
    SendReply(d.desk, d.outlet(), cardFor(login, "Rock"), d.t0);
    // The viewer's own limit is checked before the total: in the last round five replies already
    // wait, yet the line names the viewer, which is why that line is counted five times and the
    // other once.
    EXPECT_FALSE(AdmitReply(d.desk, login, "Shown\x1b[2J"));
  }
  EXPECT_FALSE(AdmitReply(d.desk, "late", "late"));
  // A message of the bot's own still finds its place beside them.
  SendNotice(d.desk, d.outlet(), "Cards paused.", d.t0);
  EXPECT_EQ(d.desk.waiting.size(), 6u);
  const std::string text = WithoutColour(console.Text());
  EXPECT_EQ(Count(text,
                  "] Card reply dropped: Shown\\x1b[2J already has one "
                  "waiting.\n"),
            5);
  EXPECT_EQ(Count(text,
                  "] Card reply dropped: 5 replies already wait for the "
                  "chat's send limit.\n"),
            1);
}

// Of four changes, only two notices reach the chat. The pause at t0 is written at once; the resume
// at 1 ms waits, is replaced by the pause at 2 ms and that by the resume at 3 ms. The console
// still logs all four.
TEST(SetPaused, SaysAChangeOnceAndTheLatestNoticeGoesOut) {
  const ConsoleCapture console;
  Desk d;
  SetPaused(d.desk, d.outlet(), true, "Mod", d.t0);
  SetPaused(d.desk, d.outlet(), true, "Mod", d.t0);  // no change
  EXPECT_FALSE(TakesCard(d.desk, "lanternhall", "viewer", "Viewer", d.t0));
  EXPECT_FALSE(TakesCard(d.desk, "lanternhall", "viewer", "Viewer", d.t0));
  // Within the gap: the resume waits, and a pause after it takes its place.
  SetPaused(d.desk, d.outlet(), false, "Mod", d.t0 + 1ms);
  SetPaused(d.desk, d.outlet(), true, "Mod", d.t0 + 2ms);
  SetPaused(d.desk, d.outlet(), false, "Mod", d.t0 + 3ms);
  EXPECT_TRUE(TakesCard(d.desk, "lanternhall", "viewer", "Viewer", d.t0));
  SendDueReplies(d.desk, d.outlet(), d.t0 + kReplyGap);
  EXPECT_EQ(d.out.said, (std::vector<RecordingSender::Said>{
                            {std::string(kPauseNotice), ""},
                            {std::string(kResumeNotice), ""}}));
  EXPECT_TRUE(d.heard.empty());  // no card of the bot's own
  const std::string text = console.Text();
  EXPECT_EQ(Count(text, "] Cards paused by Mod.\n"), 2);
  EXPECT_EQ(Count(text, "] Cards resumed by Mod.\n"), 2);
  // Two cards were turned away during the first pause, but only one line is logged.
  EXPECT_EQ(Count(text, "] Cards paused: Viewer asked.\n"), 1);
}

// Even with tags, a failed write opens no refusal window: ConfirmTime has nothing to wait for. The
// slot counts as used.
TEST(SendReply, AFailedWriteTakesTheSlotAndAnswersNothing) {
  Desk d;
  d.desk.cooldown.length = 60s;
  d.out.fails = true;
  SendReply(d.desk, d.outlet(true), cardFor("viewer", "Rock"), d.t0);
  EXPECT_EQ(d.desk.sent.size(), 1u);
  EXPECT_EQ(ConfirmTime(d.desk), std::nullopt);
  EXPECT_TRUE(d.heard.empty());
  EXPECT_TRUE(d.desk.cooldown.viewers.empty());
}

TEST(SendReply, AHeldMessageWaitsFirstInLineUntilTheHoldIsOver) {
  ConsoleCapture console;
  Desk d;
  d.desk.cooldown.length = 60s;
  d.out.fails = true;
  // This sets the case apart from a plain failed write: given a time to wait for, the desk puts
  // the message back at the front of the queue instead of dropping it.
  d.out.holdUntil = d.t0 + 20s;
  SendReply(d.desk, d.outlet(), cardFor("viewer", "Rock"), d.t0);
  SendReply(d.desk, d.outlet(), cardFor("alice", "Jazz"), d.t0 + 2s);
  // Kept, not answered, and nothing goes out before the hold's end.
  ASSERT_EQ(d.desk.waiting.size(), 2u);
  EXPECT_EQ(d.desk.waiting.front().login, "viewer");
  EXPECT_TRUE(d.heard.empty());
  EXPECT_TRUE(d.desk.cooldown.viewers.empty());
  // The hold outweighs the usual gap, which would have ended well before t0 + 20 s.
  EXPECT_EQ(NextReplyTime(d.desk, d.t0 + 2s), d.t0 + 20s);
  SendDueReplies(d.desk, d.outlet(), d.t0 + 19s);
  EXPECT_EQ(d.desk.waiting.size(), 2u);
  d.out.fails = false;
  SendDueReplies(d.desk, d.outlet(), d.t0 + 20s);
  // The end of the hold frees one slot only; the second reply still waits out the gap after the
  // first.
  SendDueReplies(d.desk, d.outlet(), d.t0 + 20s + kReplyGap);
  ASSERT_EQ(d.out.said.size(), 2u);
  // Sent as asked: the held try was no repeat to mark.
  EXPECT_EQ(d.out.said[0].text, "Your prompt is : Rock");
  EXPECT_EQ(d.out.said[1].text, "Your prompt is : Jazz");
  EXPECT_EQ(d.heard.size(), 2u);
  EXPECT_NE(WithoutColour(console.Text())
                .find("Card reply held back by Twitch's rate limit (1 "
                      "waiting)."),
            std::string::npos);
}

TEST(SendReply, DropsAReplySayWouldRefuseWithoutASlot) {
  Desk d;
  // The prompt alone fills kMaxMessageBytes, so the words that cardFor puts before it push the
  // text over the limit.
  PendingReply tooLong = cardFor("viewer", std::string(kMaxMessageBytes, 'x'));
  SendReply(d.desk, d.outlet(), tooLong, d.t0);
  // A line break ends an IRC command, so the rest of this prompt would be read as a command of its
  // own. Such a reply is neither written nor queued and uses no slot.
  SendReply(d.desk, d.outlet(), cardFor("viewer", "a\nPRIVMSG #x :y"), d.t0);
  EXPECT_TRUE(d.out.said.empty());
  EXPECT_TRUE(d.desk.sent.empty());
  EXPECT_TRUE(d.desk.waiting.empty());
}

}  // namespace
}  // namespace chorusdeck
