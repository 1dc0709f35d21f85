// The bot record: its names, its connection and its credentials, with the
// options beside it, the state of one connection and the reply desk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/net.h"
#include "chat/options.h"
#include "chat/reply_desk.h"
#include "credentials/credentials.h"

namespace chorusdeck {

using namespace std::chrono_literals;

// Where the bot dials unless told otherwise. Port 6697 is the service's TLS
// endpoint: the login carries the account's token.
inline constexpr std::string_view kDefaultServer = "irc.chat.twitch.tv";
inline constexpr std::string_view kDefaultPort = "6697";

// The state of one connection to the chat service: cleared at each login.
struct ChatSession {
  // The service granted the tags and commands JoinChannel asks for (CAP
  // ACK): its lines carry tags, which the handler reads, and replies may
  // answer a message.
  bool tagsGranted = false;
  bool loginRejected = false;  // the chat service refused this login
  // The service has confirmed the JOIN (its echo or the names list):
  // "Joined" is printed then, not when JOIN is sent.
  bool joinConfirmed = false;
  // When JoinChannel sent JOIN, until the service confirms it or the bot
  // warns that it did not within options.JoinConfirmLimit: at most one
  // warning a connection.
  std::optional<std::chrono::steady_clock::time_point> joinUnconfirmedSince;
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

  // Set once at the start, before the first connection.
  BotOptions options;
  // This connection's state, cleared at each login (JoinChannel).
  ChatSession session;
  // The replies: their pacing, the cooldown, the pause, the listeners.
  ReplyDesk replies;
  int connectFailures = 0;  // consecutive, for back-off
  // The refused login was explained once; said again only after a login
  // the service accepted (chat/handler.h).
  bool rejectionExplained = false;
  // Readable once a stop was requested (os/os.h StopSignals); every wait of
  // the chat watches it. -1: no stop requests.
  int stopFd = -1;
  int stopSignal = 0;  // the signal whose request ended the run, if one did
  // The streamer's dock (dock/dock.h): its turn is taken before every wait
  // of the watched chat and once the connection is lost, and returns when
  // it wants the next; dockFd turns readable when it has work, and ends the
  // wait early. It is given the time the turn began, which the chat has
  // read already. None, and -1, without a dock.
  std::function<std::chrono::steady_clock::time_point(
      tuneBot&, std::chrono::steady_clock::time_point now)>
      dockTurn;
  int dockFd = -1;
  // While the EventSub transport's chat is live: the outlet its replies go
  // out on (chat/eventsub/transport.h). Null otherwise, and over IRC.
  const ReplyOutlet* eventSubOutlet = nullptr;
};

}  // namespace chorusdeck
