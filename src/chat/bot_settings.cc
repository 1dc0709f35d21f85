#include "chat/bot_settings.h"

#include "settings/settings.h"

namespace chorusdeck {

Status ApplyEnvironment(tuneBot& bot) {
  if (const auto value = EnvValue("CHORUSDECK_SERVER"); !value.empty()) {
    auto endpoint = ParseEndpoint(value);
    if (!endpoint) return std::unexpected(endpoint.error());
    bot.Server = endpoint->host;
    bot.Port = endpoint->port;
    bot.UseTls = endpoint->tls;
  }
  if (const auto value = EnvValue("CHORUSDECK_CHANNEL"); !value.empty()) {
    auto channel = ParseChannel(value);
    if (!channel) return std::unexpected(channel.error());
    bot.Channel = *channel;
  }
  if (const auto value = EnvValue("CHORUSDECK_AUTH_SERVER"); !value.empty()) {
    auto server = ParseAuthServer(value);
    if (!server) return std::unexpected(server.error());
    bot.Auth = *server;
  }
  if (const auto value = EnvValue("CHORUSDECK_NICK"); !value.empty()) {
    auto nick = ParseNick(value);
    if (!nick) return std::unexpected(nick.error());
    bot.Name = *nick;
  }
  if (const auto value = EnvValue("CHORUSDECK_COOLDOWN"); !value.empty()) {
    auto cooldown = ParseCooldown(value);
    if (!cooldown) return std::unexpected(cooldown.error());
    bot.cooldown.length = *cooldown;
  }
  return {};
}

}  // namespace chorusdeck
