#include "auth/identity.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "console/console.h"
#include "credentials/credentials.h"

namespace chorusdeck {
namespace {

using nlohmann::json;

// The longest service message passed on: enough for any real one.
constexpr size_t kMaxServiceMessageBytes = 200;
// After the operation, in the failure of a call that got no answer.
constexpr std::string_view kNoAnswer = "no answer: ";

// The failure of `operation`: "<operation>: <reason>".
std::unexpected<Error> failed(std::string_view operation,
                              std::string_view reason) {
  return Fail(std::string(operation) + ": " + std::string(reason));
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Answer {
  long status = 0;
  std::string body;
};

// The answer's body as it arrives, cut off at kMaxAnswerBytes.
struct ReceivedBody {
  std::string body;
  bool overflow = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* received = static_cast<ReceivedBody*>(user);
  const size_t n = size * count;
  if (received->body.size() + n > kMaxAnswerBytes) {
    received->overflow = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  received->body.append(data, n);
  return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel && cancel->load() ? 1 : 0;
}

// One form field, percent-encoded.
std::string formField(CURL* curl, std::string_view name,
                      std::string_view value) {
  std::unique_ptr<char, CurlTextFree> escaped(
      curl_easy_escape(curl, value.data(), static_cast<int>(value.size())));
  return std::string(name) + "=" + (escaped ? escaped.get() : "");
}

struct Request {
  std::string_view operation;  // "POST /oauth2/token"
  std::string_view path;
  std::vector<std::pair<std::string_view, std::string_view>> form;  // POST
  std::string authorization;  // a header line, when set
};

// Makes the request; fails with the operation and the transport's reason.
// The reason is libcurl's own text, which names hosts, never the body.
Result<Answer> call(const AuthServer& server, const Request& request) {
  initOnce();
  CurlPtr curl(curl_easy_init());
  if (!curl) return failed(request.operation, "cannot start an HTTP request");
  CURL* c = curl.get();
  const std::string url = server.base + std::string(request.path);
  char errors[CURL_ERROR_SIZE] = {};
  ReceivedBody received;
  std::string form;
  for (const auto& [name, value] : request.form) {
    if (!form.empty()) form += '&';
    form += formField(c, name, value);
  }
  SlistPtr headers;
  if (!request.authorization.empty()) {
    headers.reset(curl_slist_append(nullptr, request.authorization.c_str()));
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, server.tls ? "https" : "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl does not read SSL_CERT_FILE itself; the chat connection does,
  // so the same trust store serves both.
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile) {
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(server.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(server.totalTimeout.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(kMaxAnswerBytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA,
                   const_cast<std::atomic<bool>*>(server.cancel));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "chorusdeck/" CHORUSDECK_VERSION);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!request.form.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  if (received.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    return failed(request.operation, "the answer is larger than 64 KiB");
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return failed(request.operation, "stopped");
  }
  if (rc != CURLE_OK) {
    return failed(request.operation,
                  std::string(kNoAnswer) +
                      VisibleText(errors[0] ? errors : curl_easy_strerror(rc)));
  }
  Answer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(received.body);
  return answer;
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

std::optional<long long> numberMember(const json& document, const char* name) {
  const auto it = document.find(name);
  if (it == document.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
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

Result<TokenAnswer> tokenAnswer(
    std::string_view operation, const Result<Answer>& answer,
    std::initializer_list<std::string_view> secrets) {
  if (!answer) return std::unexpected(answer.error());
  TokenAnswer result;
  if (answer->status == 200) {
    const auto document = parsed(answer->body);
    if (!document) return failed(operation, "the answer is not a JSON object");
    result.tokens.accessToken = textMember(*document, "access_token");
    result.tokens.refreshToken = textMember(*document, "refresh_token");
    const auto expiresIn = numberMember(*document, "expires_in");
    if (result.tokens.accessToken.empty() ||
        result.tokens.refreshToken.empty() || !expiresIn) {
      return failed(
          operation,
          "the answer lacks access_token, refresh_token or expires_in");
    }
    // The access token goes into the chat's PASS line and a header: a line
    // break in it would smuggle a line of its own. Not a byte of it is told.
    if (!IsWellFormedToken(result.tokens.accessToken)) {
      return failed(operation, "the answer's access_token is malformed");
    }
    if (!IsWellFormedToken(result.tokens.refreshToken)) {
      return failed(operation, "the answer's refresh_token is malformed");
    }
    result.kind = TokenAnswer::kGranted;
    result.tokens.expiresIn = std::chrono::seconds(*expiresIn);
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
  printYellow(
      "[%s] Warning: plain-text connection to the identity service at %s; "
      "the tokens go out unencrypted.\n",
      timeStamp(), server.base);
}

Result<DeviceCode> RequestDeviceCode(const AuthServer& server,
                                     std::string_view clientId,
                                     std::string_view scopes) {
  constexpr std::string_view kOperation = "POST /oauth2/device";
  const auto answer =
      call(server, {kOperation,
                    "/oauth2/device",
                    {{"client_id", clientId}, {"scopes", scopes}},
                    {}});
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return failed(kOperation, statusText(*answer, {}));
  const auto document = parsed(answer->body);
  if (!document) return failed(kOperation, "the answer is not a JSON object");
  DeviceCode code;
  code.deviceCode = textMember(*document, "device_code");
  code.userCode = textMember(*document, "user_code");
  code.verificationUri = textMember(*document, "verification_uri");
  const auto expiresIn = numberMember(*document, "expires_in");
  const auto interval = numberMember(*document, "interval");
  if (code.deviceCode.empty() || code.userCode.empty() ||
      code.verificationUri.empty() || !expiresIn) {
    return failed(
        kOperation,
        "the answer lacks device_code, user_code, verification_uri or "
        "expires_in");
  }
  code.expiresIn = std::chrono::seconds(*expiresIn);
  if (interval && *interval >= 0)
    code.interval = std::chrono::seconds(*interval);
  return code;
}

Result<TokenAnswer> PollDeviceToken(const AuthServer& server,
                                    std::string_view clientId,
                                    std::string_view scopes,
                                    std::string_view deviceCode) {
  constexpr std::string_view kOperation = "POST /oauth2/token";
  return tokenAnswer(
      kOperation,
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

Result<TokenAnswer> RefreshToken(const AuthServer& server,
                                 std::string_view clientId,
                                 std::string_view refreshToken) {
  constexpr std::string_view kOperation = "POST /oauth2/token";
  auto answer = tokenAnswer(kOperation,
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

Result<Validation> ValidateToken(const AuthServer& server,
                                 std::string_view accessToken) {
  constexpr std::string_view kOperation = "GET /oauth2/validate";
  const auto answer =
      call(server, {kOperation,
                    "/oauth2/validate",
                    {},
                    "Authorization: OAuth " + std::string(accessToken)});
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
  if (const auto expiresIn = numberMember(*document, "expires_in")) {
    validation.expiresIn = std::chrono::seconds(*expiresIn);
  }
  return validation;
}

}  // namespace chorusdeck
