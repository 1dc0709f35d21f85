#include "chat/bot_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace chorusdeck {
namespace {

// Sets or unsets the three variables for one scope, restoring them after.
class Environment {
 public:
  static constexpr const char* kNames[] = {
      "CHORUSDECK_SERVER", "CHORUSDECK_CHANNEL", "CHORUSDECK_NICK"};

  Environment(std::optional<std::string> server,
              std::optional<std::string> channel,
              std::optional<std::string> nick) {
    const std::optional<std::string>* values[] = {&server, &channel, &nick};
    for (int i = 0; i < 3; ++i) {
      const char* old = ::getenv(kNames[i]);
      saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
      set(kNames[i], *values[i]);
    }
  }
  ~Environment() {
    for (int i = 0; i < 3; ++i) set(kNames[i], saved_[i]);
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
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
    const Environment env(c.server, c.channel, c.nick);
    tuneBot bot;
    ASSERT_TRUE(ApplyEnvironment(bot));
    EXPECT_EQ(bot.Server, c.host);
    EXPECT_EQ(bot.Port, c.port);
    EXPECT_EQ(bot.UseTls, c.tls);
    EXPECT_EQ(bot.Channel, c.wantChannel);
    EXPECT_EQ(bot.Name, c.wantNick);
  }
}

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

}  // namespace
}  // namespace chorusdeck
