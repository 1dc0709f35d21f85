#include "credentials/credentials.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "jsonfile/jsonfile.h"

namespace chorusdeck {
namespace {

using nlohmann::ordered_json;

// Decodes like DecodeCredentials; the error says only what is wrong, for
// the callers to prefix. The library's messages quote the bytes read last,
// which may be the secret, so none of them is passed on: only positions and
// member names are.
Result<OAuthCred> decodeRecord(std::string_view content) {
  OAuthCred cred;
  // Nothing before the end: there is no value to read, which is no error.
  if (content.find_first_not_of(" \t\n\r") == std::string_view::npos) {
    return cred;
  }
  auto document = ParseJson(content, JsonExtent::kFirstValue);
  if (!document) {
    if (document.error().byte > content.size()) {
      return Fail("the JSON text ends in the middle of a value");
    }
    return Fail("invalid JSON at byte " +
                std::to_string(document.error().byte));
  }
  if (document->is_null()) return cred;
  if (!document->is_object()) return Fail("the JSON value is not an object");

  const auto& members = document->get_ref<const ordered_json::object_t&>();
  for (const CredentialsMember& member : kCredentialsMembers) {
    // Matching members apply in order, so the last one wins; a null one
    // leaves the text as it was.
    for (const ordered_json* value : MembersNamed(members, member.name)) {
      if (value->is_null()) continue;
      if (!value->is_string()) {
        if (!member.strict) continue;
        return Fail("member \"" + std::string(member.name) +
                    "\" is not a text");
      }
      cred.*member.text = value->get_ref<const std::string&>();
    }
  }
  // A line break in a token would end the line it goes in early and send
  // the rest to the service as a line of its own.
  if (!IsWellFormedToken(cred.Password)) {
    return Fail("member \"password\" holds a control byte or space");
  }
  if (!IsWellFormedToken(cred.RefreshToken)) {
    return Fail("member \"refresh_token\" holds a control byte or space");
  }
  return cred;
}

}  // namespace

bool IsWellFormedToken(std::string_view token) {
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

Result<OAuthCred> DecodeCredentials(std::string_view content) {
  auto cred = decodeRecord(content);
  if (!cred) return Fail("DecodeCredentials: " + cred.error().message);
  return cred;
}

Result<OAuthCred> LoadCredentials(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) return std::unexpected(std::move(content.error()));
  auto cred = decodeRecord(*content);
  if (!cred) {
    return Fail("ReadCredentials: " + path + ": " + cred.error().message);
  }
  return cred;
}

Status ReadCredentials(const std::string& path,
                       std::optional<OAuthCred>& credentials) {
  auto cred = LoadCredentials(path);
  if (!cred) return std::unexpected(std::move(cred.error()));
  credentials = std::move(*cred);
  return {};
}

}  // namespace chorusdeck
