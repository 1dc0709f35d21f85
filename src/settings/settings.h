// Settings from the environment: reading a variable and parsing its value.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "auth/identity.h"
#include "error.h"

namespace chorusdeck {

// The longest Twitch login name (a channel or a nick), in bytes.
inline constexpr size_t kMaxLoginBytes = 25;

// True for a byte a Twitch login name may hold: an ASCII letter, digit or
// underscore. These are also the bytes of a command's word ("!card").
constexpr bool IsLoginByte(char c);

// The value of the environment variable `name`; empty when it is unset.
std::string_view EnvValue(const char* name);

// `value` in double quotes with its control bytes made visible, for a line
// that says what is wrong with a setting.
std::string QuotedValue(std::string_view value);

struct Endpoint {
  std::string host;
  std::string port;
  bool tls = true;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Parses CHORUSDECK_SERVER: "host:port" (TLS) or "irc://host:port" (plain
// text); a host that holds ':' (IPv6) is written in brackets. Fails with a
// line naming the variable, the value and what is expected.
[[nodiscard]] Result<Endpoint> ParseEndpoint(std::string_view value);

// Parses CHORUSDECK_CHANNEL: a login, at most kMaxLoginBytes bytes that are
// all IsLoginByte, without a '#'. Returns it in lower case, as the service
// names channels. Fails with a line naming the variable, the value and what
// is wrong with it.
[[nodiscard]] Result<std::string> ParseChannel(std::string_view value);

// Parses CHORUSDECK_NICK: a login as for ParseChannel, returned as it is.
// Fails as ParseChannel does, naming CHORUSDECK_NICK.
[[nodiscard]] Result<std::string> ParseNick(std::string_view value);

// Parses CHORUSDECK_AUTH_SERVER: "https://host[:port]", or
// "http://127.0.0.1:port" (plain text, for a local service). Fails with a
// line naming the variable, the value and what is expected.
[[nodiscard]] Result<AuthServer> ParseAuthServer(std::string_view value);

// The longest cooldown between a viewer's cards (see chat/cooldown.h).
inline constexpr std::chrono::seconds kMaxCooldown{3600};

// Parses CHORUSDECK_COOLDOWN: whole seconds from 0 to kMaxCooldown, decimal
// digits only. Fails with a line naming the variable, the value and what it
// takes.
[[nodiscard]] Result<std::chrono::seconds> ParseCooldown(
    std::string_view value);

// Definitions.

constexpr bool IsLoginByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

}  // namespace chorusdeck
