/*
 * Fills the bot's names and options from two places: a table that ties each environment variable
 * to a parser and a field of the bot record, and the login read from the credentials. The two meet
 * in NickSource and ChannelSource: the table marks a name that the environment set, and the login
 * step leaves a name so marked alone. The environment therefore has to be applied first; otherwise
 * a bad name in the credentials would be refused even though a variable replaces it.
 */
#include "chat/bot_settings.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "console/console.h"

namespace chorusdeck {
namespace {

// `apply`, which also marks `source` as the environment when it applies.
std::function<Status(std::string_view)> fromEnvironment(
    std::function<Status(std::string_view)> apply, NameSource& source) {
  // The source is marked only after the parser accepted the value, so a refused one leaves the
  // mark as it was. It is held by reference, as it is a field of the bot record that
  // ApplyLoginDefaults reads later.
  return [apply = std::move(apply), &source](std::string_view value) {
    auto applied = apply(value);
    if (applied) source = NameSource::kEnvironment;
    return applied;
  };
}

}  // namespace

std::vector<Setting> BotSettings(tuneBot& bot) {
  // In this order: the first bad value is the one reported.
  return {
      {.variable = "CHORUSDECK_SERVER",
       .apply = [&bot](std::string_view value) -> Status {
         auto endpoint = ParseEndpoint(value);
         // The whole endpoint is parsed before a field is written, so a bad value cannot leave a
         // new host beside the old port or TLS choice.
         if (!endpoint) return std::unexpected(endpoint.error());
         bot.Server = endpoint->host;
         bot.Port = endpoint->port;
         bot.options.UseTls = endpoint->tls;
         return {};
       },
       .value = "HOST:PORT",
       .help = "the chat service: host:port (TLS) or irc://host:port (plain "
               "text, for a local server); default irc.chat.twitch.tv:6697 "
               "with TLS"},
      {.variable = "CHORUSDECK_CHANNEL",
       .apply = fromEnvironment(ParsedInto(ParseChannel, bot.Channel),
                                bot.options.ChannelSource),
       .value = "NAME",
       .help = "the channel to join, without '#'; its owner alone may shut "
               "the bot down (default: the credentials file's \"channel\", "
               "else its \"login\", else lanternhall)",
       .brief = "the channel to join (default: the login's own)"},
      AuthServerSetting(bot.options.Auth),
      {.variable = "CHORUSDECK_NICK",
       .apply = fromEnvironment(ParsedInto(ParseNick, bot.Name),
                                bot.options.NickSource),
       .value = "NAME",
       .help = "the bot's nick (default: the credentials file's \"login\", "
               "else Chorusdeck)"},
      {.variable = "CHORUSDECK_COOLDOWN",
       .apply = ParsedInto(ParseCooldown, bot.replies.cooldown.length),
       .value = "SECONDS",
       .help = "seconds (0 to 3600) a viewer waits after an answered card "
               "before the next is answered; the owner never waits (default "
               "0: no cooldown)",
       .brief = "seconds a viewer waits between cards (default 0)"},
      {.variable = "CHORUSDECK_REPLY_TEXT",
       .apply = ParsedInto(ParseReplyTemplate, bot.options.replyText),
       .value = "TEXT",
       .help = "the reply to a card, on one line: {prompt} stands for the "
               "prompt, {nick} for the viewer (default \"Your prompt is : "
               "{prompt}\")"},
      {.variable = "CHORUSDECK_CARD_COMMANDS",
       .apply = ParsedInto(ParseCardCommands, bot.options.cardCommands),
       .value = "WORD,...",
       .help = "the words that ask for a card, without '!', separated by "
               "commas, such as card,prompt,karte (default card; not tbdown, "
               "cardpause or cardresume)"},
      {.variable = "CHORUSDECK_REPLY",
       .apply = ParsedInto(ParseReplyMode, bot.options.replyMode),
       .value = "thread|plain",
       .help = "thread (default): a card's reply answers the viewer's "
               "message; plain: a message of its own (for a text-to-speech "
               "that reads the answered message aloud)"},
      {.variable = "CHORUSDECK_SHARED_CHAT",
       .apply = ParsedInto(ParseSharedChat, bot.options.sharedChat),
       .value = "own|all",
       .help = "own (default): in a Shared Chat, only this channel's "
               "viewers get cards; all: every channel's (a pause or !tbdown "
               "counts from this channel only)"},
      {.variable = "CHORUSDECK_SHOW_TAGS",
       .apply = ParsedInto(ParseShowTags, bot.options.showTags),
       .value = "1|0",
       .help = "1: the log shows received lines with their tags; 0 "
               "(default): without them"},
  };
}

Status ApplyEnvironment(tuneBot& bot) {
  return ApplySettings(BotSettings(bot));
}

// Works in two steps: every name it would take is parsed into a local first, and the bot record is
// written only once all have passed. A good nick is thus not kept when the channel after it is
// refused.
Status ApplyLoginDefaults(tuneBot& bot) {
  if (!bot.Credentials) return {};
  const OAuthCred& cred = *bot.Credentials;
  // An empty member counts as none, as in a file written before it.
  const bool channelOpen =
      bot.options.ChannelSource != NameSource::kEnvironment;
  const bool nickFromLogin =
      bot.options.NickSource != NameSource::kEnvironment && !cred.Login.empty();
  // This and the next flag are never both true: a channel member wins over the login. With login
  // "anna" and channel "bella", the nick comes from the first and the channel from the second;
  // without the channel member, both come from "anna".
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
  // Names each variable needed to do without the login. When it would serve as both nick and
  // channel, setting only one would still leave the other to be refused. With neither flag set the
  // text is not used.
  const std::string_view loginVariables =
      nickFromLogin && channelFromLogin
          ? "CHORUSDECK_NICK and CHORUSDECK_CHANNEL"
      : nickFromLogin ? "CHORUSDECK_NICK"
                      : "CHORUSDECK_CHANNEL";
  // Start from the present names; a local that no branch below replaces is not written back.
  std::string nick = bot.Name;
  std::string channel = bot.Channel;
  if (nickFromLogin) {
    auto parsed = ParseNickFrom(login, cred.Login);
    if (!parsed) return refuse(parsed.error(), loginVariables);
    nick = std::move(*parsed);
  }
  // The same login is parsed again by the channel's own parser, since its result may differ from
  // the nick's.
  if (channelFromLogin) {
    auto parsed = ParseChannelFrom(login, cred.Login);
    if (!parsed) return refuse(parsed.error(), loginVariables);
    channel = std::move(*parsed);
  }
  if (channelFromMember) {
    auto parsed =
        ParseChannelFrom("The \"channel\" member of " + file, cred.Channel);
    // The login plays no part in this failure, so the channel's variable alone is named.
    if (!parsed) return refuse(parsed.error(), "CHORUSDECK_CHANNEL");
    channel = std::move(*parsed);
  }
  // From here on nothing can fail. Each name is written together with its source, so the two
  // always agree.
  if (nickFromLogin) {
    bot.Name = std::move(nick);
    bot.options.NickSource = NameSource::kLogin;
  }
  // When neither flag is set, the channel and its source stay as they were, be it from the
  // environment or built in.
  if (channelFromMember || channelFromLogin) {
    bot.Channel = std::move(channel);
    bot.options.ChannelSource =
        channelFromMember ? NameSource::kChannelMember : NameSource::kLogin;
  }
  return {};
}

}  // namespace chorusdeck
