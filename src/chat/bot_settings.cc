#include "chat/bot_settings.h"

#include "settings/settings.h"

namespace chorusdeck {

Status ApplyEnvironment(tuneBot& bot) {
  // In this order: the first bad value is the one reported.
  const Setting settings[] = {
      {"CHORUSDECK_SERVER",
       [&bot](std::string_view value) -> Status {
         auto endpoint = ParseEndpoint(value);
         if (!endpoint) return std::unexpected(endpoint.error());
         bot.Server = endpoint->host;
         bot.Port = endpoint->port;
         bot.UseTls = endpoint->tls;
         return {};
       }},
      ParsedInto("CHORUSDECK_CHANNEL", ParseChannel, bot.Channel),
      ParsedInto("CHORUSDECK_AUTH_SERVER", ParseAuthServer, bot.Auth),
      ParsedInto("CHORUSDECK_NICK", ParseNick, bot.Name),
      ParsedInto("CHORUSDECK_COOLDOWN", ParseCooldown, bot.cooldown.length),
      ParsedInto("CHORUSDECK_REPLY_TEXT", ParseReplyTemplate, bot.replyText),
      ParsedInto("CHORUSDECK_CARD_COMMANDS", ParseCardCommands,
                 bot.cardCommands),
  };
  return ApplySettings(settings);
}

}  // namespace chorusdeck
