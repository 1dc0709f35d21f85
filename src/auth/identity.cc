#include "auth/identity.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "console/console.h"
#include "credentials/credentials.h"
#include "os/net.h"

namespace chorusdeck {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The longest service message passed on: enough for any real one.
constexpr size_t kMaxServiceMessageBytes = 200;
// After the operation, in the failure of a call that got no answer.
constexpr std::string_view kNoAnswer = "no answer: ";
// How often a call looks at the cancel flag, which a signal handler may
// set and so cannot wake a wait.
constexpr std::chrono::milliseconds kCancelPoll{20};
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

struct Request {
  std::string_view operation;  // "POST /oauth2/token"
  std::string_view path;
  std::vector<std::pair<std::string_view, std::string_view>> form;  // POST
  std::string authorization;  // the Authorization header's value, when set
};

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// The easy handle is taken off the multi handle before either goes.
class Transfer {
 public:
  Transfer(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    added_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
  }
  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  bool added() const { return added_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool added_ = false;
};

// What the callbacks gathered, and why they ended the transfer, if they did.
struct Received {
  size_t headBytes = 0;
  int headerLines = 0;  // after the status line, without the blank end
  bool headTooLarge = false;
  bool tooManyLines = false;
  bool bodyTooLarge = false;
  std::string body;
  std::optional<Error> untrusted;  // the trust store could not be set up
};

// Each line of the head, the status line included, whole: libcurl holds a
// line until it ends (at most 100 KiB, its own bound) and hands it here,
// where the head's bounds end the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& received = *static_cast<Received*>(user);
  const size_t bytes = size * n;
  const std::string_view line(data, bytes);
  // An interim answer's (100 Continue) lines count too.
  if (!line.starts_with("HTTP/") && line != "\r\n" && line != "\n") {
    ++received.headerLines;
  }
  received.headBytes += bytes;
  if (received.headBytes > kMaxHeadBytes) {
    received.headTooLarge = true;
    return 0;
  }
  if (received.headerLines > kMaxHeaderLines) {
    received.tooManyLines = true;
    return 0;
  }
  return bytes;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& received = *static_cast<Received*>(user);
  const size_t bytes = size * n;
  if (received.body.size() + bytes > kMaxAnswerBytes) {
    received.bodyTooLarge = true;
    return 0;
  }
  received.body.append(data, bytes);
  return bytes;
}

// The same trust store as the chat connection's: the system's roots (on
// Windows its ROOT store), or SSL_CERT_FILE's in place of the default file.
CURLcode onTlsContext(CURL*, void* ctx, void* user) {
  auto& received = *static_cast<Received*>(user);
  if (auto trusted = TrustSystemRoots(static_cast<ssl_ctx_st*>(ctx));
      !trusted) {
    received.untrusted = trusted.error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// The reason a transfer that ended with `code` failed, in the words the
// callers know; "no answer: " first where nothing usable came.
std::string reasonFor(CURLcode code, const Received& received,
                      const AuthServer& server, Clock::duration took) {
  if (received.headTooLarge || code == CURLE_OUT_OF_MEMORY) {
    // libcurl's own bound on one line of the head ends an endless one.
    return "the answer's head is larger than " +
           std::to_string(kMaxHeadBytes / 1024) + " KiB";
  }
  if (received.tooManyLines) {
    return "the answer has more than " + std::to_string(kMaxHeaderLines) +
           " header lines";
  }
  if (received.bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return "the answer is larger than 64 KiB";
  }
  // UNSUPPORTED_PROTOCOL: an answer without a status line (HTTP/0.9),
  // as the scheme was checked before.
  if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL) {
    return "the answer is not HTTP";
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (took < server.totalTimeout) {
      return std::string(kNoAnswer) + "no connection within " +
             std::to_string(server.connectTimeout.count()) + " ms";
    }
    return std::string(kNoAnswer) + "none within " +
           std::to_string(server.totalTimeout.count()) + " ms";
  }
  return std::string(kNoAnswer) + curl_easy_strerror(code);
}

// Sets the options of one call on `easy`: one request, no redirect, no
// proxy, HTTP/1.1, the scheme of `server` only, its deadlines, the
// answer's bounds, and the TLS checks.
bool configure(CURL* easy, const AuthServer& server, const std::string& url,
               curl_slist* headers, const std::string& body,
               Received& received) {
  const auto timeout = [](std::chrono::milliseconds limit) {
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(
        1, std::min<std::chrono::milliseconds::rep>(limit.count(), 1 << 30)));
  };
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, server.tls ? "https" : "http");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy from the environment: the call goes where the settings say.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // No signal of libcurl's own: the program has threads, and its stops.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, timeout(server.connectTimeout));
  set(CURLOPT_TIMEOUT_MS, timeout(server.totalTimeout));
  set(CURLOPT_USERAGENT, "chorusdeck/" CHORUSDECK_VERSION);
  set(CURLOPT_HTTPHEADER, headers);
  if (!body.empty()) set(CURLOPT_COPYPOSTFIELDS, body.c_str());
  // A declared length over the bound ends the call before the body.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &received);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &received);
  if (server.tls) {
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // None of libcurl's built-in places: the trust store is set below.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
    set(CURLOPT_SSL_CTX_DATA, &received);
  }
  return ok;
}

// Why a call ended before its answer, when a stop ended it.
enum class Ended { kDone, kStopped };

// Runs the transfer until it ends, the cancel flag turns true, or a stop
// request on server.stopFd has waited server.stopGrace.
Ended drive(CURLM* multi, const AuthServer& server) {
  std::optional<Clock::time_point> stoppedAt;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) {
      return Ended::kDone;
    }
    if (server.cancel && server.cancel->load()) return Ended::kStopped;
    if (!stoppedAt && StopRequested(server.stopFd)) stoppedAt = Clock::now();
    if (stoppedAt && Clock::now() - *stoppedAt >= server.stopGrace) {
      return Ended::kStopped;
    }
    // The stop descriptor wakes the wait until it has been seen; then it
    // would stay readable, and the grace is counted in slices.
    curl_waitfd stop{};
    unsigned watched = 0;
    if (server.stopFd >= 0 && !stoppedAt) {
      stop.fd = static_cast<curl_socket_t>(server.stopFd);
      stop.events = CURL_WAIT_POLLIN;
      watched = 1;
    }
    const int waitMs = server.cancel || stoppedAt ? kCancelPoll.count() : 1000;
    if (curl_multi_wait(multi, watched ? &stop : nullptr, watched, waitMs,
                        nullptr) != CURLM_OK) {
      return Ended::kDone;
    }
  }
}

// Makes the request; fails with the operation and the reason.
IdentityResult<Answer> call(const AuthServer& server, const Request& request) {
  if ((server.cancel && server.cancel->load()) ||
      (server.stopGrace == std::chrono::milliseconds(0) &&
       StopRequested(server.stopFd))) {
    return failed(request.operation, "stopped");
  }
  if (!server.base.starts_with(server.tls ? "https://" : "http://")) {
    return failed(request.operation, "cannot start an HTTP request");
  }
  static std::once_flag initialized;
  static bool initializedOk = false;
  std::call_once(initialized, [] {
    initializedOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  const Easy easy(initializedOk ? curl_easy_init() : nullptr);
  const Multi multi(initializedOk ? curl_multi_init() : nullptr);
  if (!easy || !multi) {
    return failed(request.operation, "cannot start an HTTP request");
  }
  HeaderList headers;
  if (!request.authorization.empty()) {
    const std::string line = "Authorization: " + request.authorization;
    headers.reset(curl_slist_append(nullptr, line.c_str()));
    if (!headers) {
      return failed(request.operation, "cannot start an HTTP request");
    }
  }
  std::string body;
  for (const auto& [name, value] : request.form) {
    if (!body.empty()) body += '&';
    body += formEncoded(name) + "=" + formEncoded(value);
  }
  Received received;
  if (!configure(easy.get(), server, server.base + std::string(request.path),
                 headers.get(), body, received)) {
    return failed(request.operation, "cannot start an HTTP request");
  }
  const Transfer transfer(multi.get(), easy.get());
  if (!transfer.added()) {
    return failed(request.operation, "cannot start an HTTP request");
  }
  const auto started = Clock::now();
  if (drive(multi.get(), server) == Ended::kStopped) {
    return failed(request.operation, "stopped");
  }
  CURLcode code = CURLE_GOT_NOTHING;
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  if (code != CURLE_OK && received.untrusted) {
    return failed(request.operation, received.untrusted->message,
                  IdentityFailure::kTrustStore);
  }
  if (code != CURLE_OK) {
    return failed(request.operation,
                  reasonFor(code, received, server, Clock::now() - started));
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return Answer{static_cast<int>(status), std::move(received.body)};
}

std::optional<json> parsed(std::string_view body) {
  json document = json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  return document;
}

std::string textMember(const json& document, const char* name) {
  const auto it = document.find(name);
  return it != document.end() && it->is_string() ? it->get<std::string>()
                                                 : std::string();
}

// A lifetime in seconds, clamped to [0, kMaxLifetime] before anything is
// computed with it; a fraction is cut off. None when the member is missing
// or not a number.
std::optional<std::chrono::seconds> lifetimeMember(const json& document,
                                                   const char* name) {
  const auto it = document.find(name);
  if (it == document.end() || !it->is_number()) return std::nullopt;
  const auto max = static_cast<long long>(kMaxLifetime.count());
  if (it->is_number_unsigned()) {
    const auto value = it->get<unsigned long long>();
    return std::chrono::seconds(value > static_cast<unsigned long long>(max)
                                    ? max
                                    : static_cast<long long>(value));
  }
  if (it->is_number_integer()) {
    return std::chrono::seconds(std::clamp(it->get<long long>(), 0LL, max));
  }
  const double value = it->get<double>();
  if (std::isnan(value) || value <= 0) return std::chrono::seconds(0);
  if (value >= static_cast<double>(max)) return kMaxLifetime;
  return std::chrono::seconds(static_cast<long long>(value));
}

// A token the service handed out: IsWellFormedToken, ASCII, and no longer
// than a chat line and a file can sensibly carry.
bool isServiceToken(std::string_view token) {
  return token.size() <= kMaxTokenBytes && IsWellFormedToken(token) &&
         std::ranges::all_of(token, [](char c) {
           return static_cast<unsigned char>(c) < 0x80;
         });
}

// The service's own words for a refusal, shortened, without the secrets
// the request carried: they are shown to the streamer.
std::string serviceMessage(const std::string& body,
                           std::initializer_list<std::string_view> secrets) {
  std::string message;
  if (const auto document = parsed(body)) {
    message = textMember(*document, "message");
    if (message.empty()) message = textMember(*document, "error");
  }
  for (const std::string_view secret : secrets) {
    if (secret.empty()) continue;
    constexpr std::string_view kWithheld = "(withheld)";
    // On past the replacement, which may itself hold the secret's bytes.
    for (size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + kWithheld.size())) {
      message.replace(at, secret.size(), kWithheld);
    }
  }
  if (message.size() > kMaxServiceMessageBytes) {
    message.resize(kMaxServiceMessageBytes);
  }
  return message;
}

std::string statusText(const Answer& answer,
                       std::initializer_list<std::string_view> secrets) {
  std::string text = "HTTP " + std::to_string(answer.status);
  const std::string message = serviceMessage(answer.body, secrets);
  if (!message.empty()) text += " (" + message + ")";
  return text;
}

// A 400 "invalid client": the service knows no application of `clientId`.
bool unknownClient(const Answer& answer) {
  return answer.status == 400 &&
         serviceMessage(answer.body, {}) == "invalid client";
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

IdentityResult<TokenAnswer> tokenAnswer(
    std::string_view operation, std::string_view clientId,
    const IdentityResult<Answer>& answer,
    std::initializer_list<std::string_view> secrets) {
  if (!answer) return std::unexpected(answer.error());
  if (unknownClient(*answer)) return unknownClientFailure(operation, clientId);
  TokenAnswer result;
  if (answer->status == 200) {
    const auto document = parsed(answer->body);
    if (!document) return failed(operation, "the answer is not a JSON object");
    result.tokens.accessToken = textMember(*document, "access_token");
    result.tokens.refreshToken = textMember(*document, "refresh_token");
    const auto expiresIn = lifetimeMember(*document, "expires_in");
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
    result.kind = TokenAnswer::kGranted;
    result.tokens.expiresIn = *expiresIn;
    return result;
  }
  if (answer->status == 400 || answer->status == 401) {
    result.message = serviceMessage(answer->body, secrets);
    if (result.message == "authorization_pending") {
      result.kind = TokenAnswer::kPending;
    } else if (result.message == "slow_down") {
      result.kind = TokenAnswer::kSlowDown;
    } else if (result.message == "invalid device code") {
      result.kind = TokenAnswer::kExpired;
    } else {
      result.kind = TokenAnswer::kRefused;
      if (result.message.empty()) {
        result.message = "HTTP " + std::to_string(answer->status);
      }
    }
    return result;
  }
  return failed(operation, statusText(*answer, secrets));
}

}  // namespace

bool NoAnswer(const Error& error) {
  // The operation, which holds no ": ", comes first in every failure.
  const std::string_view message = error.message;
  const size_t colon = message.find(": ");
  return colon != std::string_view::npos &&
         message.substr(colon + 2).starts_with(kNoAnswer);
}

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
  if (answer->status != 200) return failed(kOperation, statusText(*answer, {}));
  const auto document = parsed(answer->body);
  if (!document) return failed(kOperation, "the answer is not a JSON object");
  DeviceCode code;
  code.deviceCode = textMember(*document, "device_code");
  code.userCode = textMember(*document, "user_code");
  code.verificationUri = textMember(*document, "verification_uri");
  const auto expiresIn = lifetimeMember(*document, "expires_in");
  const auto interval = lifetimeMember(*document, "interval");
  if (code.deviceCode.empty() || code.userCode.empty() ||
      code.verificationUri.empty() || !expiresIn) {
    return failed(
        kOperation,
        "the answer lacks device_code, user_code, verification_uri or "
        "expires_in");
  }
  code.expiresIn = *expiresIn;
  if (interval) code.interval = *interval;
  return code;
}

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
  if (answer->status == 401) return validation;
  if (answer->status != 200) {
    return failed(kOperation, statusText(*answer, {accessToken}));
  }
  const auto document = parsed(answer->body);
  if (!document) return failed(kOperation, "the answer is not a JSON object");
  validation.valid = true;
  validation.login = textMember(*document, "login");
  if (const auto it = document->find("scopes");
      it != document->end() && it->is_array()) {
    for (const json& scope : *it) {
      if (scope.is_string())
        validation.scopes.push_back(scope.get<std::string>());
    }
  }
  if (const auto expiresIn = lifetimeMember(*document, "expires_in")) {
    validation.expiresIn = *expiresIn;
  }
  return validation;
}

}  // namespace chorusdeck
