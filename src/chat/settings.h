// Optional overrides of the bot's fixed settings, from the environment: the
// chat endpoint, the channel, the nick and the identity service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/identity.h"
#include "chat/bot.h"
#include "error.h"

namespace chorusdeck {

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

// Parses "host:port" (TLS) or "irc://host:port" (plain text); a host that
// holds ':' (IPv6) is written in brackets. Fails with a line saying what is
// wrong and what is expected.
[[nodiscard]] Result<Endpoint> ParseEndpoint(std::string_view value);

// A channel login: letters, digits and underscore, at most 25, no '#'.
// Returns it in lower case, as the service names channels.
[[nodiscard]] Result<std::string> ParseChannel(std::string_view value);

// A nick: letters, digits and underscore, at most 25.
[[nodiscard]] Result<std::string> ParseNick(std::string_view value);

// Parses CHORUSDECK_AUTH_SERVER: "https://host[:port]", or
// "http://127.0.0.1:port" (plain text, for a local service). Fails with a
// line naming the variable, the value and what is expected.
[[nodiscard]] Result<AuthServer> ParseAuthServer(std::string_view value);

// Applies CHORUSDECK_SERVER, CHORUSDECK_CHANNEL, CHORUSDECK_NICK,
// CHORUSDECK_COOLDOWN (chat/cooldown.h) and CHORUSDECK_AUTH_SERVER, each
// only when set and not empty, to `bot`. Fails on the first bad value.
[[nodiscard]] Status ApplyEnvironment(tuneBot& bot);

}  // namespace chorusdeck
