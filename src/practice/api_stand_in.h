// The stand-in for the identity service and the Twitch API, pure: an HTTP
// request read within bounds, and the answer the services would give the
// practice bot, with what the request asks of the practice chat beside it.
// The loop that serves them on 127.0.0.1 is eventsub_session.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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

// What a request asks of the practice chat beyond its answer.
struct ApiEffect {
  enum Kind {
    kNone,
    kValidated,  // the bot checked its token
    kSubscribe,  // a subscription of `sessionId` to `broadcasterId`'s chat
    kSend,       // a chat message, `text`, sent as `messageId`
  } kind = kNone;
  std::string sessionId;
  std::string broadcasterId;
  std::string broadcasterLogin;
  std::string text;
  std::string parentId;  // the message a sent one answers; empty if none
  std::string messageId;
};

// The stand-in's state: the account, the channels it has named (their ids
// and logins, at most kMaxChannels; the oldest are forgotten) and the ids it
// draws.
struct ApiStandIn {
  static constexpr size_t kMaxChannels = 64;
  PracticeAccount account;
  std::map<std::string, std::string> channels;  // id -> login
  std::mt19937_64 ids{std::random_device{}()};
};

// Answers `request` as GET /oauth2/validate, GET /helix/users, POST
// /helix/eventsub/subscriptions and POST /helix/chat/messages would for
// the practice account, and sets `effect`. Any other token is refused
// (401), as are a wrong Client-Id, a subscription or a message for another
// user than the token's, and bodies that are not what the bot sends (400);
// any other path is 404. A subscription's answer assumes its session is
// open and not yet subscribed: the caller answers otherwise when it is not
// (SessionGoneReply, SubscriptionExistsReply).
HttpReply AnswerRequest(ApiStandIn& standIn, const HttpRequestIn& request,
                        ApiEffect& effect);

HttpReply SessionGoneReply();
HttpReply SubscriptionExistsReply();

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
