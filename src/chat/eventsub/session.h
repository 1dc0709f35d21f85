// The EventSub session: one WebSocket (two during a reconnect hand-off)
// driven by a poll loop on the chat thread. After the welcome it resolves
// the chat's ids once, subscribes to channel.chat.message, watches the
// keepalive, follows session_reconnect without subscribing again,
// reconnects fresh after a close or a silence with the shared back-off,
// drops duplicate deliveries, and stops on a revocation.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "api/api.h"
#include "auth/identity.h"
#include "chat/connection.h"
#include "chat/eventsub/message.h"
#include "chat/eventsub/recent_ids.h"
#include "chat/eventsub/settings.h"
#include "error.h"

namespace chorusdeck {

using namespace std::chrono_literals;

// The session's times, shortened by the tests.
struct SessionTiming {
  std::chrono::nanoseconds dialLimit = 10s;     // connect and handshake
  std::chrono::nanoseconds welcomeLimit = 10s;  // from the handshake
  // A socket silent for the keepalive timeout and this much more is lost.
  std::chrono::nanoseconds keepaliveGrace = 1s;
  // When a welcome gives no keepalive timeout.
  std::chrono::nanoseconds defaultKeepalive = 10s;
  // Between repeated failures (a first reconnect is at once).
  std::chrono::nanoseconds retryFirst = kRetryFirstWait;
  std::chrono::nanoseconds retryCap = kRetryMaxWait;
};

// The ids the subscription and the sends name.
struct ChatIds {
  std::string broadcasterId;  // the channel's
  std::string userId;         // the bot account's (the token's user)
  std::string userLogin;
  std::string clientId = {};  // the application the token was made for
};

// GET /oauth2/validate for the token's account, then GET /helix/users for
// `channel`. Fails with the first call's error, or with "GET
// /oauth2/validate: the token is not valid" (401) or "GET
// /oauth2/validate: the answer lacks user_id".
[[nodiscard]] Result<ChatIds> ResolveChatIds(const AuthServer& identity,
                                             const ApiClient& api,
                                             std::string_view channel);

// Why RunEventSubSession ended.
enum class SessionEnd {
  kStopped,   // a stop request on stopFd
  kRevoked,   // the subscription was revoked: a new login is needed
  kRefused,   // the subscription was refused (403, or 401 after a refresh)
  kShutDown,  // onChat asked for the end (the owner's !tbdown)
};

struct SessionConfig {
  WebSocketUrl base;  // CHORUSDECK_EVENTSUB_SERVER
  ApiClient api;
  // What the session subscribes to, for its revocations.
  std::string_view subscriptionType = "channel.chat.message";
  // Subscribes session `sessionId` (CreateChatSubscription to the chat of
  // `ids` when empty).
  std::function<ApiResult<SubscribeOutcome>(
      const ApiClient&, std::string_view sessionId, const ChatIds& ids)>
      subscribe;
  // Says what to do when Twitch refuses or revokes the subscription (`what`
  // it did, "revoked the subscription (authorization_revoked)"); empty:
  // the chat's line, naming chorusdeck-login.
  std::function<void(std::string_view what)> onRefused;
  // Resolves the ids after the first welcome (ResolveChatIds, as a rule);
  // a failure closes the socket and is tried again on the next one.
  std::function<Result<ChatIds>()> resolveIds;
  // A new access token after a 401, or none; asked at most once a
  // subscription. May be empty.
  std::function<std::optional<std::string>()> refreshToken;
  // Each new chat message, duplicates and the bot's own left out; false
  // ends the session (kShutDown).
  std::function<bool(const EventSubChatMessage&)> onChat;
  // Each new notification that is no chat message, duplicates left out:
  // true when taken; the others are shown in one yellow line each. May be
  // empty.
  std::function<bool(const EventSubMessage&)> onNotification;
  // Told true once a socket carries the subscription (the chat is live),
  // false once that socket is lost; a reconnect's hand-off tells nothing.
  // May be empty.
  std::function<void(bool live)> onLive;
  // The caller's own work, before every wait of a socket: returns when it
  // wants its next turn. May be empty.
  std::function<std::chrono::steady_clock::time_point()> turn;
  // Not owned, -1 for none: readable when the caller has work for its
  // turn; watched while the chat is live, and ends a wait early.
  int wakeFd = -1;
  // The ids of the bot's own sends (see SendReply), owned by the chat
  // thread as the session is; may be null.
  const RecentIds* sentIds = nullptr;
  int stopFd = -1;  // not owned; -1 for none
  SessionTiming timing;
};

// True for the bot's own message: one whose id a send returned, or, when
// the bot's account is not the channel's, anything from that account.
bool IsOwnMessage(const EventSubChatMessage& message, const RecentIds& sentIds,
                  const ChatIds& ids);

// Runs the session until it ends. Every failure on the way (a connection,
// a handshake, a subscription, a close, a silence) prints one yellow line
// and is followed by a fresh connection; a revocation, or a subscription
// refused for the token's rights, prints what to do (chorusdeck-login) and
// ends it. No token is ever printed.
SessionEnd RunEventSubSession(SessionConfig& config);

// Runs several sessions on one thread, each on sockets of its own (one
// WebSocket carries the subscriptions of one user alone): the first is the
// chat's, whose end ends them all; another that ends is closed alone. The
// stop and wake descriptors are the first's; each one's turn is taken
// before every wait.
SessionEnd RunEventSubSessions(std::span<SessionConfig* const> configs);

}  // namespace chorusdeck
