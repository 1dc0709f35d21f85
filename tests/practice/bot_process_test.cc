/*
 * Checks how the practice chat prepares and ends the bot process it runs. Most tests build a
 * null-terminated array of NAME=value entries and a BotPlaces, pass both to BotEnvironment or
 * ReplacedSettings, and compare the result with literal strings, so the order and exact wording of
 * the output are part of what is fixed here. The two functions are also held against each other,
 * since the notes shown to the user must agree with what the bot is really given. The last test
 * starts a real child process and checks the exit code that ReapBot reports for it.
 */
#include "practice/bot_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/os.h"
#include "os/process_child.h"

namespace chorusdeck::practice {
namespace {

// The places of the tests: the stand-in on port 4242, the overlay on 7070.
BotPlaces placesOf(std::string credentials, std::string state,
                   Transport transport = Transport::kIrc,
                   std::string broadcaster = {}) {
  BotPlaces places;
  places.port = "4242";
  places.credentials = std::move(credentials);
  places.overlay = "7070";
  places.state = std::move(state);
  places.transport = transport;
  places.broadcaster = std::move(broadcaster);
  return places;
}

// The practice chat's four variables always hold its own values, once
// each and last; everything else the user has passes through in order.
TEST(BotEnvironment, ReplacesOnlyThePracticeChatsOwnVariables) {
  // The order matters: the vectors are compared element by element, so this is also the order in
  // which BotEnvironment has to append its own entries.
  const std::vector<std::string> ours = {
      "CHORUSDECK_SERVER=irc://127.0.0.1:4242",
      "TWITCH_OAUTH_JSON=/tmp/chorusdeck-practice-x/oauth.json",
      "CHORUSDECK_OVERLAY=127.0.0.1:7070",
      std::string(kStateVariable) + "=/tmp/chorusdeck-practice-x/state",
  };
  struct Case {
    const char* name;
    // Listed without the closing null pointer, which the loop below adds.
    std::vector<const char*> user;
    std::vector<std::string> kept;
  };
  // A variable counts as ours only if the whole name matches, in the same case, and is followed by
  // an equals sign. So CHORUSDECK_SERVER with no equals sign passes through, while
  // CHORUSDECK_SERVER= with an empty value is dropped.
  const Case cases[] = {
      {"an empty environment", {}, {}},
      {"none of ours",
       {"HOME=/home/a", "PATH=/bin"},
       {"HOME=/home/a", "PATH=/bin"}},
      {"all of ours, some twice",
       {"CHORUSDECK_SERVER=irc://elsewhere:6667", "HOME=/home/a",
        "TWITCH_OAUTH_JSON=/home/a/oauth.json", "CHORUSDECK_OVERLAY=1",
        "CHORUSDECK_SERVER=", "CHORUSDECK_COOLDOWN=30",
        kWindows ? "LOCALAPPDATA=C:\\u" : "XDG_STATE_HOME=/home/a/.state"},
       {"HOME=/home/a", "CHORUSDECK_COOLDOWN=30"}},
      {"names that only look like ours",
       {"CHORUSDECK_SERVERS=a", "CHORUSDECK_SERVER", "XCHORUSDECK_SERVER=b",
        "TWITCH_OAUTH_JSON_OLD=c", "CHORUSDECK_OVERLAY_PORT=d",
        "chorusdeck_server=e"},
       {"CHORUSDECK_SERVERS=a", "CHORUSDECK_SERVER", "XCHORUSDECK_SERVER=b",
        "TWITCH_OAUTH_JSON_OLD=c", "CHORUSDECK_OVERLAY_PORT=d",
        "chorusdeck_server=e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so a copy takes the terminator. It also keeps data() pointing at a real
    // element for the empty environment, which becomes an array holding just the null pointer.
    std::vector<const char*> user = c.user;
    user.push_back(nullptr);
    std::vector<std::string> expected = c.kept;
    // Kept entries come first, then ours. In the case with all of ours, seven user entries shrink
    // to two kept ones, and the four appended make six.
    expected.insert(expected.end(), ours.begin(), ours.end());
    EXPECT_EQ(BotEnvironment(user.data(),
                             placesOf("/tmp/chorusdeck-practice-x/oauth.json",
                                      "/tmp/chorusdeck-practice-x/state")),
              expected);
  }
}

// Over EventSub the bot is also pointed at the stand-in's one port for
// EventSub, the API and the identity service, whatever the user had.
TEST(BotEnvironment, PointsTheEventSubBotAtTheStandIn) {
  const char* user[] = {"CHORUSDECK_TRANSPORT=eventsub",
                        "CHORUSDECK_API_SERVER=https://api.twitch.tv",
                        "CHORUSDECK_AUTH_SERVER=https://id.twitch.tv",
                        "CHORUSDECK_COOLDOWN=30", nullptr};
  const std::vector<std::string> env = BotEnvironment(
      user, placesOf("/c/oauth.json", "/c/state", Transport::kEventSub));
  // One entry kept, the four set for either transport, then four more for EventSub: nine in all.
  // The three user entries that clash are gone, not merely followed by a second value.
  EXPECT_EQ(env, (std::vector<std::string>{
                     "CHORUSDECK_COOLDOWN=30",
                     "CHORUSDECK_SERVER=irc://127.0.0.1:4242",
                     "TWITCH_OAUTH_JSON=/c/oauth.json",
                     "CHORUSDECK_OVERLAY=127.0.0.1:7070",
                     std::string(kStateVariable) + "=/c/state",
                     "CHORUSDECK_TRANSPORT=eventsub",
                     "CHORUSDECK_EVENTSUB_SERVER=ws://127.0.0.1:4242/ws",
                     "CHORUSDECK_API_SERVER=http://127.0.0.1:4242",
                     "CHORUSDECK_AUTH_SERVER=http://127.0.0.1:4242"}));
  const auto notes = ReplacedSettings(
      user, placesOf("/c/oauth.json", "/c/state", Transport::kEventSub));
  // Three of the user's entries are replaced but two are noted: CHORUSDECK_TRANSPORT already held
  // eventsub, the value the practice chat sets, so there is no change to report.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0],
            "CHORUSDECK_API_SERVER=https://api.twitch.tv is replaced by "
            "http://127.0.0.1:4242 for the practice chat.");
  EXPECT_EQ(ReplacedVariables(Transport::kEventSub).size(), 8u);
  EXPECT_NE(
      SessionHelp(Transport::kEventSub).find("CHORUSDECK_TRANSPORT=eventsub"),
      std::string::npos);
}

// With the channel-point reward the bot gets the channel owner's throwaway
// login in place of the streamer's own, and the help says it is set.
TEST(BotEnvironment, GivesTheRewardTheThrowawayOwnersLogin) {
  const char* user[] = {"TWITCH_BROADCASTER_OAUTH_JSON=/home/a/owner.json",
                        "CHORUSDECK_REWARD=Redeem a card", nullptr};
  const std::string ours = "TWITCH_BROADCASTER_OAUTH_JSON=/c/broadcaster.json";
  // A broadcaster path together with EventSub is what turns the reward login on; the checks
  // further down take away one or the other.
  const auto env = BotEnvironment(
      user, placesOf("/c/oauth.json", "/c/state", Transport::kEventSub,
                     "/c/broadcaster.json"));
  EXPECT_EQ(env.back(), ours);
  EXPECT_EQ(env.front(), "CHORUSDECK_REWARD=Redeem a card");
  // The checks on the first and last entry would miss a leftover in between. A second entry of
  // this name ahead of ours would win in any lookup that takes the first match, and the bot would
  // get the streamer's own login.
  EXPECT_EQ(std::ranges::count_if(env,
                                  [](const std::string& e) {
                                    return e.starts_with(
                                        "TWITCH_BROADCASTER_OAUTH_JSON=");
                                  }),
            1);
  EXPECT_EQ(ReplacedSettings(
                user, placesOf("/c/oauth.json", "/c/state",
                               Transport::kEventSub, "/c/broadcaster.json")),
            std::vector<std::string>{
                "TWITCH_BROADCASTER_OAUTH_JSON=/home/a/owner.json is "
                "replaced by /c/broadcaster.json for the practice chat."});
  // Without the reward (or over IRC) the variable is left alone.
  for (const Transport transport : {Transport::kEventSub, Transport::kIrc}) {
    const auto without =
        BotEnvironment(user, placesOf("/c/oauth.json", "/c/state", transport));
    // The user's entry keeps its first place and its value, so it was passed through and not
    // removed and added again at the end.
    EXPECT_EQ(without.front(), user[0]);
  }
  // A broadcaster path alone is not enough: over IRC it is ignored, and the user's entry still
  // comes through.
  EXPECT_EQ(
      BotEnvironment(user, placesOf("/c/oauth.json", "/c/state",
                                    Transport::kIrc, "/c/broadcaster.json"))
          .front(),
      user[0]);
  // The second argument stands for the reward. The name it adds is last, matching the place of the
  // entry in the environment above.
  EXPECT_EQ(ReplacedVariables(Transport::kEventSub, true).back(),
            "TWITCH_BROADCASTER_OAUTH_JSON");
  const std::string help = SessionHelp(Transport::kEventSub, true);
  EXPECT_NE(help.find("/redeem NICK"), std::string::npos);
  EXPECT_NE(help.find("CHORUSDECK_REWARD=\"Redeem a card\""),
            std::string::npos);
}

// CHORUSDECK_TRANSPORT chooses what the practice chat stands in for.
TEST(PracticeTransportSetting, TakesIrcOrEventSub) {
  // The row writes its result into this variable, so the variable has to outlive the row.
  Transport transport = Transport::kIrc;
  const Setting row = PracticeTransportSetting(transport);
  EXPECT_EQ(row.variable, "CHORUSDECK_TRANSPORT");
  // The variable starts as kIrc, so eventsub is applied first; irc as the first value would pass
  // even if apply wrote nothing.
  ASSERT_TRUE(row.apply("eventsub"));
  EXPECT_EQ(transport, Transport::kEventSub);
  ASSERT_TRUE(row.apply("irc"));
  EXPECT_EQ(transport, Transport::kIrc);
  const auto refused = row.apply("smoke-signals");
  // An assertion that ends the test, because error() may be read only when the result holds one.
  // The message must name the variable so that the user can tell which setting was refused.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("CHORUSDECK_TRANSPORT"),
            std::string::npos);
}

// One line for each of the four the streamer set and not empty, in the
// order the practice chat sets them; never the credentials' content.
TEST(ReplacedSettings, NamesEachSettingOfTheStreamersThatIsReplaced) {
  const std::string server =
      "CHORUSDECK_SERVER=irc.example:6697 is replaced by "
      "irc://127.0.0.1:4242 for the practice chat.";
  const std::string credentials =
      "TWITCH_OAUTH_JSON=/home/a/oauth.json is replaced by "
      "/tmp/chorusdeck-practice-x/oauth.json for the practice chat.";
  const std::string overlay =
      "CHORUSDECK_OVERLAY=8080 is replaced by 127.0.0.1:7070 for the "
      "practice chat.";
  const std::string state =
      std::string(kStateVariable) +
      "=/home/a/.state is replaced by /tmp/chorusdeck-practice-x/state for "
      "the practice chat.";
  struct Case {
    const char* name;
    std::vector<const char*> user;
    // In the practice chat's order, not the user's: the case that sets the overlay first still
    // expects the server's note first.
    std::vector<std::string> notes;
  };
  // Unlike BotEnvironment, which drops every entry of a name, the notes look at the first one
  // alone. With CHORUSDECK_OVERLAY= followed by CHORUSDECK_OVERLAY=8080 the first is empty, so the
  // overlay gets no note. An escape byte in a value comes out as the four visible characters \x1b,
  // so it cannot change the terminal's colours.
  const Case cases[] = {
      {"an empty environment", {}, {}},
      {"none of ours", {"HOME=/home/a", "CHORUSDECK_COOLDOWN=30"}, {}},
      {"all of ours, in another order",
       {"CHORUSDECK_OVERLAY=8080", "HOME=/home/a",
        "TWITCH_OAUTH_JSON=/home/a/oauth.json",
        kWindows ? "LOCALAPPDATA=/home/a/.state"
                 : "XDG_STATE_HOME=/home/a/.state",
        "CHORUSDECK_SERVER=irc.example:6697"},
       {server, credentials, overlay, state}},
      {"empty: as if unset",
       {"CHORUSDECK_SERVER=", "TWITCH_OAUTH_JSON=/home/a/oauth.json",
        "CHORUSDECK_OVERLAY="},
       {credentials}},
      // Twice: the first entry is the one the streamer's programs see.
      {"the first entry counts",
       {"CHORUSDECK_SERVER=irc.example:6697", "CHORUSDECK_SERVER=other:1",
        "CHORUSDECK_OVERLAY=", "CHORUSDECK_OVERLAY=8080"},
       {server}},
      {"names that only look like ours",
       {"CHORUSDECK_SERVERS=a", "CHORUSDECK_SERVER", "XCHORUSDECK_SERVER=b",
        "TWITCH_OAUTH_JSON_OLD=c", "chorusdeck_overlay=d"},
       {}},
      {"control bytes are shown, not obeyed",
       {"CHORUSDECK_SERVER=red\x1b[31m:1"},
       {"CHORUSDECK_SERVER=red\\x1b[31m:1 is replaced by "
        "irc://127.0.0.1:4242 for the practice chat."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> user = c.user;
    user.push_back(nullptr);
    EXPECT_EQ(ReplacedSettings(user.data(),
                               placesOf("/tmp/chorusdeck-practice-x/oauth.json",
                                        "/tmp/chorusdeck-practice-x/state")),
              c.notes);
  }
}

// The notes name the very values BotEnvironment gives the bot.
TEST(ReplacedSettings, SayWhatBotEnvironmentSets) {
  // Kept in a named string because the array below holds only a pointer into it.
  const std::string stateSet = std::string(kStateVariable) + "=/d";
  // All four are set, not empty and different from the new values, so each one yields a note.
  const std::vector<const char*> user = {
      "CHORUSDECK_SERVER=a:1", "TWITCH_OAUTH_JSON=/b", "CHORUSDECK_OVERLAY=3",
      stateSet.c_str(), nullptr};
  const auto env = BotEnvironment(
      user.data(), placesOf("/tmp/x/oauth.json", "/tmp/x/state"));
  const auto notes = ReplacedSettings(
      user.data(), placesOf("/tmp/x/oauth.json", "/tmp/x/state"));
  ASSERT_EQ(notes.size(), 4u);
  // With no other user entries, the environment is just our four, and note i belongs to entry i. A
  // kept entry would come first and shift the pairs. Both sizes are asserted because the loop
  // indexes env by the length of notes.
  ASSERT_EQ(env.size(), 4u);
  for (size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(notes[i]);
    const std::string& set = env[i];
    const std::string name = set.substr(0, set.find('='));
    const std::string value = set.substr(set.find('=') + 1);
    EXPECT_TRUE(notes[i].starts_with(name + "=")) << set;
    EXPECT_TRUE(notes[i].ends_with(" is replaced by " + value +
                                   " for the practice chat."))
        << set;
  }
}

// A bot that does not exit is killed, not waited for without end. The test
// child plays that bot.
TEST(ReapBot, KillsABotThatDoesNotExit) {
  // The child gets the test's own environment plus one entry that picks the part it plays.
  std::vector<std::string> env = testing::CurrentEnvironment();
  env.push_back("CHORUSDECK_TEST_CHILD_PART=hang");
  auto bot = StartBot(testing::TestChildPath(), env);
  ASSERT_TRUE(bot) << bot.error().message;
  // Only the output is moved out; the bot itself stays here, since ReapBot needs it at the end.
  auto output = PolledReader::Start(std::move(bot->output()));
  ASSERT_TRUE(output) << output.error().message;
  testing::ReadText got;
  // Waiting for this line makes sure the child is up and running its part before it is reaped, so
  // the result does not depend on how fast it starts.
  testing::ReadUntil(*output, got, "ready\n");
  ASSERT_EQ(got.text, "ready\n");
  // 128 plus the signal number is the shell's way of reporting a death by signal; 9 is SIGKILL, so
  // 137 shows that the child was killed and did not exit by itself.
  EXPECT_EQ(ReapBot(*bot), 128 + 9);
}

}  // namespace
}  // namespace chorusdeck::practice
