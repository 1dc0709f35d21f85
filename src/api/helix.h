// What the API's calls share: the request with the token and client id,
// the call, the answer's data, a refusal's words with the token withheld,
// a failure named by its operation, the id checks and a rate limit's
// reset. Only the API client's own files include it.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"

namespace chorusdeck {

// The longest id taken from an answer; a longer one is malformed.
inline constexpr size_t kMaxIdBytes = 128;

// `method` of `path` (with its query) as `operation`, with the token as
// Bearer and the client id; a body (POST, PATCH) goes as JSON.
HttpRequest HelixRequest(const ApiClient& api, std::string_view operation,
                         std::string_view method, std::string path,
                         std::string body = {});

// Makes `request` of the API's server.
ApiResult<HttpAnswer> CallHelix(const ApiClient& api,
                                const HttpRequest& request);

// `body` as JSON text: bytes that are not UTF-8 replaced, never thrown at.
std::string JsonText(const nlohmann::json& body);

// data[0] of an answer, when it is an object.
std::optional<nlohmann::json> FirstData(std::string_view body);

// "HTTP 403 (the service's message)", the token withheld.
std::string HelixStatusText(const ApiClient& api, const HttpAnswer& answer);

// The service's message of a refusal, the token withheld and bounded.
std::string HelixMessage(const ApiClient& api, const HttpAnswer& answer);

// "OPERATION: REASON".
std::unexpected<HttpError> HelixFailure(std::string_view operation,
                                        std::string_view reason);

// An id from an answer: 1 to kMaxIdBytes printable ASCII bytes, no space.
bool IsAnswerId(std::string_view id);

// An id that goes into a query as it is: 1 to kMaxIdBytes ASCII letters,
// digits, '-' and '_' (Twitch's user ids and UUIDs), nothing to escape.
bool IsQueryId(std::string_view id);

// Ratelimit-Reset, a Unix time in seconds; at once when it is missing or
// malformed, and no later than kMaxRateLimitWait from now.
std::chrono::system_clock::time_point RateLimitReset(const HttpAnswer& answer);

}  // namespace chorusdeck
