// Fuzzes the card's JSON for the overlay: a nick and a prompt of any bytes
// (the input split at its first NUL) must give one line of JSON that parses
// to the object the page reads, with text that is valid UTF-8 and the same
// as given when it was valid already.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "chat_checks.h"
#include "overlay/card_feed.h"

namespace {

using chorusdeck::fuzzing::check;

// The plain check: every sequence well formed, shortest form, no
// surrogate, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      n = 1, cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2, cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n + 1 > s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  chorusdeck::Card card;
  card.n = size;
  card.nick = std::string(input.substr(0, cut));
  card.prompt =
      cut == std::string_view::npos ? "" : std::string(input.substr(cut + 1));
  const std::string json = chorusdeck::CardJson(card);
  check(json.find('\n') == std::string::npos &&
            json.find('\r') == std::string::npos,
        "the card's JSON is not one line");
  check(validUtf8(json), "the card's JSON is not UTF-8");
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  check(!parsed.is_discarded() && parsed.is_object(),
        "the card's JSON does not parse to an object");
  check(parsed.size() == 4 && parsed.value("n", 0u) == size &&
            parsed["nick"].is_string() && parsed["prompt"].is_string() &&
            parsed["at"].is_string(),
        "the card's object lacks a member the page reads");
  for (const auto& [given, member] :
       {std::pair{card.nick, "nick"}, std::pair{card.prompt, "prompt"}}) {
    if (validUtf8(given)) {
      check(parsed[member].get<std::string>() == given,
            "valid text came out changed");
    }
  }
  return 0;
}
