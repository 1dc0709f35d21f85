#include "api/api.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "http/answer.h"
#include "settings/settings.h"

namespace chorusdeck {
namespace {

using nlohmann::json;

// The longest id taken from an answer; a longer one is malformed.
constexpr size_t kMaxIdBytes = 128;

HttpRequest request(const ApiClient& api, std::string_view operation,
                    std::string_view method, std::string path,
                    std::string body = {}) {
  HttpRequest out;
  out.operation = operation;
  out.method = method;
  out.path = std::move(path);
  out.headers = {"Authorization: Bearer " + api.token,
                 "Client-Id: " + api.clientId};
  if (method == "POST") out.headers.push_back("Content-Type: application/json");
  out.body = std::move(body);
  return out;
}

std::expected<HttpAnswer, HttpError> call(const ApiClient& api,
                                          const HttpRequest& request) {
  auto answer = CallHttp(api.server, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(*answer);
}

// data[0] of an answer, when it is an object.
std::optional<json> firstData(std::string_view body) {
  const auto document = JsonObject(body);
  if (!document) return std::nullopt;
  const auto data = document->find("data");
  if (data == document->end() || !data->is_array() || data->empty() ||
      !data->front().is_object()) {
    return std::nullopt;
  }
  return data->front();
}

std::string statusText(const ApiClient& api, const HttpAnswer& answer) {
  return StatusText(answer.status, answer.body, {api.token});
}

std::unexpected<HttpError> failed(std::string_view operation,
                                  std::string_view reason) {
  HttpError error;
  error.message = std::string(operation) + ": " + std::string(reason);
  return std::unexpected(std::move(error));
}

bool isId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIdBytes &&
         std::ranges::all_of(id, [](char c) { return c > 0x20 && c < 0x7f; });
}

// Ratelimit-Reset, a Unix time in seconds; at once when it is missing or
// malformed, and no later than kMaxRateLimitWait from now.
std::chrono::system_clock::time_point resetOf(const HttpAnswer& answer) {
  const auto now = std::chrono::system_clock::now();
  const std::string_view text = HeaderOf(answer, "ratelimit-reset");
  long long seconds = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() ||
      end != text.data() + text.size()) {
    return now;
  }
  // Compared in seconds before any conversion: a time far ahead would
  // overflow the clock's nanoseconds.
  const long long nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
          .count();
  const long long latest =
      nowSeconds +
      std::chrono::duration_cast<std::chrono::seconds>(kMaxRateLimitWait)
          .count();
  if (seconds >= latest) return now + kMaxRateLimitWait;
  if (seconds <= nowSeconds) return now;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

size_t CountCharacters(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    unsigned cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xc2 && b <= 0xdf) {
      n = 1, cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2, cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3, cp = b & 0x07;
    }
    bool valid = n > 0 && i + n < text.size();
    for (size_t k = 1; valid && k <= n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (valid && ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
                  (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)) {
      valid = false;
    }
    i += valid ? n + 1 : 1;
  }
  return count;
}

ApiResult<std::string> GetUserId(const ApiClient& api, std::string_view login) {
  constexpr std::string_view kOperation = "GET /helix/users";
  // A login's bytes need no escaping in the query.
  if (login.empty() || login.size() > kMaxLoginBytes ||
      !std::ranges::all_of(login, [](char c) { return IsLoginByte(c); })) {
    return failed(kOperation, "the login is malformed");
  }
  const auto answer =
      call(api, request(api, kOperation, "GET",
                        "/helix/users?login=" + std::string(login)));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return failed(kOperation, statusText(api, *answer));
  }
  const auto document = JsonObject(answer->body);
  if (!document) return failed(kOperation, "the answer is not a JSON object");
  const auto first = firstData(answer->body);
  if (!first) {
    return failed(kOperation, "no account is named " + std::string(login));
  }
  std::string id = TextMember(*first, "id");
  if (!isId(id)) return failed(kOperation, "the answer's id is malformed");
  return id;
}

ApiResult<SubscribeOutcome> CreateChatSubscription(
    const ApiClient& api, std::string_view sessionId,
    std::string_view broadcasterId, std::string_view userId) {
  constexpr std::string_view kOperation = "POST /helix/eventsub/subscriptions";
  const json body = {
      {"type", "channel.chat.message"},
      {"version", "1"},
      {"condition",
       {{"broadcaster_user_id", broadcasterId}, {"user_id", userId}}},
      {"transport", {{"method", "websocket"}, {"session_id", sessionId}}}};
  const auto answer = call(
      api, request(api, kOperation, "POST", "/helix/eventsub/subscriptions",
                   body.dump(-1, ' ', false, json::error_handler_t::replace)));
  if (!answer) return std::unexpected(answer.error());
  switch (answer->status) {
    case 202:
      return SubscribeOutcome::kCreated;
    case 409:
      return SubscribeOutcome::kExists;
    case 401:
      return SubscribeOutcome::kUnauthorized;
    case 403:
      return SubscribeOutcome::kForbidden;
    default:
      return failed(kOperation, statusText(api, *answer));
  }
}

ApiResult<SendOutcome> SendChatMessage(const ApiClient& api,
                                       std::string_view broadcasterId,
                                       std::string_view senderId,
                                       std::string_view text,
                                       std::string_view parentId) {
  constexpr std::string_view kOperation = "POST /helix/chat/messages";
  if (CountCharacters(text) > kMaxChatCharacters) {
    return failed(kOperation, "the message is longer than 500 characters");
  }
  json body = {{"broadcaster_id", broadcasterId},
               {"sender_id", senderId},
               {"message", text}};
  if (!parentId.empty()) body["reply_parent_message_id"] = parentId;
  const auto answer = call(
      api, request(api, kOperation, "POST", "/helix/chat/messages",
                   body.dump(-1, ' ', false, json::error_handler_t::replace)));
  if (!answer) return std::unexpected(answer.error());
  SendOutcome outcome;
  switch (answer->status) {
    case 200:
      break;
    case 429:
      outcome.kind = SendOutcome::kRateLimited;
      outcome.reset = resetOf(*answer);
      return outcome;
    case 401:
      outcome.kind = SendOutcome::kUnauthorized;
      return outcome;
    case 403:
      outcome.kind = SendOutcome::kForbidden;
      return outcome;
    case 400:
      if (!parentId.empty()) {
        const auto document = JsonObject(answer->body);
        if (document && TextMember(*document, "message") ==
                            "Message cannot be replied to") {
          outcome.kind = SendOutcome::kParentRefused;
          return outcome;
        }
      }
      [[fallthrough]];
    default:
      return failed(kOperation, statusText(api, *answer));
  }
  const auto first = firstData(answer->body);
  if (!first) return failed(kOperation, "the answer lacks data[0]");
  const auto sent = first->find("is_sent");
  if (sent == first->end() || !sent->is_boolean()) {
    return failed(kOperation, "the answer lacks data[0].is_sent");
  }
  outcome.messageId = TextMember(*first, "message_id");
  if (!outcome.messageId.empty() && !isId(outcome.messageId)) {
    return failed(kOperation, "the answer's message_id is malformed");
  }
  if (sent->get<bool>()) return outcome;
  outcome.kind = SendOutcome::kDropped;
  if (const auto reason = first->find("drop_reason");
      reason != first->end() && reason->is_object()) {
    outcome.dropCode = TextMember(*reason, "code");
    outcome.dropMessage = TextMember(*reason, "message");
    if (outcome.dropCode.size() > kMaxServiceMessageBytes) {
      outcome.dropCode.resize(kMaxServiceMessageBytes);
    }
    if (outcome.dropMessage.size() > kMaxServiceMessageBytes) {
      outcome.dropMessage.resize(kMaxServiceMessageBytes);
    }
  }
  return outcome;
}

}  // namespace chorusdeck
