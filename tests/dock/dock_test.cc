// The dock's API against a running bot: the overlay's server with the dock
// on 127.0.0.1, the bot on the fake chat server, the answers, the actions'
// console lines and chat replies, the deck edits and the live state.
#include "dock/dock.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat/connection.h"
#include "chat/reply_desk.h"
#include "deck/deck.h"
#include "jsonfile/jsonfile.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/http_peer.h"
#include "support/overlay_bot.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::Count;
using testing::HttpPeer;
using testing::kTestDockToken;
using testing::OverlayBot;
using testing::OverlayBotOptions;
using testing::ScratchDir;
using testing::WaitForConsole;
using testing::WithoutColour;

// The options of a bot with the dock on.
OverlayBotOptions withDock(std::string bonusFile = "",
                           Builtin builtin = Builtin::kOn,
                           std::chrono::seconds cooldown = 0s) {
  OverlayBotOptions options;
  options.dock = true;
  options.bonusFile = std::move(bonusFile);
  options.builtin = builtin;
  options.cooldown = cooldown;
  return options;
}

const std::string kBearer = "Bearer " + std::string(kTestDockToken);

httplib::Client clientOf(const OverlayBot& bot) {
  httplib::Client client("127.0.0.1", std::stoi(bot.port()));
  client.set_connection_timeout(5s);
  client.set_read_timeout(5s);
  return client;
}

// A POST to the API with the dock's token and a JSON body.
httplib::Result post(const OverlayBot& bot, std::string_view path,
                     std::string_view body = "{}") {
  return clientOf(bot).Post(std::string(path), {{"Authorization", kBearer}},
                            std::string(body), "application/json");
}

// The live state stream, read raw: what the page's fetch reads.
class StateStream {
 public:
  explicit StateStream(const OverlayBot& bot) : peer_(bot.port()) {
    (void)peer_.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                     bot.port() + "\r\nAuthorization: " + kBearer + "\r\n\r\n");
  }
  // Waits until a state holding `part` arrived after what the last wait
  // found.
  bool WaitFor(std::string_view part, std::chrono::milliseconds timeout = 5s) {
    if (!peer_.WaitFor(part, from_, timeout)) return false;
    from_ = peer_.received().find(part, from_) + part.size();
    return true;
  }
  const std::string& received() const { return peer_.received(); }

 private:
  HttpPeer peer_;
  size_t from_ = 0;
};

TEST(DockActions, HoldsAtMost32AndWakesTheChatUntilTaken) {
  auto actions = DockActions::Open();
  ASSERT_TRUE(actions) << actions.error().message;
  const DockRoutes routes =
      DockRoutesFor(std::string(kTestDockToken), *actions);
  // Before the chat thread takes actions (connected): none is queued.
  EXPECT_EQ(routes.post("pause", "", {}),
            (DockAnswer{503,
                        "The bot is not connected to the chat; try "
                        "again.\n"}));
  EXPECT_FALSE(StopRequested((*actions)->fd()));  // nothing to wake for
  (*actions)->SetTaking(true);  // as the chat's turn does once connected
  std::vector<DockAnswer> answered(kMaxDockActions);
  for (size_t i = 0; i < kMaxDockActions; ++i) {
    SCOPED_TRACE(i);
    const std::string body = R"({"viewer": "v)" + std::to_string(i) + R"("})";
    // Queued: the chat thread's answer goes to the reply.
    EXPECT_EQ(routes.post("deal", body,
                          [&answered, i](DockAnswer a) { answered[i] = a; }),
              std::nullopt);
  }
  EXPECT_TRUE(StopRequested((*actions)->fd()));  // readable: work waits
  // Full: refused, nothing queued, the chat thread not held up.
  EXPECT_EQ(routes.post("pause", "", {}),
            (DockAnswer{503, "Too many actions wait; try again.\n"}));
  auto taken = (*actions)->TakeAll();
  ASSERT_EQ(taken.size(), kMaxDockActions);
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].action, (DockAction{DockActionKind::kDeal,
                                           "v" + std::to_string(i)}));  // in
                                                                        // order
    ASSERT_TRUE(taken[i].reply);
    taken[i].reply(DockAnswer{200, std::to_string(i)});
    EXPECT_EQ(answered[i].body, std::to_string(i));  // to its own caller
  }
  EXPECT_FALSE(StopRequested((*actions)->fd()));
  EXPECT_EQ(routes.post("pause", "", {}), std::nullopt);
  EXPECT_EQ((*actions)->TakeAll().size(), 1u);
  // What a caller gets when the chat thread does not answer in time.
  EXPECT_EQ(routes.late, (DockAnswer{202, R"({"queued":true})"}));
}

// The chat thread's turn, taken here by hand at chosen times through the
// hook the chat calls: between two states it returns at once, making none,
// but an action, a connection made or lost, is acted on and shown in the
// same turn.
TEST(DockTurn, ShowsAnActionOrTheConnectionAtOnceAndElseWaitsItsTime) {
  const testing::ConsoleCapture console;
  testing::FakeChatServer server;
  tuneBot bot = testing::BotFor(server);
  auto actions = DockActions::Open();
  ASSERT_TRUE(actions) << actions.error().message;
  Dock dock;
  dock.actions = *actions;
  int pushes = 0;
  dock.states = std::make_shared<CardFeed>([&pushes] { ++pushes; });
  AttachDock(bot, dock);
  const auto last = [&dock] { return dock.states->Last().value_or(""); };

  const auto start = std::chrono::steady_clock::now();
  const auto next = bot.dockTurn(bot, start);
  EXPECT_EQ(pushes, 1);
  EXPECT_NE(last().find("\"connected\":false"), std::string::npos) << last();
  EXPECT_GT(next, start);
  EXPECT_LE(next, start + kDockStateGap);
  // Nothing changed, the time not come: the same deadline, no state.
  EXPECT_EQ(bot.dockTurn(bot, start + 1ms), next);
  EXPECT_EQ(pushes, 1);

  EXPECT_FALSE(dock.actions->Taking());
  Connect(bot);
  const auto session = server.Accept();
  ASSERT_TRUE(session);
  (void)bot.dockTurn(bot, start + 2ms);
  EXPECT_EQ(pushes, 2);
  EXPECT_NE(last().find("\"connected\":true"), std::string::npos) << last();
  EXPECT_TRUE(dock.actions->Taking());

  std::optional<DockAnswer> answer;
  ASSERT_TRUE(dock.actions->Push({DockActionKind::kPause, ""},
                                 [&answer](DockAnswer a) { answer = a; }));
  (void)bot.dockTurn(bot, start + 3ms);
  EXPECT_TRUE(bot.replies.cardsPaused);
  EXPECT_EQ(answer, (DockAnswer{200, R"({"done":true})"}));
  EXPECT_EQ(pushes, 3);
  EXPECT_NE(last().find("\"paused\":true"), std::string::npos) << last();
  EXPECT_TRUE(session->WaitFor("PRIVMSG #lanternhall :Cards paused.\r\n"));

  // Its time come, the state is made again; the same, it is not sent.
  const auto later = std::chrono::steady_clock::now() + kDockStateGap + 1ms;
  EXPECT_GT(bot.dockTurn(bot, later), later);
  EXPECT_EQ(pushes, 3);

  Disconnect(bot);
  (void)bot.dockTurn(bot, later + 1ms);
  EXPECT_EQ(pushes, 4);
  EXPECT_FALSE(dock.actions->Taking());
  EXPECT_NE(last().find("\"connected\":false"), std::string::npos) << last();
}

TEST(DockApi, AnswersEveryCallWithoutTheTokenOrWithAnother401) {
  OverlayBot bot(withDock());
  ASSERT_TRUE(bot.ok());
  struct Case {
    const char* name;
    std::vector<std::string> authorization;
    int status;
  };
  const std::string token(kTestDockToken);
  const Case cases[] = {
      {"none", {}, 401},
      {"another token", {"Bearer 00000000000000000000000000000000"}, 401},
      {"the token and more", {kBearer + "0"}, 401},
      {"the token cut short", {kBearer.substr(0, kBearer.size() - 1)}, 401},
      {"another scheme", {"Basic " + token}, 401},
      {"the token alone", {token}, 401},
      {"the right one twice", {kBearer, kBearer}, 401},
      {"the right one", {kBearer}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    for (const std::string& value : c.authorization) {
      headers.emplace("Authorization", value);
    }
    auto client = clientOf(bot);
    const auto state = client.Get("/api/state", headers);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, c.status ? c.status : 200);
    const auto action =
        client.Post("/api/queue/clear", headers, "{}", "application/json");
    ASSERT_TRUE(action);
    EXPECT_EQ(action->status, c.status ? c.status : 200);
    // No CORS: a page of another origin may not read any of it.
    EXPECT_FALSE(action->has_header("Access-Control-Allow-Origin"));
  }
  // The page itself holds no secret: anyone on the host may load it.
  const auto page = clientOf(bot).Get("/dock");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Chorusdeck dock</title>"),
            std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy")
                    .find("connect-src 'self'") == std::string::npos,
            false);
}

TEST(DockApi, RefusesBadBodiesOtherTypesAndOtherHosts) {
  OverlayBot bot(withDock());
  ASSERT_TRUE(bot.ok());
  struct Case {
    const char* name;
    std::string path;
    std::string type;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"text", "/api/pause", "text/plain", "{}", 415, ""},
      {"a form", "/api/pause", "application/x-www-form-urlencoded", "a=b", 415,
       ""},
      {"json with a charset", "/api/pause", "application/json; charset=utf-8",
       "{}", 200, R"({"done":true})"},
      {"bad JSON", "/api/deal", "application/json", "{\"viewer\":", 400,
       "the body is not JSON\n"},
      {"no object", "/api/deal", "application/json", "\"bob\"", 400,
       "the body is not a JSON object\n"},
      {"a bad name", "/api/deal", "application/json",
       R"({"viewer": "bob\u001b[2J"})", 400,
       "\"viewer\" is not a Twitch login (1 to 25 letters, digits or _)\n"},
      {"a bad prompt", "/api/deck/add", "application/json",
       R"({"prompt": "two\nlines"})", 400,
       "\"prompt\" holds a control character\n"},
      {"no such action", "/api/dance", "application/json", "{}", 404,
       "No such action.\n"},
      {"a body too long", "/api/deck/add", "application/json",
       R"({"prompt": ")" + std::string(2000, 'x') + R"("})", 413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = clientOf(bot).Post(c.path, {{"Authorization", kBearer}},
                                           c.body, c.type.c_str());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer->body, c.answer);
    }
  }
  // A GET of an action, and a preflight, are no way in.
  auto client = clientOf(bot);
  const auto get = client.Get("/api/pause", {{"Authorization", kBearer}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  const auto options = client.Options("/api/pause");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 405);
  EXPECT_FALSE(options->has_header("Access-Control-Allow-Origin"));
  // Another name for this machine is a page that had its name point here.
  HttpPeer peer(bot.port());
  ASSERT_TRUE(peer.Send(
      "POST /api/pause HTTP/1.1\r\nHost: rebound.example:" + bot.port() +
      "\r\nAuthorization: " + kBearer +
      "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_TRUE(peer.WaitFor("HTTP/1.1 421 "));
  // Nothing of the refused calls reached the bot but the one pause.
  EXPECT_TRUE(WaitForConsole(bot.console(), "Cards paused by the dock."));
  EXPECT_EQ(Count(bot.console().Text(), "Cards paused by the dock."), 1);
}

TEST(DockApi, StreamsTheStateToTheTokenAndNotToAnotherSite) {
  OverlayBot bot(withDock());
  ASSERT_TRUE(bot.ok());
  StateStream stream(bot);
  ASSERT_TRUE(stream.WaitFor(
      "event: state\ndata: {\"channel\":\"lanternhall\",\"connected\":true,"
      "\"paused\":false,"));
  ASSERT_EQ(post(bot, "/api/pause")->status, 200);
  EXPECT_TRUE(stream.WaitFor("\"paused\":true"));
  ASSERT_EQ(post(bot, "/api/resume")->status, 200);
  EXPECT_TRUE(stream.WaitFor("\"paused\":false"));

  const auto state =
      clientOf(bot).Get("/api/state", {{"Authorization", kBearer}});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->get_header_value("Content-Type"), "application/json");
  for (const char* member :
       {"\"channel\":", "\"connected\":", "\"paused\":", "\"waiting\":",
        "\"cooldowns\":", "\"cards\":", "\"deck\":{\"builtin\":", "\"bonus\":",
        "\"left\":"}) {
    EXPECT_NE(state->body.find(member), std::string::npos) << member;
  }

  struct Case {
    const char* name;
    std::string headers;
    std::string status;
  };
  const Case refused[] = {
      {"no token", "", "HTTP/1.1 401 "},
      {"another site",
       "Authorization: " + kBearer + "\r\nSec-Fetch-Site: cross-site\r\n",
       "HTTP/1.1 403 "},
      {"the same site, another origin",
       "Authorization: " + kBearer + "\r\nSec-Fetch-Site: same-site\r\n",
       "HTTP/1.1 403 "},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    HttpPeer peer(bot.port());
    ASSERT_TRUE(peer.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                          bot.port() + "\r\n" + c.headers + "\r\n"));
    EXPECT_TRUE(peer.WaitFor(c.status)) << peer.received();
  }
}

TEST(DockActionsOnTheBot, EachSaysItsLineAndAnswersInTheChat) {
  OverlayBot bot(withDock());
  ASSERT_TRUE(bot.ok());
  const auto& console = bot.console();
  struct Step {
    const char* path;
    std::string body;
    DockAnswer answer;
    std::string line;   // on the console
    std::string reply;  // in the chat, if any
  };
  const DockAnswer done{200, R"({"done":true})"};
  const Step steps[] = {
      {"/api/redeal",
       "{}",
       {409, "No card was answered yet.\n"},
       "; no card was answered yet.\n",
       ""},
      {"/api/pause", "{}", done, "] Cards paused by the dock.\n",
       "PRIVMSG #lanternhall :Cards paused.\r\n"},
      {"/api/pause",
       "{}",
       {409, "Cards are paused already.\n"},
       "] The dock asked to pause the cards; they are paused already.\n",
       ""},
      // Refused as a paused !card is, with its line.
      {"/api/deal",
       R"({"viewer": "Alice"})",
       {409, "Cards are paused.\n"},
       "] Cards paused: alice asked.\n",
       ""},
      {"/api/resume", "{}", done, "] Cards resumed by the dock.\n",
       "PRIVMSG #lanternhall :Cards are back.\r\n"},
      // No message to answer: the reply mentions the viewer.
      {"/api/deal", R"({"viewer": "Alice"})", done,
       "] The dock deals alice a card.\n",
       "PRIVMSG #lanternhall :@alice Your prompt is : "},
      // Its reply waits for the send limit: another is refused.
      {"/api/redeal", "{}", done, "] The dock deals alice a card.\n", ""},
      {"/api/deal",
       R"({"viewer": "alice"})",
       {409, "A reply to alice already waits.\n"},
       "] Card reply dropped: alice already has one waiting.\n",
       "PRIVMSG #lanternhall :@alice Your prompt is : "},
      {"/api/cooldown/reset", R"({"viewer": "alice"})", done,
       "] The dock reset the cooldown of alice.\n", ""},
      {"/api/cooldown/reset", "{}", done,
       "] The dock reset every viewer's cooldown.\n", ""},
      {"/api/queue/clear", "{}", done,
       "] The dock cleared the waiting replies: ", ""},
  };
  size_t replies = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path + step.body);
    const int before = Count(WithoutColour(console.Text()), step.line);
    const auto answer = post(bot, step.path, step.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ((DockAnswer{static_cast<unsigned>(answer->status), answer->body}),
              step.answer);
    EXPECT_TRUE(WaitForConsole(console, step.line, before + 1));
    if (!step.reply.empty()) {
      EXPECT_TRUE(bot.session().WaitFor(step.reply, replies));
      replies = bot.session().Received().find(step.reply, replies) + 1;
    }
  }
  const std::string out = WithoutColour(console.Text());
  EXPECT_EQ(Count(out, "] Card for alice: "), 2) << out;
  // A dealt card is a card like any other: the overlay was told of it.
  const auto last = bot.overlay().feed()->Last();
  ASSERT_TRUE(last);
  EXPECT_NE(last->find("\"nick\":\"alice\""), std::string::npos) << *last;
  // The dealt replies answer no message.
  EXPECT_EQ(bot.session().Received().find("reply-parent-msg-id"),
            std::string::npos);
}

TEST(DockActionsOnTheBot, ADealTheQueueHasNoRoomForSaysSo) {
  OverlayBot bot(withDock());
  ASSERT_TRUE(bot.ok());
  // One reply a second: the first goes at once, five wait, the next has no
  // room.
  for (int i = 0; i <= static_cast<int>(kMaxWaitingReplies); ++i) {
    SCOPED_TRACE(i);
    const auto dealt = post(bot, "/api/deal",
                            R"({"viewer": "v)" + std::to_string(i) + R"("})");
    ASSERT_TRUE(dealt);
    EXPECT_EQ(dealt->status, 200);
  }
  const auto full = post(bot, "/api/deal", R"({"viewer": "late"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 409);
  EXPECT_EQ(full->body, "5 replies already wait for the chat's send limit.\n");
  EXPECT_TRUE(WaitForConsole(bot.console(),
                             "] Card reply dropped: 5 replies already wait for "
                             "the chat's send limit.\n"));
}

TEST(DockViews, ShowTheWaitingRepliesAndCooldownsAsTheReplyRulesMakeThem) {
  OverlayBot bot(withDock("", Builtin::kOn, 60s));
  ASSERT_TRUE(bot.ok());
  StateStream stream(bot);
  ASSERT_TRUE(stream.WaitFor("\"waiting\":[],\"cooldowns\":[]"));
  // One reply a second: the first goes at once, the next two wait.
  bot.Say("ann", "!card");
  bot.Say("ben", "!card");
  bot.Say("cat", "!card");
  EXPECT_TRUE(stream.WaitFor(
      "\"waiting\":[{\"nick\":\"ben\",\"text\":\"Your prompt is : "));
  EXPECT_TRUE(stream.WaitFor("{\"nick\":\"cat\",\"text\":\"Your prompt is : "));
  EXPECT_TRUE(stream.WaitFor("\"cooldowns\":[{\"nick\":\"ann\",\"until\":\""));
  // Cleared from the dock, the waiting replies never go out.
  ASSERT_EQ(post(bot, "/api/queue/clear")->status, 200);
  EXPECT_TRUE(WaitForConsole(
      bot.console(), "The dock cleared the waiting replies: 2 dropped."));
  EXPECT_TRUE(stream.WaitFor("\"waiting\":[]"));
  // Ann is in her cooldown until the dock resets it.
  bot.Say("ann", "!card");
  EXPECT_TRUE(
      WaitForConsole(bot.console(), "ann asked again within the cooldown."));
  ASSERT_EQ(post(bot, "/api/cooldown/reset", R"({"viewer": "ann"})")->status,
            200);
  EXPECT_TRUE(
      WaitForConsole(bot.console(), "The dock reset the cooldown of ann."));
  bot.Say("ann", "!card");
  EXPECT_TRUE(WaitForConsole(bot.console(), "] Card for ann: ", 2));
  const std::string out = WithoutColour(bot.console().Text());
  EXPECT_EQ(Count(out, "] Card for ben: "), 0) << out;
  EXPECT_EQ(Count(out, "] Card for cat: "), 0) << out;
}

// The prompts the bonus file holds.
std::vector<std::string> promptsIn(const std::string& path) {
  auto prompts = ReadBonusPrompts(path);
  return prompts ? *prompts : std::vector<std::string>{"(unreadable)"};
}

TEST(DockDeck, SavesAnEditAndTheNextDrawUsesIt) {
  ScratchDir dir;
  // The file's other members are the user's: an edit keeps them.
  const std::string file = dir.Write(
      "strings.json", R"({"title": "Stream nights", "strings": ["Old"]})");
  AssembleDeck({"Old"}, Builtin::kOff);
  OverlayBot bot(withDock(file, Builtin::kOff));
  ASSERT_TRUE(bot.ok());
  StateStream stream(bot);
  ASSERT_TRUE(stream.WaitFor("\"deck\":{\"builtin\":0,\"bonus\":1,"));

  ASSERT_EQ(post(bot, "/api/deck/add", R"({"prompt": "New \u266b"})")->status,
            200);
  EXPECT_TRUE(WaitForConsole(
      bot.console(),
      "] The dock added New \xe2\x99\xab to the bonus file: 2 bonus prompts, 2 "
      "in the deck.\n"));
  EXPECT_EQ(promptsIn(file),
            (std::vector<std::string>{"Old", "New \xe2\x99\xab"}));
  const auto saved = ReadWholeFile(file);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(
      saved->starts_with("{\n  \"title\": \"Stream nights\",\n  "
                         "\"strings\": ["))
      << *saved;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(stream.WaitFor("\"bonus\":2,"));

  ASSERT_EQ(post(bot, "/api/deck/remove", R"({"prompt": "Old"})")->status, 200);
  EXPECT_TRUE(WaitForConsole(bot.console(),
                             "] The dock removed Old from the bonus file: 1 "
                             "bonus prompts, 1 in the deck.\n"));
  EXPECT_EQ(promptsIn(file), (std::vector<std::string>{"New \xe2\x99\xab"}));
  // Not there, or the last one with the built-in prompts off: refused, and
  // the answer says why.
  const auto absent = post(bot, "/api/deck/remove", R"({"prompt": "Old"})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, 409);
  EXPECT_EQ(absent->body, "The bonus file does not hold it.\n");
  EXPECT_TRUE(WaitForConsole(bot.console(),
                             "] The dock could not remove the prompt Old: the "
                             "bonus file does not hold it\n"));
  const auto last =
      post(bot, "/api/deck/remove", R"({"prompt": "New \u266b"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 409);
  EXPECT_EQ(last->body, "It is the last prompt of the deck.\n");
  const auto again = post(bot, "/api/deck/add", R"({"prompt": "New \u266b"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "The bonus file holds it already.\n");
  EXPECT_TRUE(
      WaitForConsole(bot.console(), "it is the last prompt of the deck"));
  EXPECT_EQ(promptsIn(file), (std::vector<std::string>{"New \xe2\x99\xab"}));

  bot.Say("viewer", "!card");
  EXPECT_TRUE(bot.session().WaitFor(
      "PRIVMSG #lanternhall :Your prompt is : New \xe2\x99\xab\r\n"));
}

TEST(DockDeck, NeverWritesThroughALinkToAnotherPlace) {
  ScratchDir dir;
  ScratchDir other;
  const std::string target =
      other.Write("theirs.json", R"({"strings": ["Theirs"]})");
  ::chmod(other.path().c_str(), 0777);  // a folder others may write
  const std::string link = dir.path() + "/strings.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  OverlayBot bot(withDock(link));
  ASSERT_TRUE(bot.ok());
  // The file cannot be written: 500 with the line that says why.
  const auto added = post(bot, "/api/deck/add", R"({"prompt": "Mine"})");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 500);
  EXPECT_TRUE(added->body.starts_with("Deck: ")) << added->body;
  EXPECT_EQ(Count(added->body, "\n"), 1) << added->body;
  EXPECT_TRUE(WaitForConsole(
      bot.console(), "] The dock could not add the prompt Mine: Deck: "));
  EXPECT_EQ(promptsIn(target), (std::vector<std::string>{"Theirs"}));
  ::chmod(other.path().c_str(), 0700);
}

TEST(DockDeck, ReloadsTheBonusFileOnceItChangesOnDisk) {
  ScratchDir dir;
  const std::string file = dir.Write("strings.json", R"({"strings": ["One"]})");
  AssembleDeck({"One"}, Builtin::kOn);
  OverlayBot bot(withDock(file));
  ASSERT_TRUE(bot.ok());
  StateStream stream(bot);
  ASSERT_TRUE(stream.WaitFor("\"bonus\":1,"));
  // Made beside it and renamed over it, as an editor saves.
  const std::string next =
      dir.Write("next.json", R"({"strings": ["One", "Two", "Three"]})");
  ASSERT_EQ(std::rename(next.c_str(), file.c_str()), 0);
  EXPECT_TRUE(WaitForConsole(bot.console(),
                             " changed on disk: the deck rebuilt with 3 bonus "
                             "prompts, 181 in all.\n",
                             1, 5s));
  EXPECT_TRUE(stream.WaitFor("\"bonus\":3,"));
  // A broken file leaves the deck as it was, said once.
  const std::string broken = dir.Write("broken.json", "{\"strings\": [");
  ASSERT_EQ(std::rename(broken.c_str(), file.c_str()), 0);
  EXPECT_TRUE(WaitForConsole(bot.console(),
                             "; the deck stays as it was: Deck: ", 1, 5s));
  const auto reloaded = post(bot, "/api/deck/reload");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->status, 500);
  EXPECT_TRUE(reloaded->body.starts_with("Deck: ")) << reloaded->body;
  EXPECT_TRUE(
      WaitForConsole(bot.console(), "; the deck stays as it was: Deck: ", 2));
  EXPECT_EQ(selectablePrompts.size(), 0u + kBuiltinPromptCount + 3);
}

TEST(DockSoak, DockDealsAndChatCardsLoseNoCardAndDoubleNone) {
  OverlayBot bot(withDock());
  ASSERT_TRUE(bot.ok());
  constexpr int kEach = 6;
  std::vector<int> statuses;
  std::jthread dock([&] {
    for (int i = 0; i < kEach; ++i) {
      const auto answer =
          post(bot, "/api/deal",
               R"({"viewer": "dock)" + std::to_string(i) + R"("})");
      statuses.push_back(answer ? answer->status : 0);
    }
  });
  for (int i = 0; i < kEach; ++i) bot.Say("chat" + std::to_string(i), "!card");
  dock.join();
  // Every chat line was read and every action taken once these show.
  EXPECT_TRUE(WaitForConsole(bot.console(), "chat5: !card"));
  ASSERT_EQ(post(bot, "/api/cooldown/reset")->status, 200);
  EXPECT_TRUE(WaitForConsole(bot.console(), "every viewer's cooldown"));
  // Five replies wait at most, one a second.
  StateStream stream(bot);
  EXPECT_TRUE(stream.WaitFor("\"waiting\":[]", 15s));

  const std::string out = WithoutColour(bot.console().Text());
  const int admitted =
      Count(out, "] Card asked for!\n") + Count(out, "] The dock deals ");
  const int dropped = Count(out, "] Card reply dropped: ");
  EXPECT_EQ(admitted + dropped, 2 * kEach) << out;
  // Each deal's answer says whether it was made.
  EXPECT_EQ(std::ranges::count(statuses, 200), Count(out, "] The dock deals "))
      << out;
  EXPECT_EQ(
      std::ranges::count(statuses, 200) + std::ranges::count(statuses, 409),
      kEach);
  EXPECT_EQ(Count(out, "] Card for "), admitted) << out;
  const std::string& chat = bot.session().Received();
  EXPECT_EQ(Count(chat, "Your prompt is : "), admitted) << chat;
  for (int i = 0; i < kEach; ++i) {
    for (const std::string who : {"chat", "dock"}) {
      const std::string name = who + std::to_string(i);
      SCOPED_TRACE(name);
      EXPECT_LE(Count(out, "] Card for " + name + ": "), 1);
    }
  }
}

}  // namespace
}  // namespace chorusdeck
