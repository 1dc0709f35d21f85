// The settings of the EventSub transport: which transport, and where the
// EventSub and API servers are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "http/http.h"
#include "settings/settings.h"

namespace chorusdeck {

inline constexpr std::string_view kDefaultEventSubServer =
    "wss://eventsub.wss.twitch.tv/ws";
inline constexpr std::string_view kDefaultApiServer = "https://api.twitch.tv";

// How the bot reads and writes chat (CHORUSDECK_TRANSPORT).
enum class Transport { kIrc, kEventSub };

// Parses CHORUSDECK_TRANSPORT: "irc" (the default) or "eventsub". Fails
// with a line naming the variable, the value and what is expected.
[[nodiscard]] Result<Transport> ParseTransport(std::string_view value);

// A WebSocket's address: wss:// (TLS) or ws://.
struct WebSocketUrl {
  bool tls = true;
  std::string host;    // without brackets: "::1"
  std::string port;    // "443" when not given (ws://: "80")
  std::string target;  // path and query, "/ws?keepalive_timeout_seconds=10"
  friend bool operator==(const WebSocketUrl&, const WebSocketUrl&) = default;
};

// Parses a WebSocket URL: wss://host[:port][/path][?query], or ws:// to
// 127.0.0.1, localhost or [::1] only (elsewhere the tokens' traffic would go
// out unencrypted). No fragment, no user, no byte outside printable ASCII.
// Fails with the reason alone ("not a wss:// URL", ...), for the caller to
// name where the URL came from.
[[nodiscard]] Result<WebSocketUrl> ParseWebSocketUrl(std::string_view url);

// Parses CHORUSDECK_EVENTSUB_SERVER as ParseWebSocketUrl does; the base
// URL may carry ?keepalive_timeout_seconds=. Fails with a line naming the
// variable, the value and what is expected.
[[nodiscard]] Result<WebSocketUrl> ParseEventSubServer(std::string_view value);

// Parses CHORUSDECK_API_SERVER: https://host[:port] (a trailing '/' is
// dropped; the calls add /helix/...), or http:// to a loopback name as for
// ParseWebSocketUrl. The server's timeouts are the defaults. Fails with a
// line naming the variable, the value and what is expected.
[[nodiscard]] Result<HttpServer> ParseApiServer(std::string_view value);

// The channel-point reward that deals a card (CHORUSDECK_REWARD...), on
// the EventSub transport only.
struct RewardOptions {
  std::string title;  // empty: no reward
  std::int64_t cost = 500;
  std::int64_t perViewer = 0;  // redemptions per viewer a stream; 0: any
};

inline constexpr std::int64_t kMaxRewardCost = 1'000'000'000;
inline constexpr std::int64_t kMaxRewardPerViewer = 1000;

// Parse CHORUSDECK_REWARD (1 to 45 characters of UTF-8, no control
// character), CHORUSDECK_REWARD_COST (1 to kMaxRewardCost) and
// CHORUSDECK_REWARD_LIMIT ("off", or 1 to kMaxRewardPerViewer). Each fails
// with a line naming the variable, the value and what is expected.
[[nodiscard]] Result<std::string> ParseRewardTitle(std::string_view value);
[[nodiscard]] Result<std::int64_t> ParseRewardCost(std::string_view value);
[[nodiscard]] Result<std::int64_t> ParseRewardLimit(std::string_view value);

// The reward's settings rows, storing into `reward`.
std::vector<Setting> RewardSettings(RewardOptions& reward);

// The defaults, parsed: Twitch's EventSub and API servers.
WebSocketUrl DefaultEventSubServer();
HttpServer DefaultApiServer();

// The settings rows of the transport's choice and the EventSub servers,
// storing into `transport`, `eventSub` and `api`, which must outlive them.
std::vector<Setting> TransportSettings(Transport& transport,
                                       WebSocketUrl& eventSub, HttpServer& api);

}  // namespace chorusdeck
