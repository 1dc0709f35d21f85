// The bot record: the bot's settings, its connection and its credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "auth/identity.h"
#include "auth/upkeep.h"
#include "chat/card.h"
#include "chat/net.h"
#include "credentials/credentials.h"

namespace chorusdeck {

using namespace std::chrono_literals;

// Where the bot dials unless told otherwise. Port 6697 is the service's TLS
// endpoint: the login carries the account's token.
inline constexpr std::string_view kDefaultServer = "irc.chat.twitch.tv";
inline constexpr std::string_view kDefaultPort = "6697";

// Card replies waiting for the chat service's send limits (one message a
// second, twenty in thirty seconds); see chat/reply_guard.h.
struct PendingReply {
  std::string nick;  // the viewer who asked
  std::string text;
};

struct ReplyGuard {
  std::deque<std::chrono::steady_clock::time_point> sent;  // last 20 sends
  std::deque<PendingReply> waiting;                        // bounded queue
};

// When each viewer last had a card answered, for the pause a viewer waits
// between cards; see chat/cooldown.h.
struct CardCooldown {
  struct Viewer {
    std::chrono::steady_clock::time_point answered;
    bool told = false;  // the console heard of a refusal in this cooldown
  };
  std::chrono::seconds length{0};  // 0: no cooldown
  std::unordered_map<std::string, Viewer> viewers;
  std::chrono::steady_clock::time_point pruned{};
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
  bool UseTls = true;                            // false only for irc://
  std::chrono::nanoseconds IdleLimit = 6min;     // silence that counts as lost
  std::chrono::nanoseconds ReconnectPause = 1s;  // after a lost connection
  int connectFailures = 0;                       // consecutive, for back-off
  ReplyGuard replies;
  CardCooldown cooldown;
  AuthServer Auth;             // for keeping a refreshable login alive
  UpkeepTiming Upkeep;         // see auth/upkeep.h
  bool loginRejected = false;  // the chat service refused this login

  // Listeners told of every answered card, in order; none by default.
  std::vector<CardSink> cardSinks;
  std::uint64_t cardsAnswered = 0;
};

}  // namespace chorusdeck
