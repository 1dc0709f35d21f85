// Reading a service's JSON answer: the object, its text members, and the
// service's own words for a refusal with the request's secrets withheld.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace chorusdeck {

// The longest service message passed on: enough for any real one.
inline constexpr size_t kMaxServiceMessageBytes = 200;

// `body` parsed, when it is a JSON object; none otherwise.
std::optional<nlohmann::json> JsonObject(std::string_view body);

// The text member `name` of `object`; empty when it is missing or not text.
std::string TextMember(const nlohmann::json& object, const char* name);

// The service's words for a refusal (the answer's "message", else its
// "error"), each of `secrets` replaced by "(withheld)", cut to
// kMaxServiceMessageBytes: they are shown to the streamer.
std::string ServiceMessage(std::string_view body,
                           std::initializer_list<std::string_view> secrets);

// "HTTP 403", with the ServiceMessage in parentheses when there is one.
std::string StatusText(int status, std::string_view body,
                       std::initializer_list<std::string_view> secrets);

}  // namespace chorusdeck
