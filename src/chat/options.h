// The bot's options: what the built-in defaults and the environment set
// once at the start (chat/bot_settings.h), read and never changed by the
// run that follows.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "auth/identity.h"
#include "auth/upkeep.h"
#include "chat/eventsub/settings.h"
#include "settings/settings.h"

namespace chorusdeck {

using namespace std::chrono_literals;

// Where the bot's nick or channel came from (chat/bot_settings.h).
enum class NameSource {
  kBuiltIn,        // the record's default
  kEnvironment,    // CHORUSDECK_NICK, CHORUSDECK_CHANNEL
  kLogin,          // the credentials file's "login": the account itself
  kChannelMember,  // the credentials file's "channel"
};

struct BotOptions {
  // false only for irc://: the login's token then goes out in plain text.
  bool UseTls = true;
  // Silence from the service that counts as a lost connection.
  std::chrono::nanoseconds IdleLimit = 6min;
  // Each connect, the TLS handshake included.
  std::chrono::nanoseconds DialLimit = 10s;
  // The pause after a lost connection before the next one.
  std::chrono::nanoseconds ReconnectPause = 1s;
  // The wait for the service to confirm the JOIN before the bot warns.
  std::chrono::nanoseconds JoinConfirmLimit = 10s;
  // The words that ask for a card ("!card" in any letter case).
  std::vector<std::string> cardCommands = {"card"};
  // The reply's template (see settings/settings.h's FillReply).
  std::string replyText = "Your prompt is : {prompt}";
  ReplyMode replyMode = ReplyMode::kThread;  // CHORUSDECK_REPLY
  SharedChat sharedChat = SharedChat::kOwn;  // CHORUSDECK_SHARED_CHAT
  bool showTags = false;                     // CHORUSDECK_SHOW_TAGS=1
  AuthServer Auth;      // for keeping a refreshable login alive
  UpkeepTiming Upkeep;  // see auth/upkeep.h
  // How the chat is read and written (CHORUSDECK_TRANSPORT), and where the
  // EventSub transport's servers are.
  Transport transport = Transport::kIrc;
  WebSocketUrl eventSubServer = DefaultEventSubServer();
  HttpServer apiServer = DefaultApiServer();
  RewardOptions reward;  // CHORUSDECK_REWARD...
  NameSource NickSource = NameSource::kBuiltIn;
  NameSource ChannelSource = NameSource::kBuiltIn;
};

}  // namespace chorusdeck
