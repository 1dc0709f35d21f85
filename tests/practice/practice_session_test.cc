// chorusdeck-practice's session: the bot run against the practice chat,
// the streamer's settings passed on, the local programs refused, and its
// end by end of input, status or signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "chat/bot_settings.h"
#include "chat/handler.h"
#include "chat/net.h"
#include "chat/reply_desk.h"
#include "chat/tags.h"
#include "console/console.h"
#include "deck/deck.h"
#include "jsonfile/jsonfile.h"
#include "os/terminal.h"
#include "overlay/overlay_key.h"
#include "practice/bot_process.h"
#include "practice/practice.h"
#include "support/chat_bot.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck::practice {
namespace {

using namespace std::chrono_literals;
using chorusdeck::testing::BaseEnvironment;
using chorusdeck::testing::ChildProcess;
using chorusdeck::testing::Count;
using chorusdeck::testing::Launch;
using chorusdeck::testing::RunProcess;
using chorusdeck::testing::ScratchDir;

// A practice session through pipes: the real program, which runs the real
// bot beside it.
class PracticeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    home = scratch.path() + "/home";
    tmp = scratch.path() + "/tmp";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(tmp);
  }

  // The practice chat's own variables are replaced whatever the user has.
  Launch practice(std::string input, std::vector<std::string> env = {}) {
    env.push_back("TMPDIR=" + tmp);
    env.push_back("CHORUSDECK_SERVER=irc://127.0.0.1:1");
    env.push_back("TWITCH_OAUTH_JSON=" + scratch.path() + "/missing.json");
    Launch launch;
    launch.argv = {CHORUSDECK_PRACTICE_BINARY};
    launch.env = BaseEnvironment(home, env);
    launch.input = std::move(input);
    return launch;
  }

  bool TmpIsEmpty() const { return std::filesystem::is_empty(tmp); }

  ScratchDir scratch;
  std::string home;
  std::string tmp;
};

// The start of the bot's card reply in the chat column, in the card's style.
const std::string kCardReply =
    "chat | " + std::string(kCardStyle) + "<Chorusdeck> Your prompt is : ";

std::string promptOf(const std::string& out) {
  const size_t at = out.find(kCardReply);
  if (at == std::string::npos) return "";
  const size_t end = out.find(std::string(kColourEnd) + "\n", at);
  return out.substr(at + kCardReply.size(), end - at - kCardReply.size());
}

TEST_F(PracticeSession, RunsTheBotAndShowsTheChat) {
  const auto run = RunProcess(
      practice("!card\n/as alice !card please\n/ping\n/as bad-nick hi\n"
               "/owner !tbdown\n"));
  ASSERT_NE(run.status, testing::kTimedOut) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string& out = run.out;
  const std::string prompt = promptOf(out);
  EXPECT_NE(std::find(chorusdeck::chorusdeck.begin(),
                      chorusdeck::chorusdeck.end(), prompt),
            chorusdeck::chorusdeck.end())
      << out;
  // The bot's console, prefixed, colours kept.
  EXPECT_EQ(Count(out, "bot  | 178  prompts available.\n"), 1) << out;
  EXPECT_GE(Count(out, "bot  | " + std::string(kCyan)), 2) << out;
  EXPECT_EQ(Count(out, std::string(kYellow) + "bot  | "), 0);  // not tinted
  EXPECT_EQ(Count(out, "Card asked for!"), 2);
  EXPECT_EQ(Count(out, "chat | (Chorusdeck joined #lanternhall)\n"), 1);
  // The stand-in confirms the join as the service does.
  EXPECT_EQ(Count(out, "] Joined #lanternhall as @Chorusdeck!\n"), 1) << out;
  EXPECT_EQ(Count(out, "has not confirmed"), 0);
  EXPECT_EQ(Count(out, "chat | <viewer> !card\n"), 1);
  EXPECT_EQ(Count(out, "chat | <alice> !card please\n"), 1);
  // Tags granted, the replies answer the messages that asked.
  EXPECT_EQ(Count(out,
                  "chat | (the bot asked for twitch.tv/tags "
                  "twitch.tv/commands: granted)\n"),
            1)
      << out;
  EXPECT_EQ(Count(out, "chat | (replying to viewer: !card)\n" + kCardReply), 1)
      << out;

  EXPECT_EQ(Count(out, "chat | (keep-alive answered)\n"), 1);
  EXPECT_EQ(Count(out, "] PING :tmi.twitch.tv\n"), 1);  // the bot's echo
  EXPECT_EQ(Count(out, "note | The nick \"bad-nick\""), 1);
  EXPECT_EQ(Count(out, "<bad-nick>"), 0);
  EXPECT_EQ(Count(out, "chat | <lanternhall> !tbdown\n"), 1);
  EXPECT_EQ(Count(out, "Shutdown command received"), 1);
  EXPECT_EQ(Count(out, "End of input"), 0);  // the owner already said it
  EXPECT_TRUE(out.ends_with("note | chorusdeck exited with status 0.\n"))
      << out;
  EXPECT_EQ(out.find("oauth:practice"), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(TmpIsEmpty());  // the credentials file went with the session
}

// Over EventSub the same session: the bot validates its token, names the
// channel, subscribes on the stand-in's WebSocket, gets the typed lines as
// notifications and answers through the API.
TEST_F(PracticeSession, RunsTheBotOverEventSub) {
  const auto run = RunProcess(
      practice("!card\n/as alice !card please\n/ping\n/owner !tbdown\n",
               {"CHORUSDECK_TRANSPORT=eventsub"}));
  ASSERT_NE(run.status, testing::kTimedOut) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string& out = run.out;
  EXPECT_EQ(Count(out, "stand-in for EventSub and the Twitch API"), 1) << out;
  EXPECT_EQ(Count(out,
                  "chat | (Chorusdeck subscribed to the chat of "
                  "#lanternhall)\n"),
            1)
      << out;
  const std::string prompt = promptOf(out);
  EXPECT_NE(std::find(chorusdeck::chorusdeck.begin(),
                      chorusdeck::chorusdeck.end(), prompt),
            chorusdeck::chorusdeck.end())
      << out;
  EXPECT_EQ(Count(out, "chat | <viewer> !card\n"), 1);
  EXPECT_EQ(Count(out, "chat | <alice> !card please\n"), 1);
  EXPECT_EQ(Count(out, "chat | (replying to viewer: !card)\n" + kCardReply), 1)
      << out;
  EXPECT_EQ(Count(out, "chat | (keep-alive sent)\n"), 1);
  EXPECT_EQ(Count(out, "chat | <lanternhall> !tbdown\n"), 1);
  EXPECT_EQ(Count(out, "Shutdown command received"), 1);
  EXPECT_TRUE(out.ends_with("note | chorusdeck exited with status 0.\n"))
      << out;
  EXPECT_EQ(out.find("oauth:practice"), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(TmpIsEmpty());
}

// /drop over EventSub: the bot opens a new WebSocket, subscribes again, and
// the next card goes out through the API as before.
TEST_F(PracticeSession, DropOverEventSubLetsTheBotSubscribeAgain) {
  const auto run =
      RunProcess(practice("/drop\n!card\n", {"CHORUSDECK_TRANSPORT=eventsub"}));
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string& out = run.out;
  const size_t dropped = out.find("chat | (EventSub connection dropped");
  const size_t reply = out.find(kCardReply);
  ASSERT_NE(dropped, std::string::npos) << out;
  ASSERT_NE(reply, std::string::npos) << out;
  EXPECT_LT(dropped, reply);
  EXPECT_EQ(Count(out,
                  "chat | (Chorusdeck subscribed to the chat of "
                  "#lanternhall)\n"),
            2)
      << out;
}

// The channel-point reward over EventSub: the bot makes it with the
// practice chat's throwaway owner's login, deals alice a card for her
// /redeem and fulfils it, then follows the pause and refunds bob's. The
// streamer's own owner's file is never read nor written.
TEST_F(PracticeSession, RedeemsTheRewardOverEventSub) {
  const std::string ownerFile = scratch.path() + "/broadcaster.json";
  const std::string ownerContent = "{\"password\": \"oauth:streamers-own\"}\n";
  std::ofstream(ownerFile) << ownerContent;
  Launch launch = practice(
      "", {"CHORUSDECK_TRANSPORT=eventsub", "CHORUSDECK_REWARD=Redeem a card",
           "TWITCH_BROADCASTER_OAUTH_JSON=" + ownerFile});
  launch.holdInput = true;
  auto session = ChildProcess::Start(launch);
  ASSERT_TRUE(session) << session.error().message;
  const auto step = [&](const std::string& typed, const std::string& seen) {
    if (!typed.empty()) session->SendInput(typed + "\n");
    return session->WaitForOutput(seen);
  };
  ASSERT_TRUE(step("",
                   "chat | (lanternhall subscribed to the redemptions of "
                   "\"Redeem a card\")\n"))
      << session->out();
  ASSERT_TRUE(step("/redeem alice", "chat | (the redemption was fulfilled)\n"))
      << session->out();
  ASSERT_TRUE(step("/mod mo !cardpause", "chat | (the reward is paused)\n"))
      << session->out();
  ASSERT_TRUE(step("/redeem bob",
                   "chat | (the redemption was refunded: the points went "
                   "back)\n"))
      << session->out();
  session->CloseInput();
  EXPECT_EQ(session->Wait(), 0) << session->out();
  const std::string& out = session->out();
  EXPECT_EQ(Count(out,
                  "chat | (the bot made the reward \"Redeem a card\", 500 "
                  "points)\n"),
            1)
      << out;
  // alice's card, a plain message that names her, then the fulfilment.
  const size_t redeemed =
      out.find("chat | (alice redeemed \"Redeem a card\")\n");
  const size_t dealt = out.find("chat | " + std::string(kCardStyle) +
                                "<Chorusdeck> @alice Your prompt is : ");
  const size_t fulfilled = out.find("chat | (the redemption was fulfilled)\n");
  ASSERT_NE(redeemed, std::string::npos) << out;
  ASSERT_NE(fulfilled, std::string::npos) << out;
  EXPECT_LT(redeemed, dealt) << out;
  EXPECT_LT(dealt, fulfilled) << out;
  EXPECT_EQ(Count(out, "chat | (the redemption was fulfilled)\n"), 1) << out;
  // bob's, refunded while the cards are paused: no card.
  EXPECT_EQ(Count(out, "chat | (bob redeemed \"Redeem a card\")\n"), 1) << out;
  EXPECT_EQ(Count(out, "@bob"), 0) << out;
  EXPECT_EQ(Count(out,
                  "chat | (the redemption was refunded: the points went "
                  "back)\n"),
            1)
      << out;
  EXPECT_EQ(Count(out, "note | TWITCH_BROADCASTER_OAUTH_JSON=" + ownerFile +
                           " is replaced by " + tmp + "/"),
            1)
      << out;
  EXPECT_EQ(out.find("oauth:practice"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(ownerFile).value_or(""), ownerContent);
  EXPECT_TRUE(TmpIsEmpty());
}

// Without the reward, /redeem says how to have it, and the chat goes on.
TEST_F(PracticeSession, RedeemWithoutTheRewardSaysHowToHaveIt) {
  const std::vector<std::string> cases[] = {
      {"CHORUSDECK_TRANSPORT=eventsub"},
      {"CHORUSDECK_REWARD=Redeem a card"},  // over IRC
  };
  for (const auto& env : cases) {
    SCOPED_TRACE(env[0]);
    const auto run = RunProcess(practice("/redeem alice\n!card\n", env));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(
        Count(run.out, "note | " + std::string(kRedeemNeedsReward) + "\n"), 1)
        << run.out;
    EXPECT_EQ(Count(run.out, "redeemed"), 0) << run.out;
    EXPECT_FALSE(promptOf(run.out).empty()) << run.out;
    EXPECT_TRUE(TmpIsEmpty());
  }
}

TEST_F(PracticeSession, EndOfInputSendsTheOwnersShutdown) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string joined;
    std::string owner;
  };
  const Case cases[] = {
      {"defaults", {}, "(Chorusdeck joined #lanternhall)", "<lanternhall>"},
      {"the bot's own channel and nick",
       {"CHORUSDECK_CHANNEL=MyChannel", "CHORUSDECK_NICK=PracticeBot"},
       "(PracticeBot joined #mychannel)",
       "<mychannel>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = RunProcess(practice("", c.env));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Count(run.out, "chat | " + c.joined + "\n"), 1) << run.out;
    EXPECT_EQ(Count(run.out,
                    "note | End of input: sending the owner's !tbdown for "
                    "you.\nchat | " +
                        c.owner + " !tbdown\n"),
              1)
        << run.out;
    EXPECT_EQ(Count(run.out, "Shutdown command received"), 1);
    EXPECT_TRUE(TmpIsEmpty());
  }
}

TEST_F(PracticeSession, RunsOnWhenNobodyCanReadItsOutput) {
  for (bool (*setup)() :
       {testing::StdoutToClosedPipe, testing::StdoutToFullDevice}) {
    Launch launch = practice("!card\n");
    launch.setup = setup;
    const auto run = RunProcess(launch);
    EXPECT_EQ(run.status, 0) << run.err;  // the bot's own status
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(TmpIsEmpty());

    launch.argv.push_back("--help");  // printed before anything else
    EXPECT_EQ(RunProcess(launch).status, 0);
  }
}

TEST_F(PracticeSession, PassesTheStreamersSettingsToTheBot) {
  const std::string history = scratch.path() + "/cards.jsonl";
  const auto run =
      RunProcess(practice("!card\n!card\n!card\n/as alice !card\n/help\n",
                          {"CHORUSDECK_COOLDOWN=60", "CHORUSDECK_DRAW=shuffle",
                           "CHORUSDECK_HISTORY=" + history}));
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string& out = run.out;
  EXPECT_EQ(Count(out, "] viewer asked again within the cooldown.\n"), 1)
      << out;
  // The viewer's first card and alice's; the refused ones are not announced.
  EXPECT_EQ(Count(out, "Card asked for!"), 2);
  EXPECT_EQ(Count(out, "CHORUSDECK_COOLDOWN=30 chorusdeck-practice"), 2);
  // The viewer's first card is answered and written down. Alice's reply waits
  // for the chat's send limit, and the owner's !tbdown at the end of input
  // may come before it goes out: a card is written down once its reply is.
  const int replies = Count(out, kCardReply);
  const auto content = ReadWholeFile(history);
  ASSERT_TRUE(content) << content.error().message;
  std::vector<nlohmann::json> lines;
  for (size_t at = 0; at < content->size();) {
    const size_t end = content->find('\n', at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(nlohmann::json::parse(content->substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_GE(replies, 1) << out;
  ASSERT_EQ(lines.size(), static_cast<size_t>(replies)) << *content;
  EXPECT_EQ(lines[0]["nick"], "viewer");
  EXPECT_EQ(lines[0]["prompt"], promptOf(out));
  EXPECT_EQ(lines[0]["n"], 1);
  EXPECT_EQ(lines[0]["channel"], "lanternhall");
  if (lines.size() == 2) {
    EXPECT_EQ(lines[1]["nick"], "alice");
    EXPECT_EQ(lines[1]["n"], 2);
  }
}

TEST_F(PracticeSession, SaysWhichOfTheStreamersSettingsItReplaces) {
  // The fixture gives CHORUSDECK_SERVER and TWITCH_OAUTH_JSON; the first
  // entry of a name is the one the streamer's programs see.
  const std::string missing = scratch.path() + "/missing.json";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool overlayNote;
  };
  const Case cases[] = {
      {"the overlay too", {"CHORUSDECK_OVERLAY=0.0.0.0:8080"}, true},
      {"an empty overlay is none", {"CHORUSDECK_OVERLAY="}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = RunProcess(practice("", c.env));
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string& out = run.out;
    const std::string_view chatAt = "Twitch chat\non 127.0.0.1:";
    const size_t at = out.find(chatAt);
    ASSERT_NE(at, std::string::npos) << out;
    const size_t from = at + chatAt.size();
    const std::string port = out.substr(from, out.find(',', from) - from);
    const std::string_view overlayAt = "The overlay: http://127.0.0.1:";
    const size_t o = out.find(overlayAt);
    ASSERT_NE(o, std::string::npos) << out;
    const size_t oFrom = o + overlayAt.size();
    const std::string overlay = out.substr(oFrom, out.find('/', oFrom) - oFrom);

    const std::string server =
        "note | CHORUSDECK_SERVER=irc://127.0.0.1:1 is replaced by "
        "irc://127.0.0.1:" +
        port + " for the practice chat.\n";
    EXPECT_EQ(Count(out, server), 1) << out;
    // The path of the credentials, never what they hold.
    const std::string credentials =
        "note | TWITCH_OAUTH_JSON=" + missing + " is replaced by " + tmp + "/";
    EXPECT_EQ(Count(out, credentials), 1) << out;
    EXPECT_EQ(Count(out, "/oauth.json for the practice chat.\n"), 1) << out;
    EXPECT_EQ(Count(out,
                    "note | CHORUSDECK_OVERLAY=0.0.0.0:8080 is replaced "
                    "by 127.0.0.1:" +
                        overlay + " for the practice chat.\n"),
              c.overlayNote ? 1 : 0)
        << out;
    EXPECT_EQ(Count(out, "note | CHORUSDECK_OVERLAY="), c.overlayNote ? 1 : 0);
    // Before the bot's first line.
    EXPECT_LT(out.find(server), out.find("bot  | ")) << out;
    EXPECT_EQ(out.find("oauth:practice"), std::string::npos);
  }
}

TEST_F(PracticeSession, NoColorTakesTheColoursFromTheChatColumnToo) {
  const auto run = RunProcess(practice("!card\n", {"NO_COLOR=1"}));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(Count(run.out, "chat | <Chorusdeck> Your prompt is : "), 1)
      << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
}

TEST_F(PracticeSession, DropLetsTheBotReconnectAndCarryOn) {
  const auto run = RunProcess(practice("/drop\n!card\n"));
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string& out = run.out;
  const size_t dropped = out.find("chat | (connection dropped");
  const size_t again = out.find("Starting bot again...");
  const size_t reply = out.find(kCardReply);
  ASSERT_NE(dropped, std::string::npos) << out;
  ASSERT_NE(again, std::string::npos) << out;
  ASSERT_NE(reply, std::string::npos) << out;
  EXPECT_LT(dropped, again);
  EXPECT_LT(again, reply);  // the card went to the new connection
  EXPECT_EQ(Count(out, "chat | (Chorusdeck joined #lanternhall)"), 2);
  EXPECT_EQ(Count(out, ":tmi.twitch.tv 001 chorusdeck :Welcome, GLHF!"), 2);
  EXPECT_EQ(Count(out, "] Joined #lanternhall as @Chorusdeck!\n"), 2) << out;
}

// Any local program may connect to the stand-in chat first: without the
// run's password it is refused as the service refuses a login, and the
// session goes on with the bot it started.
TEST_F(PracticeSession, RefusesAnotherLocalProgramAndWaitsForTheBot) {
  Launch launch = practice("");
  launch.holdInput = true;
  auto session = ChildProcess::Start(launch);
  ASSERT_TRUE(session) << session.error().message;
  constexpr std::string_view kWhere = "Twitch chat\non 127.0.0.1:";
  ASSERT_TRUE(session->WaitForOutput(", with no account and no internet."))
      << session->out();
  const size_t at = session->out().find(kWhere) + kWhere.size();
  const std::string port =
      session->out().substr(at, session->out().find(',', at) - at);
  auto other = Dial("127.0.0.1", port, false, 5s);
  ASSERT_TRUE(other) << other.error().message;
  // The bot's own lines, with the password of an earlier version.
  ASSERT_TRUE(WriteAll(
      *other, chorusdeck::testing::LoginLines("oauth:practice", "chorusdeck"),
      std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(
      session->WaitForOutput("chat | (Chorusdeck joined #lanternhall)\n"))
      << session->out();
  // Connected before the bot, it was refused before the bot joined;
  // after, it waits behind the bot's connection, and a drop lets the
  // stand-in take it.
  std::string heard;
  const auto readSome = [&](std::chrono::steady_clock::time_point deadline) {
    char buf[4096];
    size_t got = 0;
    const ReadOutcome outcome =
        ReadSome(*other, buf, sizeof buf, deadline, got);
    heard.append(buf, got);
    return outcome;
  };
  ReadOutcome outcome = readSome(std::chrono::steady_clock::now());
  if (outcome == ReadOutcome::kTimeout) session->SendInput("/drop\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (outcome == ReadOutcome::kData || outcome == ReadOutcome::kTimeout) {
    if (std::chrono::steady_clock::now() > deadline) break;
    outcome = readSome(deadline);
  }
  EXPECT_EQ(outcome, ReadOutcome::kEnd);
  EXPECT_EQ(heard,
            ":tmi.twitch.tv CAP * ACK :twitch.tv/tags twitch.tv/commands\r\n"
            ":tmi.twitch.tv NOTICE * :Login authentication failed\r\n");
  ASSERT_TRUE(
      session->WaitForOutput("chat | (Chorusdeck joined #lanternhall)\n"));
  session->SendInput("!card\n");
  session->CloseInput();
  EXPECT_EQ(session->Wait(), 0) << session->out();
  const std::string& out = session->out();
  EXPECT_EQ(Count(out,
                  "chat | (a program that is not the bot connected; refused, "
                  "still waiting for the bot)\n"),
            1)
      << out;
  EXPECT_EQ(Count(out, "<chorusdeck>"), 0);
  EXPECT_EQ(promptOf(out).empty(), false) << out;
  EXPECT_EQ(Count(out, "Shutdown command received"), 1);
}

TEST_F(PracticeSession, PassesOnTheBotsExitStatus) {
  const auto run =
      RunProcess(practice("!card\n", {"CHORUSDECK_NICK=bad nick"}));
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(Count(run.out, "bot  | CHORUSDECK_NICK: \"bad nick\" "), 1)
      << run.out;
  EXPECT_TRUE(run.out.ends_with("note | chorusdeck exited with status 2.\n"));
  EXPECT_TRUE(TmpIsEmpty());
}

// A terminal for the practice chat: the master side stays here, and the
// child makes the other side its controlling terminal, as a shell's job.
struct Terminal {
  Fd master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  std::string path;
  Fd held;  // the terminal lives on whatever the child closes

  Terminal() {
    if (!master.valid() || ::grantpt(master.get()) != 0 ||
        ::unlockpt(master.get()) != 0) {
      return;
    }
    if (const char* name = ::ptsname(master.get())) path = name;
    held = Fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  }
  // In the child, before exec (system calls only): a session of its own
  // whose controlling terminal this is.
  bool Control() const {
    if (::setsid() < 0) return false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd >= 0;
  }
};

TEST_F(PracticeSession, ASignalStopsTheBotToo) {
  // The bot's own clean stop follows the practice chat's SIGTERM, also when
  // Ctrl-C is typed at the terminal, which signals the whole foreground
  // process group: the bot, in a group of its own, gets one signal, not two.
  struct Case {
    const char* name;
    bool typed;  // Ctrl-C at the terminal; else SIGTERM to the practice chat
    int signal;  // what the practice chat gets
  };
  const Case cases[] = {
      {"SIGTERM to the practice chat", false, SIGTERM},
      {"Ctrl-C at its terminal", true, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal;
    ASSERT_TRUE(terminal.held.valid());
    Launch launch = practice("");
    launch.holdInput = true;  // the session waits for input
    launch.setup = [&terminal] { return terminal.Control(); };
    auto child = ChildProcess::Start(launch);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(child->WaitForOutput("(Chorusdeck joined #lanternhall)"))
        << child->out();
    EXPECT_FALSE(TmpIsEmpty());  // the credentials sit in $TMPDIR meanwhile
    if (c.typed) {
      ASSERT_EQ(::write(terminal.master.get(), "\x03", 1), 1);
    } else {
      ::kill(child->pid(), SIGTERM);
    }
    EXPECT_EQ(child->Wait(), 0) << child->out();
    const std::string& out = child->out();
    EXPECT_EQ(Count(out, "note | Signal " + std::to_string(c.signal) +
                             ": stopping the bot.\n"),
              1)
        << out;
    EXPECT_EQ(Count(out, "] Stop requested (SIGTERM).\n"), 1) << out;
    EXPECT_EQ(Count(out, "chat | (the bot closed the connection)\n"), 1);
    EXPECT_TRUE(out.ends_with("note | chorusdeck exited with status 0.\n"))
        << out;
    EXPECT_TRUE(TmpIsEmpty());
  }
}

TEST_F(PracticeSession, TurnsTheOverlayOnAndSaysWhere) {
  const auto run = RunProcess(practice("!card\n", {"CHORUSDECK_OVERLAY=1"}));
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string_view banner = "\nThe overlay: http://127.0.0.1:";
  const size_t at = run.out.find(banner);
  ASSERT_NE(at, std::string::npos) << run.out;
  const size_t from = at + banner.size();
  const std::string port = run.out.substr(from, run.out.find('/', from) - from);
  const std::string_view keyed = "/?key=";
  ASSERT_EQ(run.out.compare(from + port.size(), keyed.size(), keyed), 0)
      << run.out;
  const std::string key =
      run.out.substr(from + port.size() + keyed.size(), kOverlayKeyDigits);
  EXPECT_TRUE(IsOverlayKey(key)) << key;
  EXPECT_EQ(Count(run.out, "/?key=" + key +
                               " (open it in a browser and watch the cards "
                               "land)\n"),
            1);
  // The bot's own line names the same place and key (the user's setting is
  // replaced). Another program on this machine may take the port between
  // the practice chat's look and the bot's bind: the bot then says so.
  EXPECT_EQ(
      Count(run.out, "Overlay at http://127.0.0.1:" + port + "/?key=" + key +
                         " (add it as a browser source)\n") +
          Count(run.out, "Overlay: cannot listen on 127.0.0.1:" + port + ": "),
      1)
      << run.out;
  // The throwaway key went with the session; the user's own state folder
  // was not touched.
  EXPECT_TRUE(TmpIsEmpty());
  EXPECT_FALSE(std::filesystem::exists(home + "/.local/state")) << home;
}

}  // namespace
}  // namespace chorusdeck::practice
