// The stand-in for the identity service and the Twitch API, pure: an HTTP
// request read within bounds, and the answer the services would give the
// practice bot, with what the request asks of the practice chat beside it.
// The loop that serves them on 127.0.0.1 is eventsub_session.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "practice/eventsub_json.h"
#include "practice/practice.h"

namespace chorusdeck::practice {

// The bounds of a request: the bot's heads are well under a kilobyte, its
// bodies (a chat message of 500 characters, JSON-escaped) a few.
inline constexpr size_t kMaxRequestHeadBytes = 16 * 1024;
inline constexpr size_t kMaxRequestHeaderLines = 100;
inline constexpr size_t kMaxRequestBodyBytes = 32 * 1024;

struct HttpRequestIn {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after '?', as sent
  // Header lines, names in lower case, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The first header named `name` (lower case); empty if none.
std::string_view HeaderIn(const HttpRequestIn& request, std::string_view name);

// The value of the first `name`=value of a query; empty if none.
std::string_view QueryValue(std::string_view query, std::string_view name);

// One request cut out of a connection's bytes, within the bounds above.
class RequestReader {
 public:
  enum class State { kMore, kDone, kFailed };

  // Adds bytes; kDone once the head and the body its Content-Length gives
  // have come, kFailed (with failureStatus() and failure()) on a head that
  // is not HTTP/1.1, a body announced in another way than Content-Length,
  // or anything beyond the bounds. Bytes after the request are ignored.
  State Feed(std::string_view bytes);

  const HttpRequestIn& request() const { return request_; }
  int failureStatus() const { return failureStatus_; }
  const std::string& failure() const { return failure_; }

 private:
  State fail(int status, std::string reason);

  State state_ = State::kMore;
  std::string buffer_;
  bool headDone_ = false;
  size_t bodyLength_ = 0;
  HttpRequestIn request_;
  int failureStatus_ = 0;
  std::string failure_;
};

// The answer to give: a status and a JSON body.
struct HttpReply {
  int status = 200;
  std::string body;
  friend bool operator==(const HttpReply&, const HttpReply&) = default;
};

// The head and body of `reply` on the wire, closing the connection.
std::string ReplyBytes(const HttpReply& reply);

// The bot's account as the stand-in knows it.
struct PracticeAccount {
  std::string token;     // the access token, without "oauth:": a secret
  std::string clientId;  // the Client-Id it goes with
  std::string login;     // in lower case
  std::string name;      // the display name
  std::string userId;
};

// The scopes the practice token holds: those of both transports.
extern const std::vector<std::string> kPracticeScopes;
// The scope of the channel owner's practice token: the reward's.
extern const std::vector<std::string> kOwnerScopes;

// What a request asks of the practice chat beyond its answer.
struct ApiEffect {
  enum Kind {
    kNone,
    kValidated,  // the bot checked its token
    kSubscribe,  // a subscription of `sessionId` to `broadcasterId`'s chat
    kSend,       // a chat message, `text`, sent as `messageId`
    kNote,       // the reward changed: `text` says how, for the chat column
  } kind = kNone;
  // kSubscribe: to the reward's redemptions (`rewardId`, empty for all of
  // the channel's rewards) rather than to the chat; `userId` is the
  // token's, whose subscriptions the session then carries.
  bool redemptions = false;
  std::string userId;
  std::string rewardId;
  std::string sessionId;
  std::string broadcasterId;
  std::string broadcasterLogin;
  std::string text;
  std::string parentId;  // the message a sent one answers; empty if none
  std::string messageId;
};

// A redemption /redeem made, and whether the bot has settled it.
struct PracticeRedemption {
  std::string id;
  std::string rewardId;
  bool unfulfilled = true;
};

// The stand-in's state: the account, the channels it has named (their ids
// and logins, at most kMaxChannels; the oldest are forgotten) and the ids it
// draws. With an `owner` (the channel owner's login, for the channel-point
// reward) also the rewards the bot made with it (at most kMaxRewards) and
// the redemptions /redeem made (the last kMaxRedemptions).
struct ApiStandIn {
  static constexpr size_t kMaxChannels = 64;
  static constexpr size_t kMaxRewards = 4;
  static constexpr size_t kMaxRedemptions = 64;
  PracticeAccount account;
  std::optional<PracticeAccount> owner;
  std::map<std::string, std::string> channels;  // id -> login
  std::vector<RewardFields> rewards;
  std::deque<PracticeRedemption> redemptions;
  std::mt19937_64 ids{std::random_device{}()};
};

// Answers `request` as GET /oauth2/validate, GET /helix/users, POST
// /helix/eventsub/subscriptions and POST /helix/chat/messages would for
// the practice account, and sets `effect`. Any other token is refused
// (401), as are a wrong Client-Id, a subscription or a message for another
// user than the token's, and bodies that are not what the bot sends (400);
// any other path is 404. A subscription's answer assumes its session is
// open and not yet subscribed to that type by another user: the caller
// answers otherwise when it is not (SessionGoneReply,
// SubscriptionExistsReply, MixedUsersReply).
// With an owner, its token is validated too (its login is the channel's,
// with kOwnerScopes), and it alone may subscribe to the redemptions of
// its rewards and call the reward paths as the service answers them: make
// a reward (POST /helix/channel_points/custom_rewards: a title of 1 to 45
// characters that no other reward has, a cost of at least 1; 400 beyond
// kMaxRewards), list them (GET, with &id= the one, 404 when unknown),
// change one (PATCH with &id=: is_paused, is_enabled, cost, title,
// prompt), and settle a redemption (PATCH .../redemptions with
// reward_id= and id=, {"status":"FULFILLED"} or "CANCELED": once while it
// is unfulfilled, 400 after, 404 for one it never made). Those that
// change what a viewer sees give a kNote.
HttpReply AnswerRequest(ApiStandIn& standIn, const HttpRequestIn& request,
                        ApiEffect& effect);

HttpReply SessionGoneReply();
HttpReply SubscriptionExistsReply();
HttpReply MixedUsersReply();

// The reward `rewardId` among the stand-in's; null when there is none.
const RewardFields* FindReward(const ApiStandIn& standIn,
                               std::string_view rewardId);

// The notification of `action`'s viewer (a kRedeem) redeeming the reward
// `rewardId` in the owner's channel at `timestamp`: fresh ids from
// standIn.ids, status unfulfilled, remembered for the bot to settle.
// Fails with a sentence for the person when the stand-in has no owner or
// no such reward.
[[nodiscard]] Result<RedemptionFields> Redeem(ApiStandIn& standIn,
                                              std::string_view rewardId,
                                              const InputAction& action,
                                              std::string_view timestamp);

// The notification's parts for the chat message `action` (kChat,
// kModerator or kOwner) in `channel`, whose id is `channelId`, at
// `timestamp`: fresh ids from `ids`; the speaker's id PracticeUserId of
// the login, the channel's for its owner; the badges broadcaster for the
// owner (whoever speaks as the channel's login), moderator for kModerator.
ChatFields TypedMessage(const InputAction& action, std::string_view channel,
                        std::string_view channelId, std::mt19937_64& ids,
                        std::string_view timestamp);

// True when `given` is `secret`, compared in a time that does not depend
// on where they differ; never for an empty secret.
bool SecretMatches(std::string_view given, std::string_view secret);

// A message id in the service's form (a version 4 UUID), from `ids`.
std::string NewMessageId(std::mt19937_64& ids);

}  // namespace chorusdeck::practice
