/*
 * Turns the text of the transport, server and reward settings into checked values, and builds the
 * tables of settings rows that carry these parsers. A row's parser either yields a value of the
 * target's type or fails with a full sentence for the user that quotes the rejected value. Both
 * server parsers strip the scheme first, since it decides the default port and whether the host
 * must be a loopback name, and then share one host-and-port parser that fails with a bare reason.
 * The callers wrap that reason in the variable's own message. The built-in server defaults go
 * through the same parsers as the user's values.
 */
#include "chat/eventsub/settings.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "api/api.h"
#include "api/rewards.h"
#include "settings/settings.h"

namespace chorusdeck {
namespace {

// Letters are compared by range, so the locale has no say and a byte of a non-ASCII name is
// refused. A colon is not a host byte: an IPv6 address has to come in brackets.
bool isHostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool isLoopbackName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// Both parts stay text; the port has been checked as a number but is kept as it was written.
struct Authority {
  std::string host;
  std::string port;
};

// host[:port] or [v6]:port; the port 1 to 65535.
Result<Authority> authorityOf(std::string_view text,
                              std::string_view defaultPort) {
  Authority out;
  // Unset means no colon was given and the default applies. A colon with nothing after it sets an
  // empty port, which fails below, so "host:" is an error and does not fall back to the default.
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail("a malformed host");
    // For "[::1]:8080" the bracket closes at 4, so this takes 3 characters from position 1, "::1",
    // and leaves ":8080" as the rest.
    const std::string_view v6 = text.substr(1, close - 1);
    if (v6.empty() || !std::ranges::all_of(v6, [](char c) {
          return c == ':' || c == '.' ||
                 std::isxdigit(static_cast<unsigned char>(c));
        })) {
      return Fail("a malformed host");
    }
    out.host = std::string(v6);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':'))
      return Fail("a malformed host");
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // The first colon splits the text. "a:80:90" gives the port "80:90", which the digit check
    // refuses, and a bare "::1" gives an empty host.
    const size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (host.empty() || !std::ranges::all_of(host, isHostByte)) {
      return Fail("a malformed host");
    }
    out.host = std::string(host);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (!port) {
    out.port = std::string(defaultPort);
    return out;
  }
  // This must come before std::stoi, which throws on text without digits or on a number too large
  // for an int. Five digits reach 99999 at most, so the range check after it settles the rest.
  if (port->empty() || port->size() > 5 ||
      !std::ranges::all_of(*port,
                           [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail("a malformed port");
  }
  const int number = std::stoi(std::string(*port));
  if (number < 1 || number > 65535) return Fail("a malformed port");
  out.port = std::string(*port);
  return out;
}

}  // namespace

// The match is exact and case-sensitive: "IRC" or a value with a space around it fails.
Result<Transport> ParseTransport(std::string_view value) {
  if (value == "irc") return Transport::kIrc;
  if (value == "eventsub") return Transport::kEventSub;
  return Fail("CHORUSDECK_TRANSPORT: " + QuotedValue(value) +
              " is neither irc nor eventsub; expected irc (chat over IRC, "
              "the default) or eventsub (chat through EventSub and the API).");
}

Result<WebSocketUrl> ParseWebSocketUrl(std::string_view url) {
  WebSocketUrl out;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    out.tls = false;
    rest.remove_prefix(5);
  } else {
    return Fail("not a wss:// URL");
  }
  // The target goes into the request line as it is: printable ASCII only.
  if (!std::ranges::all_of(rest, [](char c) { return c > 0x20 && c < 0x7f; })) {
    return Fail("a byte that is not printable ASCII");
  }
  if (rest.find('#') != std::string_view::npos) return Fail("a fragment");
  // The authority ends at the first slash or question mark. With neither, end is npos, the substr
  // takes everything and the target becomes "/".
  const size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  // Only the authority is searched, so an @ in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return Fail("a user name");
  auto parsed = authorityOf(authority, out.tls ? "443" : "80");
  if (!parsed) return std::unexpected(parsed.error());
  out.host = std::move(parsed->host);
  out.port = std::move(parsed->port);
  out.target =
      end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (out.target.starts_with('?')) out.target.insert(0, "/");
  if (!out.tls && !isLoopbackName(out.host)) {
    return Fail("ws:// to another host than 127.0.0.1, localhost or [::1]");
  }
  return out;
}

Result<WebSocketUrl> ParseEventSubServer(std::string_view value) {
  auto url = ParseWebSocketUrl(value);
  if (!url) {
    return Fail("CHORUSDECK_EVENTSUB_SERVER: " + QuotedValue(value) +
                " is not an EventSub server (" + url.error().message +
                "); expected a wss:// URL such as " +
                std::string(kDefaultEventSubServer) +
                ", or ws:// to 127.0.0.1, localhost or [::1].");
  }
  return url;
}

Result<HttpServer> ParseApiServer(std::string_view value) {
  const auto bad = [&](std::string_view reason) {
    return Fail("CHORUSDECK_API_SERVER: " + QuotedValue(value) +
                " is not an API server (" + std::string(reason) +
                "); expected https://host[:port] such as " +
                std::string(kDefaultApiServer) +
                ", or http:// to 127.0.0.1, localhost or [::1].");
  };
  HttpServer server;
  std::string_view rest = value;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    server.tls = false;
    rest.remove_prefix(7);
  } else {
    return bad("not an https:// URL");
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return bad("more than a scheme, a host and a port");
  }
  const auto authority = authorityOf(rest, server.tls ? "443" : "80");
  if (!authority) return bad(authority.error().message);
  if (!server.tls && !isLoopbackName(authority->host)) {
    return bad("http:// to another host than 127.0.0.1, localhost or [::1]");
  }
  // Built from the text and not from the parsed parts, because authority->host has lost the
  // brackets that "[::1]:8080" needs in a URL. A port left out stays out.
  server.base =
      std::string(server.tls ? "https://" : "http://") + std::string(rest);
  return server;
}

// The result is dereferenced unchecked, so kDefaultEventSubServer must remain a URL that
// ParseWebSocketUrl accepts; the same holds for the API default below.
WebSocketUrl DefaultEventSubServer() {
  return *ParseWebSocketUrl(kDefaultEventSubServer);
}

HttpServer DefaultApiServer() { return *ParseApiServer(kDefaultApiServer); }

std::vector<Setting> TransportSettings(Transport& transport,
                                       WebSocketUrl& eventSub,
                                       HttpServer& api) {
  return {
      {.variable = "CHORUSDECK_TRANSPORT",
       .apply = ParsedInto(ParseTransport, transport),
       .value = "irc|eventsub",
       .help = "how the bot reads and writes the chat: irc (the chat "
               "service's IRC interface, the default) or eventsub (EventSub "
               "over a WebSocket and the Twitch API, on port 443; the login "
               "needs the user:read:chat and user:write:chat scopes, which "
               "chorusdeck-login asks for)",
       .brief = "irc (default), or eventsub: EventSub and the API"},
      {.variable = "CHORUSDECK_EVENTSUB_SERVER",
       .apply = ParsedInto(ParseEventSubServer, eventSub),
       .value = "URL",
       .help = "the EventSub WebSocket server, with CHORUSDECK_TRANSPORT="
               "eventsub: a wss:// URL, or ws:// to 127.0.0.1, localhost or "
               "[::1] (default wss://eventsub.wss.twitch.tv/ws)"},
      {.variable = "CHORUSDECK_API_SERVER",
       .apply = ParsedInto(ParseApiServer, api),
       .value = "URL",
       .help = "the Twitch API, with CHORUSDECK_TRANSPORT=eventsub: "
               "https://host[:port], or http:// to 127.0.0.1, localhost or "
               "[::1] (default https://api.twitch.tv)"},
  };
}

namespace {

// A whole decimal number from `low` to `high`, or nothing.
std::optional<std::int64_t> numberIn(std::string_view value, std::int64_t low,
                                     std::int64_t high) {
  // Ten digits are just enough for kMaxRewardCost, 1000000000, and always fit std::stoll. A larger
  // maximum needs this length raised too. Signs and spaces are refused, and leading zeros count
  // towards the length.
  if (value.empty() || value.size() > 10 ||
      !std::ranges::all_of(value,
                           [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::int64_t number = std::stoll(std::string(value));
  if (number < low || number > high) return std::nullopt;
  return number;
}

}  // namespace

Result<std::string> ParseRewardTitle(std::string_view value) {
  const size_t characters = CountCharacters(value);
  // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
  // negative there and pass for control characters.
  const bool control = std::ranges::any_of(value, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (characters < 1 || characters > kMaxRewardTitleCharacters || control) {
    // The message spells the limit out, so it has to follow kMaxRewardTitleCharacters when that
    // changes; the cost and limit messages likewise repeat their maxima as text.
    return Fail("CHORUSDECK_REWARD: " + QuotedValue(value) +
                " is no reward title; expected 1 to 45 characters without "
                "control characters, such as \"Redeem a card\".");
  }
  return std::string(value);
}

Result<std::int64_t> ParseRewardCost(std::string_view value) {
  if (const auto cost = numberIn(value, 1, kMaxRewardCost)) return *cost;
  return Fail("CHORUSDECK_REWARD_COST: " + QuotedValue(value) +
              " is no cost; expected the channel points the reward costs, "
              "1 to 1000000000 (default 500).");
}

Result<std::int64_t> ParseRewardLimit(std::string_view value) {
  // Zero stands for no limit in RewardOptions::perViewer and is reached by the word alone: a typed
  // "0" is below the minimum and fails.
  if (value == "off") return 0;
  if (const auto limit = numberIn(value, 1, kMaxRewardPerViewer)) {
    return *limit;
  }
  return Fail("CHORUSDECK_REWARD_LIMIT: " + QuotedValue(value) +
              " is no limit; expected off (the default) or the redemptions "
              "one viewer may make in a stream, 1 to 1000.");
}

// RunEventSubChat prepares a reward only when the title is not empty, so a cost or a limit set
// alone starts none.
std::vector<Setting> RewardSettings(RewardOptions& reward) {
  return {
      {.variable = "CHORUSDECK_REWARD",
       .apply = ParsedInto(ParseRewardTitle, reward.title),
       .value = "TITLE",
       .help = "a channel-point reward of this title deals a card, with "
               "CHORUSDECK_TRANSPORT=eventsub on an Affiliate or Partner "
               "channel: the bot makes it once (with the channel owner's "
               "login: chorusdeck-login --broadcaster), fulfils each "
               "redemption once its card is answered and refunds one it "
               "cannot answer (paused, on cooldown, the queue full, the bot "
               "stopping); !cardpause pauses it (default: no reward)"},
      {.variable = "CHORUSDECK_REWARD_COST",
       .apply = ParsedInto(ParseRewardCost, reward.cost),
       .value = "POINTS",
       .help = "the reward's cost in channel points, 1 to 1000000000 "
               "(default 500)"},
      {.variable = "CHORUSDECK_REWARD_LIMIT",
       .apply = ParsedInto(ParseRewardLimit, reward.perViewer),
       .value = "N|off",
       .help = "the redemptions one viewer may make in a stream, 1 to 1000, "
               "which Twitch enforces; off: no limit (the default)"},
  };
}

}  // namespace chorusdeck
