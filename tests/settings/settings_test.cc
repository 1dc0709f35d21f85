#include "settings/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chorusdeck {
namespace {

TEST(IsLoginByte, TakesAsciiLettersDigitsAndUnderscoreAlone) {
  std::string taken;
  for (int byte = 0; byte < 256; ++byte) {
    if (IsLoginByte(static_cast<char>(byte))) taken += static_cast<char>(byte);
  }
  EXPECT_EQ(taken,
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
  static_assert(IsLoginByte('a') && !IsLoginByte('-'));
}

TEST(ParseEndpoint, TakesHostAndPortWithTlsUnlessIrcScheme) {
  struct Case {
    std::string value;
    std::optional<Endpoint> endpoint;  // none: refused
  };
  const std::string longHost(253, 'h');
  const Case cases[] = {
      {"irc.chat.twitch.tv:6697", Endpoint{"irc.chat.twitch.tv", "6697", true}},
      {"irc://127.0.0.1:6667", Endpoint{"127.0.0.1", "6667", false}},
      {"[::1]:6697", Endpoint{"::1", "6697", true}},
      {"irc://[fe80::1%eth0]:1", Endpoint{"fe80::1%eth0", "1", false}},
      {"localhost:65535", Endpoint{"localhost", "65535", true}},
      {longHost + ":1", Endpoint{longHost, "1", true}},
      {longHost + "h:1", std::nullopt},  // 254 bytes
      {"nocolon", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:99999", std::nullopt},
      {"host:123456", std::nullopt},
      {"host:", std::nullopt},
      {"host:66a", std::nullopt},
      {"host:+1", std::nullopt},
      {":6697", std::nullopt},
      {"http://x:1", std::nullopt},
      {"ircs://x:1", std::nullopt},
      {"irc://", std::nullopt},
      {"irc://irc://x:1", std::nullopt},
      {"a b:6697", std::nullopt},
      {"user@host:6697", std::nullopt},
      {"host/path:6697", std::nullopt},
      {"h\x7fst:6697", std::nullopt},
      {"::1:6697", std::nullopt},   // IPv6 without brackets
      {"[::1]6697", std::nullopt},  // no colon after the bracket
      {"[::1]", std::nullopt},
      {"[]:6697", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto endpoint = ParseEndpoint(c.value);
    if (c.endpoint) {
      ASSERT_TRUE(endpoint) << endpoint.error().message;
      EXPECT_EQ(*endpoint, *c.endpoint);
    } else {
      ASSERT_FALSE(endpoint);
      EXPECT_TRUE(endpoint.error().message.starts_with("CHORUSDECK_SERVER: "))
          << endpoint.error().message;
    }
  }
}

TEST(ParseEndpoint, SaysWhatIsExpectedAndShowsControlBytes) {
  EXPECT_EQ(ParseEndpoint("nocolon").error().message,
            "CHORUSDECK_SERVER: \"nocolon\" is not an endpoint; expected "
            "host:port (TLS) or irc://host:port (plain text), such as "
            "irc.chat.twitch.tv:6697 or irc://127.0.0.1:6667.");
  EXPECT_TRUE(ParseEndpoint("a\x1b[2Jb")
                  .error()
                  .message.starts_with("CHORUSDECK_SERVER: \"a\\x1b[2Jb\" "));
}

TEST(ParseChannel, TakesALoginAndLowersIt) {
  struct Case {
    std::string value;
    std::optional<std::string> channel;  // none: refused
    std::string_view reason = "";        // the end of the error
  };
  const Case cases[] = {
      {"lanternhall", "lanternhall"},
      {"LanternHall", "lanternhall"},
      {"my_chan_42", "my_chan_42"},
      {std::string(25, 'A'), std::string(25, 'a')},
      {std::string(26, 'a'), std::nullopt, " is longer than 25 characters."},
      {"#lanternhall", std::nullopt,
       " starts with '#'; give the name without it."},
      {"bad-name", std::nullopt,
       " may hold only letters, digits and underscore (a Twitch login "
       "name)."},
      {"two words", std::nullopt, "(a Twitch login name)."},
      {"caf\xc3\xa9", std::nullopt, "(a Twitch login name)."},
      {"", std::nullopt, " is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto channel = ParseChannel(c.value);
    if (c.channel) {
      ASSERT_TRUE(channel) << channel.error().message;
      EXPECT_EQ(*channel, *c.channel);
    } else {
      ASSERT_FALSE(channel);
      const std::string& message = channel.error().message;
      EXPECT_TRUE(
          message.starts_with("CHORUSDECK_CHANNEL: \"" + c.value + "\" "))
          << message;
      EXPECT_TRUE(message.ends_with(c.reason)) << message;
    }
  }
}

TEST(ParseNick, TakesALoginAsItIs) {
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"Chorusdeck", true},
      {"MyBot_2", true},
      {std::string(25, 'b'), true},
      {std::string(26, 'b'), false},
      {"My Bot", false},
      {"#MyBot", false},
      {"bot!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto nick = ParseNick(c.value);
    ASSERT_EQ(nick.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*nick, c.value);  // the case is kept
    } else {
      EXPECT_TRUE(nick.error().message.starts_with("CHORUSDECK_NICK: \"" +
                                                   c.value + "\" "))
          << nick.error().message;
    }
  }
}

TEST(ParseAuthServer, TakesHttpsOrLocalPlainHttp) {
  struct Case {
    std::string_view value;
    std::string base;  // empty: refused
    bool tls = true;
  };
  const Case cases[] = {
      {"https://id.twitch.tv", "https://id.twitch.tv"},
      {"https://id.example:8443", "https://id.example:8443"},
      {"https://id.example:8443/", "https://id.example:8443"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
      {"http://127.0.0.1", ""},  // a local service names its port
      {"http://id.twitch.tv", ""},
      {"http://127.0.0.1.example:80", ""},
      {"id.twitch.tv", ""},
      {"https://", ""},
      {"https://id.example:0", ""},
      {"https://id.example:99999", ""},
      {"https://id.example/path", ""},
      {"https://user@id.example", ""},
      {"https://id example", ""},
      {"ftp://id.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto parsed = ParseAuthServer(c.value);
    if (c.base.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(parsed.error().message.starts_with(
          "CHORUSDECK_AUTH_SERVER: \"" + std::string(c.value) + "\""));
      EXPECT_EQ(parsed.error().message.find('\n'), std::string::npos);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(parsed->base, c.base);
      EXPECT_EQ(parsed->tls, c.tls);
    }
  }
}

TEST(ParseCooldown, TakesWholeSecondsUpToAnHour) {
  const std::pair<std::string_view, std::optional<long long>> cases[] = {
      {"0", 0},
      {"1", 1},
      {"30", 30},
      {"3600", 3600},
      {"0045", 45},
      {"3601", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"5s", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [value, seconds] : cases) {
    SCOPED_TRACE(value);
    const auto parsed = ParseCooldown(value);
    ASSERT_EQ(parsed.has_value(), seconds.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->count(), *seconds);
    } else {
      EXPECT_TRUE(parsed.error().message.starts_with(
          "CHORUSDECK_COOLDOWN: \"" + std::string(value) + "\" "));
    }
  }
  EXPECT_EQ(ParseCooldown("\x1b[2J").error().message.find('\x1b'),
            std::string::npos);
}

}  // namespace
}  // namespace chorusdeck
