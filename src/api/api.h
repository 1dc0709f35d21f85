// The Twitch API client: the bot's user id, the chat and redemption
// subscriptions of an EventSub session, and chat messages sent through the
// API (the channel-point reward's calls are in api/rewards.h). Every call is
// a bounded HTTP request (http/http.h) with the user token as Bearer and
// the client id; the token is never part of an error or a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "http/http.h"

namespace chorusdeck {

// The longest chat message, in characters (code points).
inline constexpr size_t kMaxChatCharacters = 500;
// The longest wait for a rate limit's reset: a later one is cut to this.
inline constexpr std::chrono::seconds kMaxRateLimitWait{60};

// A call's result, its failure telling apart no answer at all (NoAnswer in
// http/http.h) from an answer that could not be used.
template <typename T>
using ApiResult = std::expected<T, HttpError>;

struct ApiClient {
  HttpServer server;     // base "https://api.twitch.tv" (paths /helix/...)
  std::string clientId;  // Client-Id
  std::string token;     // the user access token: a secret, never shown
};

// The number of characters of `text`: code points of valid UTF-8, each
// invalid byte counted as one.
size_t CountCharacters(std::string_view text);

// GET /helix/users?login=LOGIN: the account's id (data[0].id). Fails with
// "GET /helix/users: " and the reason: a transport failure, a status other
// than 200 ("HTTP 401", with the service's message), no such account, or a
// malformed answer.
[[nodiscard]] ApiResult<std::string> GetUserId(const ApiClient& api,
                                               std::string_view login);

// What a subscription's creation gave, beyond a failure's words.
enum class SubscribeOutcome {
  kCreated,       // 202
  kExists,        // 409: already there, nothing to do
  kUnauthorized,  // 401: the token is bad or expired
  kForbidden,     // 403: the token lacks the scope (user:read:chat,
                  // channel:manage:redemptions)
};

// POST /helix/eventsub/subscriptions for channel.chat.message version 1 on
// the WebSocket session `sessionId`, in `broadcasterId`'s channel, read as
// `userId`. Fails with "POST /helix/eventsub/subscriptions: " and the
// reason for a transport failure or any other status.
[[nodiscard]] ApiResult<SubscribeOutcome> CreateChatSubscription(
    const ApiClient& api, std::string_view sessionId,
    std::string_view broadcasterId, std::string_view userId);

// POST /helix/eventsub/subscriptions for
// channel.channel_points_custom_reward_redemption.add version 1 on the
// WebSocket session `sessionId`: the redemptions in `broadcasterId`'s
// channel, of the reward `rewardId` only unless it is empty. The token is
// the broadcaster's, with channel:manage:redemptions. Fails as
// CreateChatSubscription does.
[[nodiscard]] ApiResult<SubscribeOutcome> CreateRedemptionSubscription(
    const ApiClient& api, std::string_view sessionId,
    std::string_view broadcasterId, std::string_view rewardId);

// What one POST /helix/chat/messages gave.
struct SendOutcome {
  enum Kind {
    kSent,           // 200, is_sent true: messageId is its id
    kDropped,        // 200, is_sent false: dropCode, dropMessage as given
    kRateLimited,    // 429: try again at `reset`
    kUnauthorized,   // 401
    kForbidden,      // 403: the sender may not chat in that channel
    kParentRefused,  // 400 "Message cannot be replied to"
  };
  Kind kind = kSent;
  std::string messageId;
  std::string dropCode;
  std::string dropMessage;
  std::chrono::system_clock::time_point reset;  // from Ratelimit-Reset
};

// POST /helix/chat/messages: `text` from `senderId` in `broadcasterId`'s
// channel, a reply to `parentId` unless it is empty. Fails with "POST
// /helix/chat/messages: " and the reason: text over kMaxChatCharacters
// ("the message is longer than 500 characters", nothing sent), a
// transport failure, or any other status or answer.
[[nodiscard]] ApiResult<SendOutcome> SendChatMessage(
    const ApiClient& api, std::string_view broadcasterId,
    std::string_view senderId, std::string_view text,
    std::string_view parentId);

}  // namespace chorusdeck
