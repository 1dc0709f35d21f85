/*
 * Checks how a tuneBot record gets its settings: ApplyEnvironment reads them from environment
 * variables, and ApplyLoginDefaults then fills in names from the stored credentials. Each case
 * starts from a new record, so its built-in defaults show wherever nothing was applied.
 * Environment variables belong to the whole process, so the tests set them through scoped objects
 * that put the old values back. One group of tests uses Environment for the server, channel and
 * nick, and another walks the kVariables table, whose order matters.
 */
#include "chat/bot_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.h"
#include "support/scoped_variable.h"

namespace chorusdeck {
namespace {

// Sets or unsets the three variables for one scope, restoring them after.
class Environment {
 public:
  // The index ties this list to the values array in the constructor and to saved_, so all three
  // must keep the same order.
  static constexpr const char* kNames[] = {
      "CHORUSDECK_SERVER", "CHORUSDECK_CHANNEL", "CHORUSDECK_NICK"};

  Environment(std::optional<std::string> server,
              std::optional<std::string> channel,
              std::optional<std::string> nick) {
    const std::optional<std::string>* values[] = {&server, &channel, &nick};
    for (int i = 0; i < 3; ++i) {
      const char* old = ::getenv(kNames[i]);
      // Copied before the variable is changed, because a later change may invalidate the pointer
      // from getenv. An empty optional records "was unset", which is distinct from "was set to an
      // empty string".
      saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
      set(kNames[i], *values[i]);
    }
  }
  ~Environment() {
    for (int i = 0; i < 3; ++i) set(kNames[i], saved_[i]);
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    (void)SetVariable(name, value);
  }
  std::optional<std::string> saved_[3];
};

TEST(ApplyEnvironment, OverridesOnlyWhatIsSetAndNotEmpty) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt server, channel, nick;
    std::string host, port;
    bool tls;
    std::string wantChannel, wantNick;
  };
  const Case cases[] = {
      {"all unset", std::nullopt, std::nullopt, std::nullopt,
       "irc.chat.twitch.tv", "6697", true, "lanternhall", "Chorusdeck"},
      {"all empty", "", "", "", "irc.chat.twitch.tv", "6697", true,
       "lanternhall", "Chorusdeck"},
      {"all set", "irc://[::1]:6667", "MyChannel", "MyBot", "::1", "6667",
       false, "mychannel", "MyBot"},
      {"the server alone", "chat.example:7000", std::nullopt, "",
       "chat.example", "7000", true, "lanternhall", "Chorusdeck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needs a name: an unnamed temporary would restore the variables at the end of this statement,
    // before ApplyEnvironment reads them.
    const Environment env(c.server, c.channel, c.nick);
    tuneBot bot;
    ASSERT_TRUE(ApplyEnvironment(bot));
    EXPECT_EQ(bot.Server, c.host);
    EXPECT_EQ(bot.Port, c.port);
    EXPECT_EQ(bot.options.UseTls, c.tls);
    EXPECT_EQ(bot.Channel, c.wantChannel);
    EXPECT_EQ(bot.Name, c.wantNick);
    // Only a value set marks the environment as its source.
    EXPECT_EQ(bot.options.ChannelSource, c.channel && !c.channel->empty()
                                             ? NameSource::kEnvironment
                                             : NameSource::kBuiltIn);
    EXPECT_EQ(bot.options.NickSource, c.nick && !c.nick->empty()
                                          ? NameSource::kEnvironment
                                          : NameSource::kBuiltIn);
  }
}

// The nick comes from the environment, else the login, else the built-in name. The channel has one
// more step: the environment, the channel member, the lowercased login, then the built-in one. So
// login SingerBot with channel Friends gives nick SingerBot and channel friends.
TEST(ApplyLoginDefaults, TakesTheLoginsNamesWhereTheEnvironmentSetNone) {
  using enum NameSource;
  const std::string file = "/home/singer/.twitch/oauth.json";
  struct Case {
    const char* name;
    std::string login, channel;  // the file's members; empty: none
    bool nickSet, channelSet;    // by the environment: MyBot, mychannel
    std::string wantNick, wantChannel;
    NameSource nickSource, channelSource;
    std::string_view error = "";  // the start of it; the record unchanged
  };
  // A bad member matters only where it would be used: with both names set by the environment, "bad
  // name" and "#bad" cause no error. In the last case the login is good but the channel is not,
  // and the nick still stays Chorusdeck, so a failure must not leave the record half filled.
  const Case cases[] = {
      {"no members", "", "", false, false, "Chorusdeck", "lanternhall",
       kBuiltIn, kBuiltIn},
      {"the login", "SingerBot", "", false, false, "SingerBot", "singerbot",
       kLogin, kLogin},
      {"login and channel", "SingerBot", "Friends", false, false, "SingerBot",
       "friends", kLogin, kChannelMember},
      {"the channel alone", "", "Friends", false, false, "Chorusdeck",
       "friends", kBuiltIn, kChannelMember},
      {"the nick set", "SingerBot", "", true, false, "MyBot", "singerbot",
       kEnvironment, kLogin},
      {"the channel set", "SingerBot", "Friends", false, true, "SingerBot",
       "mychannel", kLogin, kEnvironment},
      {"both set over bad names", "bad name", "#bad", true, true, "MyBot",
       "mychannel", kEnvironment, kEnvironment},
      {"a bad login", "bad name", "", false, false, "Chorusdeck", "lanternhall",
       kBuiltIn, kBuiltIn,
       "The \"login\" member of /home/singer/.twitch/oauth.json: \"bad "
       "name\" may hold only"},
      {"a bad login for the nick alone", "bad name", "Friends", false, false,
       "Chorusdeck", "lanternhall", kBuiltIn, kBuiltIn,
       "The \"login\" member of "},
      {"a bad channel", "SingerBot", "#friends", false, false, "Chorusdeck",
       "lanternhall", kBuiltIn, kBuiltIn,
       "The \"channel\" member of /home/singer/.twitch/oauth.json: "
       "\"#friends\" starts with '#'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tuneBot bot;
    bot.PrivatePath = file;
    // Assigned first, since the next two lines write through Credentials. The token is a
    // recognisable text that the error check below searches for.
    bot.Credentials = OAuthCred{"oauth:s3cret", ""};
    bot.Credentials->Login = c.login;
    bot.Credentials->Channel = c.channel;
    // Name and source are set together, matching what ApplyEnvironment leaves in the record, so
    // this test needs no real variables.
    if (c.nickSet) {
      bot.Name = "MyBot";
      bot.options.NickSource = kEnvironment;
    }
    if (c.channelSet) {
      bot.Channel = "mychannel";
      bot.options.ChannelSource = kEnvironment;
    }
    const Status applied = ApplyLoginDefaults(bot);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(applied) << applied.error().message;
    } else {
      ASSERT_FALSE(applied);
      EXPECT_TRUE(applied.error().message.starts_with(c.error))
          << applied.error().message;
      // The message quotes the file's path and the bad name, but must not carry the token from the
      // same credentials.
      EXPECT_EQ(applied.error().message.find("s3cret"), std::string::npos);
    }
    EXPECT_EQ(bot.Name, c.wantNick);
    EXPECT_EQ(bot.Channel, c.wantChannel);
    EXPECT_EQ(bot.options.NickSource, c.nickSource);
    EXPECT_EQ(bot.options.ChannelSource, c.channelSource);
  }
}

// Each row removes the bad value that the row before reported, so the next one in reading order
// has to be named. The last row uses empty strings, which count as unset and raise no error.
TEST(ApplyEnvironment, FailsOnTheFirstBadValue) {
  struct Case {
    std::optional<std::string> server, channel, nick;
    std::string_view named;
  };
  const Case cases[] = {
      {"nocolon", "bad-name", "My Bot", "CHORUSDECK_SERVER: "},
      {std::nullopt, "bad-name", "My Bot", "CHORUSDECK_CHANNEL: "},
      {"", "", "My Bot", "CHORUSDECK_NICK: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const Environment env(c.server, c.channel, c.nick);
    tuneBot bot;
    const Status applied = ApplyEnvironment(bot);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().message.starts_with(c.named))
        << applied.error().message;
  }
}

// The bot's variables, in the order ApplyEnvironment reads them, each with
// a good value and a bad one.
struct Variable {
  const char* name;
  const char* good;
  const char* bad;
};
// A new variable must go in at the place where ApplyEnvironment reads it, or
// ReportsTheFirstBadValueInItsOrder fails. The bad reply text is the default one without its
// {prompt}.
constexpr Variable kVariables[] = {
    {"CHORUSDECK_SERVER", "irc://127.0.0.1:6667", "nocolon"},
    {"CHORUSDECK_CHANNEL", "MyChannel", "bad-name"},
    {"CHORUSDECK_AUTH_SERVER", "https://id.example:8443", "id.twitch.tv"},
    {"CHORUSDECK_NICK", "MyBot", "My Bot"},
    {"CHORUSDECK_COOLDOWN", "30", "abc"},
    {"CHORUSDECK_REPLY_TEXT", "@{nick}: {prompt}", "Your prompt is : "},
    {"CHORUSDECK_CARD_COMMANDS", "card,Karte", "card,!karte"},
    {"CHORUSDECK_REPLY", "plain", "threads"},
    {"CHORUSDECK_SHARED_CHAT", "all", "every"},
    {"CHORUSDECK_SHOW_TAGS", "1", "yes"},
};

TEST(ApplyEnvironment, FillsTheBotRecordFromAllItsVariables) {
  // A deque builds each element in place and does not move the others as it grows, so
  // ScopedVariable need not be movable.
  std::deque<testing::ScopedVariable> env;
  for (const Variable& variable : kVariables) {
    env.emplace_back(variable.name, variable.good);
  }
  tuneBot bot;
  ASSERT_TRUE(ApplyEnvironment(bot));
  EXPECT_EQ(bot.Server, "127.0.0.1");
  EXPECT_EQ(bot.Port, "6667");
  EXPECT_FALSE(bot.options.UseTls);
  EXPECT_EQ(bot.Channel, "mychannel");
  // Unlike the chat server, which is split into host and port, the base keeps its scheme and port
  // in one string.
  EXPECT_EQ(bot.options.Auth.base, "https://id.example:8443");
  EXPECT_TRUE(bot.options.Auth.tls);
  EXPECT_EQ(bot.Name, "MyBot");
  EXPECT_EQ(bot.replies.cooldown.length.count(), 30);
  EXPECT_EQ(bot.options.replyText, "@{nick}: {prompt}");
  // The value is split at the comma and each word keeps its case.
  EXPECT_EQ(bot.options.cardCommands,
            (std::vector<std::string>{"card", "Karte"}));
  EXPECT_EQ(bot.options.replyMode, ReplyMode::kPlain);
  EXPECT_EQ(bot.options.sharedChat, SharedChat::kAll);
  EXPECT_TRUE(bot.options.showTags);
}

TEST(ApplyEnvironment, LeavesTheReplyAndTheCardWordsAsTheyWereWhenUnset) {
  std::deque<testing::ScopedVariable> env;
  for (const Variable& variable : kVariables) {
    // An empty optional unsets the variable, so values from the shell that runs the tests cannot
    // hide the defaults checked below.
    env.emplace_back(variable.name, std::nullopt);
  }
  tuneBot bot;
  ASSERT_TRUE(ApplyEnvironment(bot));
  EXPECT_EQ(bot.options.replyText, "Your prompt is : {prompt}");
  EXPECT_EQ(bot.options.cardCommands, std::vector<std::string>{"card"});
  EXPECT_EQ(bot.options.replyMode, ReplyMode::kThread);
  EXPECT_EQ(bot.options.sharedChat, SharedChat::kOwn);
  EXPECT_FALSE(bot.options.showTags);
}

TEST(ApplyEnvironment, ReportsTheFirstBadValueInItsOrder) {
  // With first = 2, the server and channel are good and everything from CHORUSDECK_AUTH_SERVER on
  // is bad, so that name must be reported. With first = 0 all are bad and the server is named.
  for (size_t first = 0; first < std::size(kVariables); ++first) {
    SCOPED_TRACE(kVariables[first].name);
    // Good before `first`, bad from it on.
    std::deque<testing::ScopedVariable> env;
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      env.emplace_back(kVariables[i].name,
                       i < first ? kVariables[i].good : kVariables[i].bad);
    }
    tuneBot bot;
    const Status applied = ApplyEnvironment(bot);
    ASSERT_FALSE(applied);
    // The prefix takes in the whole value between quotes, as in CHORUSDECK_CARD_COMMANDS:
    // "card,!karte", not just the word at fault.
    EXPECT_TRUE(applied.error().message.starts_with(
        std::string(kVariables[first].name) + ": \"" + kVariables[first].bad +
        "\" "))
        << applied.error().message;
  }
}

}  // namespace
}  // namespace chorusdeck
