// The bot record: the bot's settings, its connection and its credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/identity.h"
#include "auth/upkeep.h"
#include "card/card.h"
#include "chat/cooldown.h"
#include "chat/net.h"
#include "chat/reply_guard.h"
#include "credentials/credentials.h"
#include "settings/settings.h"

namespace chorusdeck {

using namespace std::chrono_literals;

// Where the bot dials unless told otherwise. Port 6697 is the service's TLS
// endpoint: the login carries the account's token.
inline constexpr std::string_view kDefaultServer = "irc.chat.twitch.tv";
inline constexpr std::string_view kDefaultPort = "6697";

// Where the bot's nick or channel came from (chat/bot_settings.h).
enum class NameSource {
  kBuiltIn,        // the record's default
  kEnvironment,    // CHORUSDECK_NICK, CHORUSDECK_CHANNEL
  kLogin,          // the credentials file's "login": the account itself
  kChannelMember,  // the credentials file's "channel"
};

struct tuneBot {
  std::string Channel = "lanternhall";  // also the one user who may shut down
  Connection conn;
  std::optional<OAuthCred> Credentials;
  std::chrono::nanoseconds MsgRate{0};  // pause after each handled line
  std::string Name = "Chorusdeck";
  std::string Port{kDefaultPort};
  std::string PrivatePath;
  std::string Server{kDefaultServer};
  std::chrono::steady_clock::time_point startTime{};

  // Beyond the fixed settings: how the bot protects itself and the channel.
  bool UseTls = true;                         // false only for irc://
  std::chrono::nanoseconds IdleLimit = 6min;  // silence that counts as lost
  std::chrono::nanoseconds DialLimit = 10s;   // each connect, the TLS handshake
  std::chrono::nanoseconds ReconnectPause = 1s;  // after a lost connection
  int connectFailures = 0;                       // consecutive, for back-off
  ReplyGuard replies;
  CardCooldown cooldown;
  // The words that ask for a card ("!card" in any letter case) and the
  // reply's template (see settings/settings.h's FillReply).
  std::vector<std::string> cardCommands = {"card"};
  std::string replyText = "Your prompt is : {prompt}";
  ReplyMode replyMode = ReplyMode::kThread;  // CHORUSDECK_REPLY
  SharedChat sharedChat = SharedChat::kOwn;  // CHORUSDECK_SHARED_CHAT
  bool showTags = false;                     // CHORUSDECK_SHOW_TAGS=1
  // The service granted the tags and commands JoinChannel asks for (CAP
  // ACK) on this connection: its lines carry tags, which the handler reads,
  // and replies may answer a message. Cleared at each login.
  bool tagsGranted = false;
  // A moderator's !cardpause, until !cardresume: cards get no reply.
  bool cardsPaused = false;
  bool pauseTold = false;      // the console heard of a card asked while paused
  AuthServer Auth;             // for keeping a refreshable login alive
  UpkeepTiming Upkeep;         // see auth/upkeep.h
  bool loginRejected = false;  // the chat service refused this login
  // The refused login was explained once; said again only after a login
  // the service accepted (chat/handler.h).
  bool rejectionExplained = false;
  // The service has confirmed the JOIN of this connection (its echo or the
  // names list): "Joined" is printed then, not when JOIN is sent.
  bool joinConfirmed = false;
  // When JoinChannel sent JOIN, until the service confirms it or the bot
  // warns that it did not within JoinConfirmLimit: at most one warning a
  // connection.
  std::optional<std::chrono::steady_clock::time_point> joinUnconfirmedSince;
  std::chrono::nanoseconds JoinConfirmLimit = 10s;
  NameSource NickSource = NameSource::kBuiltIn;
  NameSource ChannelSource = NameSource::kBuiltIn;
  // Readable once a stop was requested (os/os.h StopSignals); every wait of
  // the chat watches it. -1: no stop requests.
  int stopFd = -1;
  int stopSignal = 0;  // the signal whose request ended the run, if one did

  // Listeners told of every answered card, in order; none by default.
  std::vector<CardListener> cardListeners;
  std::uint64_t cardsAnswered = 0;
};

}  // namespace chorusdeck
