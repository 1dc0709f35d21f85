#include "chat/bot_settings.h"

#include <string>
#include <utility>

#include "console/console.h"
#include "settings/settings.h"

namespace chorusdeck {
namespace {

// `setting`, which also marks `source` as the environment when it applies.
Setting fromEnvironment(Setting setting, NameSource& source) {
  setting.apply = [apply = std::move(setting.apply),
                   &source](std::string_view value) -> Status {
    auto applied = apply(value);
    if (applied) source = NameSource::kEnvironment;
    return applied;
  };
  return setting;
}

}  // namespace

Status ApplyEnvironment(tuneBot& bot) {
  // In this order: the first bad value is the one reported.
  const Setting settings[] = {
      {"CHORUSDECK_SERVER",
       [&bot](std::string_view value) -> Status {
         auto endpoint = ParseEndpoint(value);
         if (!endpoint) return std::unexpected(endpoint.error());
         bot.Server = endpoint->host;
         bot.Port = endpoint->port;
         bot.options.UseTls = endpoint->tls;
         return {};
       }},
      fromEnvironment(
          ParsedInto("CHORUSDECK_CHANNEL", ParseChannel, bot.Channel),
          bot.options.ChannelSource),
      ParsedInto("CHORUSDECK_AUTH_SERVER", ParseAuthServer, bot.options.Auth),
      fromEnvironment(ParsedInto("CHORUSDECK_NICK", ParseNick, bot.Name),
                      bot.options.NickSource),
      ParsedInto("CHORUSDECK_COOLDOWN", ParseCooldown,
                 bot.replies.cooldown.length),
      ParsedInto("CHORUSDECK_REPLY_TEXT", ParseReplyTemplate,
                 bot.options.replyText),
      ParsedInto("CHORUSDECK_CARD_COMMANDS", ParseCardCommands,
                 bot.options.cardCommands),
      ParsedInto("CHORUSDECK_REPLY", ParseReplyMode, bot.options.replyMode),
      ParsedInto("CHORUSDECK_SHARED_CHAT", ParseSharedChat,
                 bot.options.sharedChat),
      ParsedInto("CHORUSDECK_SHOW_TAGS", ParseShowTags, bot.options.showTags),
  };
  return ApplySettings(settings);
}

Status ApplyLoginDefaults(tuneBot& bot) {
  if (!bot.Credentials) return {};
  const OAuthCred& cred = *bot.Credentials;
  // An empty member counts as none, as in a file written before it.
  const bool channelOpen =
      bot.options.ChannelSource != NameSource::kEnvironment;
  const bool nickFromLogin =
      bot.options.NickSource != NameSource::kEnvironment && !cred.Login.empty();
  const bool channelFromMember = channelOpen && !cred.Channel.empty();
  const bool channelFromLogin =
      channelOpen && cred.Channel.empty() && !cred.Login.empty();
  // The names are outside text: one that is not a login is refused, with
  // the variables that would make the bot do without it.
  const std::string file = VisibleText(bot.PrivatePath);
  const auto refuse = [](const Error& error, std::string_view variables) {
    return Fail(error.message + " Mend it or set " + std::string(variables) +
                ".");
  };
  const std::string login = "The \"login\" member of " + file;
  const std::string_view loginVariables =
      nickFromLogin && channelFromLogin
          ? "CHORUSDECK_NICK and CHORUSDECK_CHANNEL"
      : nickFromLogin ? "CHORUSDECK_NICK"
                      : "CHORUSDECK_CHANNEL";
  std::string nick = bot.Name;
  std::string channel = bot.Channel;
  if (nickFromLogin) {
    auto parsed = ParseNickFrom(login, cred.Login);
    if (!parsed) return refuse(parsed.error(), loginVariables);
    nick = std::move(*parsed);
  }
  if (channelFromLogin) {
    auto parsed = ParseChannelFrom(login, cred.Login);
    if (!parsed) return refuse(parsed.error(), loginVariables);
    channel = std::move(*parsed);
  }
  if (channelFromMember) {
    auto parsed =
        ParseChannelFrom("The \"channel\" member of " + file, cred.Channel);
    if (!parsed) return refuse(parsed.error(), "CHORUSDECK_CHANNEL");
    channel = std::move(*parsed);
  }
  if (nickFromLogin) {
    bot.Name = std::move(nick);
    bot.options.NickSource = NameSource::kLogin;
  }
  if (channelFromMember || channelFromLogin) {
    bot.Channel = std::move(channel);
    bot.options.ChannelSource =
        channelFromMember ? NameSource::kChannelMember : NameSource::kLogin;
  }
  return {};
}

}  // namespace chorusdeck
