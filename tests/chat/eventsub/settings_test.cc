/*
 * Checks the parsers that turn the text of settings into values: the transport, the two server
 * addresses, and a reward's title, cost and limit. Each gives either the parsed value or an error
 * whose message names the variable and quotes the refused text. Most tests are tables of inputs,
 * where an empty expected value means that the input must be refused.
 */
#include "chat/eventsub/settings.h"

#include <gtest/gtest.h>

namespace chorusdeck {
namespace {

TEST(ParseTransport, TakesIrcOrEventSub) {
  EXPECT_EQ(ParseTransport("irc"), Transport::kIrc);
  EXPECT_EQ(ParseTransport("eventsub"), Transport::kEventSub);
  // Matching is exact, case included, so a near miss is an error and does not fall back to the
  // default.
  const auto bad = ParseTransport("EventSub");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "CHORUSDECK_TRANSPORT: \"EventSub\" is neither irc nor eventsub; "
            "expected irc (chat over IRC, the default) or eventsub (chat "
            "through EventSub and the API).");
}

TEST(ParseWebSocketUrl, TakesWssAnywhereAndWsToLoopbackOnly) {
  struct Case {
    std::string_view url;
    // Holds whether TLS is used, the host, the port and the request target; nullopt means that the
    // URL must be refused.
    std::optional<WebSocketUrl> parsed;
  };
  const Case cases[] = {
      {kDefaultEventSubServer,
       WebSocketUrl{true, "eventsub.wss.twitch.tv", "443", "/ws"}},
      {"wss://eventsub.wss.twitch.tv/ws?keepalive_timeout_seconds=30",
       WebSocketUrl{true, "eventsub.wss.twitch.tv", "443",
                    "/ws?keepalive_timeout_seconds=30"}},
      {"wss://h.example:8443", WebSocketUrl{true, "h.example", "8443", "/"}},
      {"wss://h.example?x=1", WebSocketUrl{true, "h.example", "443", "/?x=1"}},
      {"ws://127.0.0.1:8080/ws",
       WebSocketUrl{false, "127.0.0.1", "8080", "/ws"}},
      {"ws://localhost/ws", WebSocketUrl{false, "localhost", "80", "/ws"}},
      {"ws://[::1]:9/", WebSocketUrl{false, "::1", "9", "/"}},
      {"ws://example.com/ws", std::nullopt},  // plain text elsewhere
      {"ws://127.0.0.2/ws", std::nullopt},
      {"https://h.example/ws", std::nullopt},
      {"wss://h.example/w s", std::nullopt},  // a space in the target
      {"wss://h.example/ws\r\nX: y", std::nullopt},
      {"wss://h.example/ws#top", std::nullopt},
      {"wss://user@h.example/ws", std::nullopt},
      {"wss://h.example:0/ws", std::nullopt},
      {"wss://h.example:65536/ws", std::nullopt},
      {"wss://h.example:/ws", std::nullopt},
      {"wss:///ws", std::nullopt},
      {"wss://[::1/ws", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = ParseWebSocketUrl(c.url);
    if (c.parsed) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
}

TEST(ParseEventSubServer, NamesTheVariableAndTheValue) {
  // The part in parentheses gives the reason for this value; the rest names the variable and says
  // what is accepted.
  const auto bad = ParseEventSubServer("ws://example.com/ws");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "CHORUSDECK_EVENTSUB_SERVER: \"ws://example.com/ws\" is not an "
            "EventSub server (ws:// to another host than 127.0.0.1, localhost "
            "or [::1]); expected a wss:// URL such as "
            "wss://eventsub.wss.twitch.tv/ws, or ws:// to 127.0.0.1, localhost "
            "or [::1].");
}

TEST(ParseApiServer, TakesHttpsAnywhereAndHttpToLoopbackOnly) {
  struct Case {
    std::string_view value;
    std::optional<std::string> base;
    // Most accepted rows use https, so just the http ones spell this out.
    bool tls = true;
  };
  // The base is kept without a trailing slash, so a path such as /helix/users can be appended
  // directly. A path or query in the setting itself is refused.
  const Case cases[] = {
      {kDefaultApiServer, "https://api.twitch.tv"},
      {"https://api.twitch.tv/", "https://api.twitch.tv"},
      {"https://h.example:8443", "https://h.example:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
      {"http://[::1]:8080", "http://[::1]:8080", false},
      {"http://api.twitch.tv", std::nullopt},
      {"https://api.twitch.tv/helix", std::nullopt},
      {"https://api.twitch.tv?x", std::nullopt},
      {"ftp://api.twitch.tv", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto parsed = ParseApiServer(c.value);
    if (c.base) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(parsed->base, *c.base);
      EXPECT_EQ(parsed->tls, c.tls);
    } else {
      ASSERT_FALSE(parsed);
      // Checks the message up to the opening parenthesis, because the reason that follows differs
      // from row to row.
      EXPECT_TRUE(parsed.error().message.starts_with(
          "CHORUSDECK_API_SERVER: \"" + std::string(c.value) +
          "\" is not an API server ("));
    }
  }
}

TEST(RewardSettings, TakeATitleACostAndALimitWithinTwitchsBounds) {
  EXPECT_EQ(ParseRewardTitle("Redeem a card"), "Redeem a card");
  EXPECT_EQ(ParseRewardTitle("Ein Lied für dich"), "Ein Lied für dich");
  EXPECT_TRUE(ParseRewardTitle(std::string(45, 'x')));
  // 45 characters, 90 bytes.
  EXPECT_TRUE(ParseRewardTitle([] {
    std::string s;
    // Each pass adds one character of two UTF-8 bytes, so the limit of 45 must count characters: a
    // count of bytes would see 90 and refuse the title.
    for (int i = 0; i < 45; ++i) s += "\xc3\xa9";
    return s;
  }()));
  // Besides the empty title, these hold control characters: a newline, a tab and an escape.
  for (const std::string_view bad :
       {std::string_view(""), std::string_view("line\nbreak"),
        std::string_view("tab\there"), std::string_view("\x1b[31mred")}) {
    EXPECT_FALSE(ParseRewardTitle(bad)) << bad;
  }
  // One character over the limit of 45 accepted above.
  EXPECT_FALSE(ParseRewardTitle(std::string(46, 'x')));
  const auto bad = ParseRewardTitle(std::string(46, 'x'));
  EXPECT_TRUE(bad.error().message.starts_with("CHORUSDECK_REWARD: \""));

  EXPECT_EQ(ParseRewardCost("1"), 1);
  EXPECT_EQ(ParseRewardCost("500"), 500);
  EXPECT_EQ(ParseRewardCost("1000000000"), kMaxRewardCost);
  // Covers zero, a negative, one above the maximum, trailing text, nothing at all, and a number
  // too large for 64 bits, which must be refused and not wrap round.
  for (const std::string_view badCost :
       {"0", "-5", "1000000001", "5 points", "", "99999999999999999999"}) {
    EXPECT_FALSE(ParseRewardCost(badCost)) << badCost;
  }
  // "off" is stored as 0, while the text "0" is refused below, so a limit of 0 cannot be entered
  // as a number.
  EXPECT_EQ(ParseRewardLimit("off"), 0);
  EXPECT_EQ(ParseRewardLimit("3"), 3);
  for (const std::string_view badLimit : {"0", "1001", "on", "-1", ""}) {
    EXPECT_FALSE(ParseRewardLimit(badLimit)) << badLimit;
  }
}

}  // namespace
}  // namespace chorusdeck
