/*
 * Builds, sends and reads back the parts that the API calls have in common. A caller passes
 * HelixRequest's result to CallHelix, which hands back CallHttp's result without judging the
 * status, so the caller must look at the status itself before it takes data with FirstData or
 * words with HelixStatusText. HelixFailure gives a value that converts to an ApiResult of
 * whichever type the caller returns.
 */
#include "api/helix.h"

#include <algorithm>
#include <charconv>

#include "http/answer.h"

namespace chorusdeck {

using nlohmann::json;

HttpRequest HelixRequest(const ApiClient& api, std::string_view operation,
                         std::string_view method, std::string path,
                         std::string body) {
  HttpRequest out;
  out.operation = operation;
  out.method = method;
  out.path = std::move(path);
  out.headers = {"Authorization: Bearer " + api.token,
                 "Client-Id: " + api.clientId};
  if (method == "POST" || method == "PATCH") {
    out.headers.push_back("Content-Type: application/json");
  }
  out.body = std::move(body);
  return out;
}

ApiResult<HttpAnswer> CallHelix(const ApiClient& api,
                                const HttpRequest& request) {
  auto answer = CallHttp(api.server, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(*answer);
}

// Strict handling, the library's default, would throw on a byte that is not UTF-8, and a chat
// message passed in may hold one.
std::string JsonText(const json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> FirstData(std::string_view body) {
  const auto document = JsonObject(body);
  if (!document) return std::nullopt;
  const auto data = document->find("data");
  // The emptiness test must come before front(), which is undefined on an empty array.
  if (data == document->end() || !data->is_array() || data->empty() ||
      !data->front().is_object()) {
    return std::nullopt;
  }
  return data->front();
}

std::string HelixStatusText(const ApiClient& api, const HttpAnswer& answer) {
  return StatusText(answer.status, answer.body, {api.token});
}

std::string HelixMessage(const ApiClient& api, const HttpAnswer& answer) {
  return ServiceMessage(answer.body, {api.token});
}

std::unexpected<HttpError> HelixFailure(std::string_view operation,
                                        std::string_view reason) {
  HttpError error;
  error.message = std::string(operation) + ": " + std::string(reason);
  return std::unexpected(std::move(error));
}

// Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where it is
// unsigned they fail the second.
bool IsAnswerId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIdBytes &&
         std::ranges::all_of(id, [](char c) { return c > 0x20 && c < 0x7f; });
}

bool IsQueryId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIdBytes &&
         std::ranges::all_of(id, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::chrono::system_clock::time_point RateLimitReset(const HttpAnswer& answer) {
  const auto now = std::chrono::system_clock::now();
  const std::string_view text = HeaderOf(answer, "ratelimit-reset");
  long long seconds = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end test refuses a number with anything after it, such as 12x.
  if (text.empty() || error != std::errc() ||
      end != text.data() + text.size()) {
    return now;
  }
  // Compared in seconds before any conversion: a time far ahead would
  // overflow the clock's nanoseconds.
  const long long nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
          .count();
  // With now at 1000 and a wait of 60 seconds, latest is 1060: a reset of 5000 gives now plus 60,
  // one of 990 gives now, and one of 1030 is used as it is.
  const long long latest =
      nowSeconds +
      std::chrono::duration_cast<std::chrono::seconds>(kMaxRateLimitWait)
          .count();
  if (seconds >= latest) return now + kMaxRateLimitWait;
  if (seconds <= nowSeconds) return now;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace chorusdeck
