// Fuzzes the credentials file's decoding: DecodeCredentials must never
// crash, must agree with a reading made straight from the parser's events
// (a password or refresh token with a control byte or space refused), and
// its error must never carry bytes of the file, which is a secret.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "credentials/credentials.h"
#include "json_members.h"

namespace chorusdeck {
namespace {

constexpr std::string_view kPrefix = "DecodeCredentials: ";
constexpr std::string_view kAtByte = "DecodeCredentials: invalid JSON at byte ";
constexpr std::string_view kFixedErrors[] = {
    "DecodeCredentials: the JSON text ends in the middle of a value",
    "DecodeCredentials: the JSON value is not an object",
    "DecodeCredentials: member \"password\" is not a text",
    "DecodeCredentials: member \"client_id\" is not a text",
    "DecodeCredentials: member \"password\" holds a control byte or space",
    "DecodeCredentials: member \"refresh_token\" holds a control byte or "
    "space",
};

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A token may hold no C0 control, no space and no DEL.
bool badForAToken(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x21 || c == '\x7f') return true;
  }
  return false;
}

// What the decoder must give: the record, or the error's text.
Result<OAuthCred> expectedRecord(std::string_view content,
                                 const fuzzing::Reading& r) {
  OAuthCred cred;
  if (content.find_first_not_of(" \t\n\r") == std::string_view::npos) {
    return cred;
  }
  if (r.errorByte) {
    if (*r.errorByte > content.size()) {
      return Fail(std::string(kFixedErrors[0]));
    }
    return Fail(std::string(kAtByte) + std::to_string(*r.errorByte));
  }
  if (r.root == fuzzing::Kind::kNull) return cred;
  if (!r.rootIsObject) return Fail(std::string(kFixedErrors[1]));
  // The first two must be texts; the later five are skipped otherwise.
  const std::pair<std::string_view, std::string*> fields[] = {
      {"password", &cred.Password},          {"client_id", &cred.ClientID},
      {"refresh_token", &cred.RefreshToken}, {"login", &cred.Login},
      {"expires_at", &cred.ExpiresAt},       {"channel", &cred.Channel},
      {"reward_id", &cred.RewardId}};
  for (size_t f = 0; f < std::size(fields); ++f) {
    for (const fuzzing::Member& m : r.members) {
      if (!fuzzing::EqualsIgnoringAsciiCase(m.name, fields[f].first)) continue;
      if (m.kind == fuzzing::Kind::kNull) continue;
      if (m.kind != fuzzing::Kind::kText) {
        if (f >= 2) continue;
        return Fail(std::string(kFixedErrors[2 + f]));
      }
      *fields[f].second = m.text;
    }
  }
  // The password and the refresh token, as the last members gave them, once
  // every member is read.
  if (badForAToken(cred.Password)) return Fail(std::string(kFixedErrors[4]));
  if (badForAToken(cred.RefreshToken)) {
    return Fail(std::string(kFixedErrors[5]));
  }
  return cred;
}

// The error is one of the fixed texts, the byte position aside.
void checkFixedWording(std::string_view message) {
  for (const std::string_view fixed : kFixedErrors) {
    if (message == fixed) return;
  }
  check(message.starts_with(kAtByte) && message.size() > kAtByte.size(),
        "an error outside the fixed wording");
  for (const char c : message.substr(kAtByte.size())) {
    check(isDigit(c), "an error outside the fixed wording");
  }
}

// No 4-byte window of the error that is also in the content, and not part
// of the fixed wording (or of the position's digits).
void checkNoQuote(std::string_view content, std::string_view message) {
  std::string wording(kAtByte);
  wording += '\n';
  for (const std::string_view fixed : kFixedErrors) {
    wording += fixed;
    wording += '\n';
  }
  size_t digitsFrom = message.size();
  if (message.starts_with(kAtByte)) digitsFrom = kAtByte.size();
  for (size_t i = 0; i + 4 <= message.size(); ++i) {
    if (i + 4 > digitsFrom) break;  // holds a digit of the position
    const std::string_view window = message.substr(i, 4);
    if (content.find(window) == std::string_view::npos) continue;
    check(wording.find(window) != std::string::npos,
          "the error quotes the content");
  }
}

// A run of 8 or more lowercase hex digits with a letter among them, as in
// a token, never shows in the error, not even in part.
void checkNoTokenRun(std::string_view content, std::string_view message) {
  auto isHex = [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
  for (size_t i = 0; i < content.size();) {
    if (!isHex(content[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    bool letter = false;
    while (end < content.size() && isHex(content[end])) {
      letter = letter || !isDigit(content[end]);
      ++end;
    }
    if (end - i >= 8 && letter) {
      for (size_t w = i; w + 8 <= end; ++w) {
        check(message.find(content.substr(w, 8)) == std::string_view::npos,
              "the error holds part of a token");
      }
    }
    i = end;
  }
}

}  // namespace
}  // namespace chorusdeck

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chorusdeck;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto decoded = DecodeCredentials(content);
  const auto want =
      expectedRecord(content, fuzzing::ReadMembers(content, false));
  check(decoded.has_value() == want.has_value(),
        "DecodeCredentials succeeds or fails against the reading");
  if (decoded) {
    check(*decoded == *want, "DecodeCredentials gives another record");
    return 0;
  }
  const std::string& message = decoded.error().message;
  check(message == want.error().message,
        "DecodeCredentials gives another error");
  check(message.starts_with(kPrefix), "an error without the decoder's name");
  checkFixedWording(message);
  checkNoQuote(content, message);
  checkNoTokenRun(content, message);
  return 0;
}
