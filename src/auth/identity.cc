#include "auth/identity.h"

#include <httplib.h>

#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "console/console.h"
#include "credentials/credentials.h"
#include "os/net.h"

namespace chorusdeck {
namespace {

using nlohmann::json;

// The longest service message passed on: enough for any real one.
constexpr size_t kMaxServiceMessageBytes = 200;
// After the operation, in the failure of a call that got no answer.
constexpr std::string_view kNoAnswer = "no answer: ";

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

// Why a watched call was cut short, if it was.
enum class CutShort { kNo, kCancelled, kTimedOut };

// Ends `client`'s request when `server.cancel` turns true or the total
// deadline passes, until the destructor (which waits for it). The cancel
// flag may be set from a signal handler, so it is polled, not waited for;
// stop() is repeated, because one that comes before the connection is made
// ends nothing.
class Watch {
 public:
  Watch(httplib::Client& client, const AuthServer& server) {
    const auto deadline =
        std::chrono::steady_clock::now() + server.totalTimeout;
    thread_ = std::thread([this, &client, cancel = server.cancel, deadline] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        if (why_ == CutShort::kNo) {
          if (cancel && cancel->load()) {
            why_ = CutShort::kCancelled;
          } else if (std::chrono::steady_clock::now() >= deadline) {
            why_ = CutShort::kTimedOut;
          }
        }
        if (why_ != CutShort::kNo) client.stop();
        changed_.wait_for(lock, kPollInterval);
      }
    });
  }
  ~Watch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  CutShort why() {
    std::lock_guard lock(mutex_);
    return why_;
  }

 private:
  static constexpr auto kPollInterval = std::chrono::milliseconds(20);
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  CutShort why_ = CutShort::kNo;
  std::thread thread_;
};

// Makes the request; fails with the operation and the transport's reason.
// The reason is cpp-httplib's name for the failure, which names neither
// hosts nor the body.
IdentityResult<Answer> call(const AuthServer& server, const Request& request) {
  if (server.cancel && server.cancel->load()) {
    return failed(request.operation, "stopped");
  }
  // Any other scheme would make the client throw.
  if (!server.base.starts_with(server.tls ? "https://" : "http://")) {
    return failed(request.operation, "cannot start an HTTP request");
  }
  httplib::Client client(server.base);
  if (!client.is_valid()) {
    return failed(request.operation, "cannot start an HTTP request");
  }
  client.set_follow_location(false);
  client.set_connection_timeout(server.connectTimeout);
  // Each read and write is bounded by the whole call's time; the watch ends
  // the call at its deadline.
  client.set_read_timeout(server.totalTimeout);
  client.set_write_timeout(server.totalTimeout);
  client.enable_server_certificate_verification(true);
  // The same trust store as the chat connection's, and its words when
  // there is none. The client loads its default places again on top: on
  // Linux the same ones, on Windows the same root store.
  if (server.tls) {
    if (auto trusted = TrustSystemRoots(client.ssl_context()); !trusted) {
      return failed(request.operation, trusted.error().message,
                    IdentityFailure::kTrustStore);
    }
  }

  httplib::Request req;
  req.method = request.form.empty() ? "GET" : "POST";
  req.path = std::string(request.path);
  req.headers.emplace("User-Agent", "chorusdeck/" CHORUSDECK_VERSION);
  if (!request.authorization.empty()) {
    req.headers.emplace("Authorization", request.authorization);
  }
  for (const auto& [name, value] : request.form) {
    if (!req.body.empty()) req.body += '&';
    req.body += formEncoded(name) + "=" + formEncoded(value);
  }
  if (!request.form.empty()) {
    req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  }
  std::string body;
  bool overflow = false;
  // A declared length over the bound ends the call before the body.
  req.response_handler = [&](const httplib::Response& res) {
    const std::string length = res.get_header_value("Content-Length");
    size_t declared = 0;
    const auto [end, ec] =
        std::from_chars(length.data(), length.data() + length.size(), declared);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && declared > kMaxAnswerBytes)) {
      overflow = true;
    }
    return !overflow;
  };
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (body.size() + n > kMaxAnswerBytes) {
      overflow = true;
      return false;
    }
    body.append(data, n);
    return true;
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  CutShort why = CutShort::kNo;
  bool sent = false;
  {
    Watch watch(client, server);
    sent = client.send(req, res, error);
    why = watch.why();
  }
  if (overflow) {
    return failed(request.operation, "the answer is larger than 64 KiB");
  }
  if (!sent) {
    // A stopped call fails on its next read or write: the stop says why.
    if (why == CutShort::kCancelled) {
      return failed(request.operation, "stopped");
    }
    if (why == CutShort::kTimedOut) {
      return failed(request.operation,
                    std::string(kNoAnswer) + "none within " +
                        std::to_string(server.totalTimeout.count()) + " ms");
    }
    return failed(
        request.operation,
        std::string(kNoAnswer) + VisibleText(httplib::to_string(error)));
  }
  return Answer{res.status, std::move(body)};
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
  if (const auto expiresIn = numberMember(*document, "expires_in")) {
    validation.expiresIn = std::chrono::seconds(*expiresIn);
  }
  return validation;
}

}  // namespace chorusdeck
