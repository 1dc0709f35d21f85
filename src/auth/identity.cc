/*
 * Talks to the OAuth service for a login: starts the device code grant, polls it for tokens,
 * refreshes them and validates an access token. Each of these builds a Request, which call() turns
 * into an HTTP exchange; a transport failure comes back as an IdentityError, and an HTTP status of
 * whatever number as an Answer for the caller to judge. Both token requests share tokenAnswer(),
 * which sorts the answer into granted, pending, slow down, expired or refused. A login runs
 * RequestDeviceCode first, then PollDeviceToken with its device code until the kind is neither
 * pending nor slow down. No state is kept between calls, so the caller holds the tokens and does
 * the waiting.
 */
#include "auth/identity.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "console/console.h"
#include "credentials/credentials.h"
#include "http/answer.h"

namespace chorusdeck {
namespace {

using nlohmann::json;

// The longest lifetime taken from the service, so that no sum with a time
// point overflows: a year, far beyond the hours a token lives.
constexpr std::chrono::seconds kMaxLifetime = 365 * std::chrono::hours(24);

// The failure of `operation`: "<operation>: <reason>".
std::unexpected<IdentityError> failed(
    std::string_view operation, std::string_view reason,
    IdentityFailure kind = IdentityFailure::kOther) {
  IdentityError error;
  error.message = std::string(operation) + ": " + std::string(reason);
  error.kind = kind;
  return std::unexpected(std::move(error));
}

// What is kept of an HTTP exchange once the service has answered, whatever the status; a call
// without an answer is an IdentityError instead.
struct Answer {
  int status = 0;
  std::string body;
};

// application/x-www-form-urlencoded: unreserved bytes as they are, every
// other byte as %XX.
std::string formEncoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    // The byte is made unsigned before use: std::isalnum is undefined for a negative char, and a
    // negative value shifted would index outside kHex. The scopes "chat:read chat:edit" become
    // "chat%3Aread%20chat%3Aedit", so a space is %20 and not '+'; the byte 0xC3 becomes %C3.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

// One request to the service. The views are not copies: what they point at must live until call()
// returns, which holds for the parameters and literals passed below. The authorization value is an
// owned string because it is put together on the spot.
struct Request {
  std::string_view operation;  // "POST /oauth2/token"
  std::string_view path;
  std::vector<std::pair<std::string_view, std::string_view>> form;  // POST
  std::string authorization;  // the Authorization header's value, when set
};

// The identity service as the HTTP client names it.
HttpServer httpServer(const AuthServer& server) {
  // The cancel flag and the stop descriptor are passed on, not taken over: both still belong to
  // whoever filled in the AuthServer and must outlive the call.
  HttpServer http;
  http.base = server.base;
  http.tls = server.tls;
  http.connectTimeout = server.connectTimeout;
  http.totalTimeout = server.totalTimeout;
  http.cancel = server.cancel;
  http.stopFd = server.stopFd;
  http.stopGrace = server.stopGrace;
  return http;
}

// Makes the request; fails with the operation and the reason.
IdentityResult<Answer> call(const AuthServer& server, const Request& request) {
  HttpRequest http;
  http.operation = request.operation;
  // The form alone decides the method, so a POST has to carry at least one pair.
  http.method = request.form.empty() ? "GET" : "POST";
  http.path = std::string(request.path);
  if (!request.authorization.empty()) {
    http.headers.push_back("Authorization: " + request.authorization);
  }
  for (const auto& [name, value] : request.form) {
    // The body is empty only before the first pair, since each pair adds at least its "=". That
    // puts one '&' between pairs and none at either end.
    if (!http.body.empty()) http.body += '&';
    http.body += formEncoded(name) + "=" + formEncoded(value);
  }
  auto answer = CallHttp(httpServer(server), http);
  if (!answer) {
    IdentityError error;
    // The words are taken over without a prefix, because CallHttp was given the operation's name
    // and puts it in front itself.
    error.message = std::move(answer.error().message);
    if (answer.error().trustStore) error.kind = IdentityFailure::kTrustStore;
    // Tested last, so kNoAnswer wins should both flags be set.
    if (answer.error().noAnswer) error.kind = IdentityFailure::kNoAnswer;
    return std::unexpected(std::move(error));
  }
  return Answer{answer->status, std::move(answer->body)};
}

// A lifetime in seconds, clamped to [0, kMaxLifetime] before anything is
// computed with it; a fraction is cut off. None when the member is missing
// or not a number.
std::optional<std::chrono::seconds> lifetimeMember(const json& document,
                                                   const char* name) {
  const auto it = document.find(name);
  if (it == document.end() || !it->is_number()) return std::nullopt;
  const auto max = static_cast<long long>(kMaxLifetime.count());
  // The unsigned case has to come first, because the JSON library's is_number_integer() is true
  // for unsigned numbers too. Read as signed, 18446744073709551615 would turn into -1 and be
  // clamped to 0; here it gives the maximum, 31536000 seconds.
  if (it->is_number_unsigned()) {
    const auto value = it->get<unsigned long long>();
    return std::chrono::seconds(value > static_cast<unsigned long long>(max)
                                    ? max
                                    : static_cast<long long>(value));
  }
  if (it->is_number_integer()) {
    // Parsed numbers that reach this branch are negative, as the parser stores the others as
    // unsigned: -5 gives 0.
    return std::chrono::seconds(std::clamp(it->get<long long>(), 0LL, max));
  }
  const double value = it->get<double>();
  // The range is settled before the cast below, since converting a NaN or a double too large for
  // long long is undefined. 3600.9 gives 3600, -0.5 gives 0 and 1e300 gives the maximum.
  if (std::isnan(value) || value <= 0) return std::chrono::seconds(0);
  if (value >= static_cast<double>(max)) return kMaxLifetime;
  return std::chrono::seconds(static_cast<long long>(value));
}

// A token the service handed out: IsWellFormedToken, ASCII, and no longer
// than a chat line and a file can sensibly carry.
bool isServiceToken(std::string_view token) {
  // The length is tested first, so an oversized token is turned down without being scanned.
  return token.size() <= kMaxTokenBytes && IsWellFormedToken(token) &&
         std::ranges::all_of(token, [](char c) {
           return static_cast<unsigned char>(c) < 0x80;
         });
}

std::string statusText(const Answer& answer,
                       std::initializer_list<std::string_view> secrets) {
  return StatusText(answer.status, answer.body, secrets);
}

// A 400 "invalid client": the service knows no application of `clientId`.
bool unknownClient(const Answer& answer) {
  // The message is only compared here and never shown, so there are no secrets to withhold. The
  // match is exact, letter case included.
  return answer.status == 400 &&
         ServiceMessage(answer.body, {}) == "invalid client";
}

std::unexpected<IdentityError> unknownClientFailure(std::string_view operation,
                                                    std::string_view clientId) {
  return failed(operation,
                "the identity service does not know the client ID \"" +
                    std::string(clientId) +
                    "\" (HTTP 400, invalid client); client IDs are made at "
                    "https://dev.twitch.tv/console (Register Your Application: "
                    "category \"Chat Bot\", client type \"Public\")",
                IdentityFailure::kUnknownClient);
}

// Judges an answer of the token endpoint. `secrets` are the codes or tokens that were sent: the
// service may repeat them in its message, and they are withheld from the words handed on.
IdentityResult<TokenAnswer> tokenAnswer(
    std::string_view operation, std::string_view clientId,
    const IdentityResult<Answer>& answer,
    std::initializer_list<std::string_view> secrets) {
  if (!answer) return std::unexpected(answer.error());
  // Must precede the 400 branch below, which would otherwise report an unknown client ID as
  // kRefused, as if the code or token were at fault.
  if (unknownClient(*answer)) return unknownClientFailure(operation, clientId);
  TokenAnswer result;
  if (answer->status == 200) {
    const auto document = JsonObject(answer->body);
    if (!document) return failed(operation, "the answer is not a JSON object");
    result.tokens.accessToken = TextMember(*document, "access_token");
    result.tokens.refreshToken = TextMember(*document, "refresh_token");
    const auto expiresIn = lifetimeMember(*document, "expires_in");
    // An empty token counts as missing. The lifetime is tested for presence only: "expires_in": 0
    // passes, an absent or non-numeric one does not.
    if (result.tokens.accessToken.empty() ||
        result.tokens.refreshToken.empty() || !expiresIn) {
      return failed(
          operation,
          "the answer lacks access_token, refresh_token or expires_in");
    }
    // The access token goes into the chat's PASS line and a header: a line
    // break in it would smuggle a line of its own. Not a byte of it is told.
    if (!isServiceToken(result.tokens.accessToken)) {
      return failed(operation, "the answer's access_token is malformed");
    }
    if (!isServiceToken(result.tokens.refreshToken)) {
      return failed(operation, "the answer's refresh_token is malformed");
    }
    // Set only after both tokens passed; until then the kind is the default kRefused, and a
    // failure above drops the whole result, tokens included.
    result.kind = TokenAnswer::kGranted;
    result.tokens.expiresIn = *expiresIn;
    return result;
  }
  // With these two statuses the service has decided about the grant, so the outcome is a
  // TokenAnswer and not an error. The message picks the kind by exact match.
  if (answer->status == 400 || answer->status == 401) {
    result.message = ServiceMessage(answer->body, secrets);
    if (result.message == "authorization_pending") {
      result.kind = TokenAnswer::kPending;
    } else if (result.message == "slow_down") {
      result.kind = TokenAnswer::kSlowDown;
    } else if (result.message == "invalid device code") {
      result.kind = TokenAnswer::kExpired;
    } else {
      result.kind = TokenAnswer::kRefused;
      // Gives a refusal without words something to show, such as "HTTP 401".
      if (result.message.empty()) {
        result.message = "HTTP " + std::to_string(answer->status);
      }
    }
    return result;
  }
  // A status such as 503 says nothing about the token, so it is an error: the caller can keep its
  // tokens and try again, which a kRefused would not tell it.
  return failed(operation, statusText(*answer, secrets));
}

}  // namespace

// Only warns and stops nothing. The calls below do not print it themselves, so the caller decides
// when it appears.
void WarnIfPlainText(const AuthServer& server) {
  if (server.tls) return;
  printWarning(
      "[%s] Warning: plain-text connection to the identity service at %s; "
      "the tokens go out unencrypted.\n",
      timeStamp(), server.base);
}

IdentityResult<DeviceCode> RequestDeviceCode(const AuthServer& server,
                                             std::string_view clientId,
                                             std::string_view scopes) {
  constexpr std::string_view kOperation = "POST /oauth2/device";
  const auto answer =
      call(server, {kOperation,
                    "/oauth2/device",
                    {{"client_id", clientId}, {"scopes", scopes}},
                    {}});
  if (!answer) return std::unexpected(answer.error());
  if (unknownClient(*answer)) return unknownClientFailure(kOperation, clientId);
  // This request carries only the client ID and the scopes, so there is no secret to withhold from
  // the message.
  if (answer->status != 200) return failed(kOperation, statusText(*answer, {}));
  const auto document = JsonObject(answer->body);
  if (!document) return failed(kOperation, "the answer is not a JSON object");
  DeviceCode code;
  code.deviceCode = TextMember(*document, "device_code");
  code.userCode = TextMember(*document, "user_code");
  code.verificationUri = TextMember(*document, "verification_uri");
  const auto expiresIn = lifetimeMember(*document, "expires_in");
  const auto interval = lifetimeMember(*document, "interval");
  // All four are needed to go on: the user code and the address for the person logging in, the
  // device code for polling, and the lifetime to know when to give up.
  if (code.deviceCode.empty() || code.userCode.empty() ||
      code.verificationUri.empty() || !expiresIn) {
    return failed(
        kOperation,
        "the answer lacks device_code, user_code, verification_uri or "
        "expires_in");
  }
  code.expiresIn = *expiresIn;
  // The interval may be missing; DeviceCode's default of 5 seconds then stays.
  if (interval) code.interval = *interval;
  return code;
}

// Asks once and returns at once, without sleeping. Pacing the polls by DeviceCode's interval, and
// easing off on kSlowDown, is up to the caller.
IdentityResult<TokenAnswer> PollDeviceToken(const AuthServer& server,
                                            std::string_view clientId,
                                            std::string_view scopes,
                                            std::string_view deviceCode) {
  constexpr std::string_view kOperation = "POST /oauth2/token";
  return tokenAnswer(
      kOperation, clientId,
      call(server,
           {kOperation,
            "/oauth2/token",
            {{"client_id", clientId},
             {"scopes", scopes},
             {"device_code", deviceCode},
             {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}},
            {}}),
      {deviceCode});
}

// Shares tokenAnswer() with the device grant, so a granted answer must bring a new refresh token
// as well; the caller should store the pair together. Errors pass through unchanged, which keeps a
// failed connection apart from a refused token.
IdentityResult<TokenAnswer> RefreshToken(const AuthServer& server,
                                         std::string_view clientId,
                                         std::string_view refreshToken) {
  constexpr std::string_view kOperation = "POST /oauth2/token";
  auto answer = tokenAnswer(kOperation, clientId,
                            call(server, {kOperation,
                                          "/oauth2/token",
                                          {{"grant_type", "refresh_token"},
                                           {"refresh_token", refreshToken},
                                           {"client_id", clientId}},
                                          {}}),
                            {refreshToken});
  // Only the device grant knows waiting; here every refusal is final.
  if (answer && answer->kind != TokenAnswer::kGranted) {
    // The message is kept: a "slow_down" answer ends up as kRefused with "slow_down" as its words.
    answer->kind = TokenAnswer::kRefused;
    if (answer->message.empty()) answer->message = "refused";
  }
  return answer;
}

IdentityResult<Validation> ValidateToken(const AuthServer& server,
                                         std::string_view accessToken) {
  constexpr std::string_view kOperation = "GET /oauth2/validate";
  const auto answer = call(server, {kOperation,
                                    "/oauth2/validate",
                                    {},
                                    "OAuth " + std::string(accessToken)});
  if (!answer) return std::unexpected(answer.error());
  Validation validation;
  // Returns the untouched Validation, whose valid is false. A rejected token is thus a result,
  // while an IdentityError means that nothing was learned about the token.
  if (answer->status == 401) return validation;
  if (answer->status != 200) {
    return failed(kOperation, statusText(*answer, {accessToken}));
  }
  const auto document = JsonObject(answer->body);
  if (!document) return failed(kOperation, "the answer is not a JSON object");
  // A 200 with a JSON object is enough for valid. The members read below are optional: one that is
  // missing leaves its field empty, so callers that rely on the login, user id or client id must
  // check for that.
  validation.valid = true;
  validation.login = TextMember(*document, "login");
  validation.userId = TextMember(*document, "user_id");
  validation.clientId = TextMember(*document, "client_id");
  // A missing or non-array "scopes" leaves the list empty, and entries that are not text are
  // skipped rather than failing the call.
  if (const auto it = document->find("scopes");
      it != document->end() && it->is_array()) {
    for (const json& scope : *it) {
      if (scope.is_string())
        validation.scopes.push_back(scope.get<std::string>());
    }
  }
  // Without expires_in the lifetime stays 0, so 0 can mean "not told" as well as "used up".
  if (const auto expiresIn = lifetimeMember(*document, "expires_in")) {
    validation.expiresIn = *expiresIn;
  }
  return validation;
}

}  // namespace chorusdeck
