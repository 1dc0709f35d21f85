/*
 * Turns a service's raw answer into short text to show. StatusText builds on ServiceMessage, which
 * reads the body through JsonObject and TextMember; a body that is no JSON object gives an empty
 * message, not a failure.
 */
#include "http/answer.h"

namespace chorusdeck {

using nlohmann::json;

std::optional<json> JsonObject(std::string_view body) {
  // The false turns parse exceptions off: malformed text comes back as a discarded value.
  json document = json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  return document;
}

std::string TextMember(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>()
                                               : std::string();
}

std::string ServiceMessage(std::string_view body,
                           std::initializer_list<std::string_view> secrets) {
  std::string message;
  if (const auto document = JsonObject(body)) {
    message = TextMember(*document, "message");
    if (message.empty()) message = TextMember(*document, "error");
  }
  for (const std::string_view secret : secrets) {
    // An empty secret would match at every position, and the loop below would insert without end.
    if (secret.empty()) continue;
    constexpr std::string_view kWithheld = "(withheld)";
    // On past the replacement, which may itself hold the secret's bytes.
    for (size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + kWithheld.size())) {
      message.replace(at, secret.size(), kWithheld);
    }
  }
  // Cut after the replacing: cutting first could leave the start of a secret at the end, which
  // find would miss.
  if (message.size() > kMaxServiceMessageBytes) {
    message.resize(kMaxServiceMessageBytes);
  }
  return message;
}

std::string StatusText(int status, std::string_view body,
                       std::initializer_list<std::string_view> secrets) {
  std::string text = "HTTP " + std::to_string(status);
  const std::string message = ServiceMessage(body, secrets);
  // Status 403 with {"error":"denied"} gives "HTTP 403 (denied)".
  if (!message.empty()) text += " (" + message + ")";
  return text;
}

}  // namespace chorusdeck
