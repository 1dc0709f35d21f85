// The identity service's client: the device code grant that logs an account
// in, and the validation and refresh that keep its token alive. HTTPS over
// libcurl, answers decoded from JSON; every call is bounded in time and size
// and can be cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "http/http.h"

namespace chorusdeck {

using namespace std::chrono_literals;

inline constexpr std::string_view kDefaultAuthServer = "https://id.twitch.tv";
// What the bot needs to read and write chat: over IRC (chat:read,
// chat:edit) and over EventSub and the API (user:read:chat,
// user:write:chat), so that one login serves either transport.
inline constexpr std::string_view kChatScopes =
    "chat:read chat:edit user:read:chat user:write:chat";
// What the broadcaster's login asks for: making the channel-point reward
// and settling its redemptions.
inline constexpr std::string_view kRedemptionScopes =
    "channel:manage:redemptions";
// The scopes only the EventSub transport needs.
inline constexpr std::string_view kEventSubScopes[] = {"user:read:chat",
                                                       "user:write:chat"};
// The longest token taken from the service; a longer one is malformed.
inline constexpr size_t kMaxTokenBytes = 4096;

// Where the identity service is and how long a call may take.
struct AuthServer {
  std::string base{kDefaultAuthServer};  // scheme://host[:port], no path
  bool tls = true;                       // false only for http://127.0.0.1:port
  std::chrono::milliseconds connectTimeout = 10s;
  std::chrono::milliseconds totalTimeout = 20s;
  // When set and true, a call in progress fails with "stopped" within a few
  // milliseconds, wherever it is.
  const std::atomic<bool>* cancel = nullptr;
  // Not owned: a descriptor that turns readable on a stop request (see
  // StopSignals in os/process.h); -1 for none. A call starts no more once
  // it is readable, unless stopGrace is set; one in progress is given
  // stopGrace from the moment it turned readable, then fails with
  // "stopped".
  int stopFd = -1;
  std::chrono::milliseconds stopGrace{0};
};

// What a caller tells apart in a failed call below, beyond its words.
enum class IdentityFailure {
  kOther,
  // The service answered 400 "invalid client": it knows no such client ID.
  // Reads "OPERATION: the identity service does not know the client ID
  // \"ID\" (HTTP 400, invalid client); client IDs are made at
  // https://dev.twitch.tv/console (...)".
  kUnknownClient,
  // The trusted certificates could not be loaded (TrustSystemRoots in
  // os/net.h): "OPERATION: " and its words.
  kTrustStore,
  // No answer at all (NoAnswer in http/http.h): "OPERATION: no answer: "
  // and the reason.
  kNoAnswer,
};
struct IdentityError : Error {
  IdentityFailure kind = IdentityFailure::kOther;
};
template <typename T>
using IdentityResult = std::expected<T, IdentityError>;

// error.kind == kNoAnswer.
inline bool NoAnswer(const IdentityError& error) {
  return error.kind == IdentityFailure::kNoAnswer;
}

// A call below that got no answer at all is NoAnswer (http/http.h): the
// internet connection or the service is down. An answer beyond the bounds
// fails as CallHttp says.

// Prints the yellow warning that the tokens go out unencrypted, when
// `server` is plain HTTP; nothing otherwise.
void WarnIfPlainText(const AuthServer& server);

// Every lifetime below is the service's number of seconds clamped to 0 to
// a year, a fraction cut off, before anything is computed with it.

// The first answer of the device code grant.
struct DeviceCode {
  std::string deviceCode;  // a secret: never shown
  std::string userCode;
  std::string verificationUri;
  std::chrono::seconds expiresIn{0};
  std::chrono::seconds interval{5};
};

struct TokenPair {
  std::string accessToken;
  std::string refreshToken;
  std::chrono::seconds expiresIn{0};
};

// An answer of POST /oauth2/token: a token pair, or why not (yet).
struct TokenAnswer {
  enum Kind { kGranted, kPending, kSlowDown, kExpired, kRefused };
  Kind kind = kRefused;
  TokenPair tokens;     // kGranted
  std::string message;  // kRefused: the service's words, secrets withheld
};

// An answer of GET /oauth2/validate.
struct Validation {
  bool valid = false;  // false: the service answered 401
  std::string login;
  std::string userId;    // the account's numeric id, as text
  std::string clientId;  // the application the token was made for
  std::vector<std::string> scopes;
  std::chrono::seconds expiresIn{0};
};

// POST /oauth2/device. Fails with "POST /oauth2/device: " and the reason: a
// transport failure, an answer other than 200 (with the service's message;
// kUnknownClient for "invalid client"), or an answer without the expected
// members.
[[nodiscard]] IdentityResult<DeviceCode> RequestDeviceCode(
    const AuthServer& server, std::string_view clientId,
    std::string_view scopes);

// POST /oauth2/token with the device code. authorization_pending, slow_down
// and "invalid device code" are their kinds; any other 400 or 401 is
// kRefused, but for "invalid client", which fails (kUnknownClient). Fails
// ("POST /oauth2/token: ...") on a transport failure, a 5xx or an
// undecodable answer; a granted token that is not IsWellFormedToken, not
// ASCII or longer than kMaxTokenBytes makes it undecodable ("the answer's
// access_token is malformed", likewise refresh_token), and no byte of it is
// kept or told.
[[nodiscard]] IdentityResult<TokenAnswer> PollDeviceToken(
    const AuthServer& server, std::string_view clientId,
    std::string_view scopes, std::string_view deviceCode);

// POST /oauth2/token with grant_type=refresh_token: kGranted, or kRefused
// for a 400 or 401 (the refresh token is spent or revoked). Fails as
// PollDeviceToken does, "invalid client" included.
[[nodiscard]] IdentityResult<TokenAnswer> RefreshToken(
    const AuthServer& server, std::string_view clientId,
    std::string_view refreshToken);

// GET /oauth2/validate. A 401 is an answer (valid = false); fails
// ("GET /oauth2/validate: ...") on a transport failure or any other status.
[[nodiscard]] IdentityResult<Validation> ValidateToken(
    const AuthServer& server, std::string_view accessToken);

}  // namespace chorusdeck
