// Credentials: the record holding the chat login secret, and its loading
// from the JSON credentials file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace chorusdeck {

// The credentials record. Password is sent verbatim as the login's argument.
// With both RefreshToken and ClientID the bot keeps the login alive itself
// (auth/upkeep.h); Login is the account's name and ExpiresAt the access
// token's end (UTC, RFC 3339), as the login program wrote them; Channel is
// the channel to join, when chosen at login; RewardId is the channel-point
// reward the bot made with this login (a broadcaster's), once it has. Login,
// Channel and RewardId are outside text: they are checked before use
// (chat/bot_settings.h; api/rewards.h takes only ids it can put in a query). No
// secret (Password, RefreshToken) is ever printed.
struct OAuthCred {
  std::string Password;
  std::string ClientID;
  std::string RefreshToken{};
  std::string Login{};
  std::string ExpiresAt{};
  std::string Channel{};
  std::string RewardId{};
  friend bool operator==(const OAuthCred&, const OAuthCred&) = default;
};

// A member of the credentials file and the text of the record it holds.
struct CredentialsMember {
  std::string_view name;
  std::string OAuthCred::*text;
  bool strict;        // read: a value that is not a text is an error, else
                      // skipped (files made before it may hold anything)
  bool writtenIfSet;  // written only when not empty: a file without it keeps
                      // what it had, if anything, and never gains an empty one
};

// The file's members, in the order they are written; how DecodeCredentials
// reads them and WriteCredentialsFile (auth/store.h) writes them.
inline constexpr CredentialsMember kCredentialsMembers[] = {
    {"password", &OAuthCred::Password, true, false},
    {"client_id", &OAuthCred::ClientID, true, false},
    {"refresh_token", &OAuthCred::RefreshToken, false, false},
    {"login", &OAuthCred::Login, false, false},
    {"expires_at", &OAuthCred::ExpiresAt, false, false},
    {"channel", &OAuthCred::Channel, false, true},
    {"reward_id", &OAuthCred::RewardId, false, true},
};

// True when `token` holds no byte 0x00 to 0x20 (controls, space) and no DEL:
// nothing that could end or split the line or header it is sent in. The
// empty token is well-formed.
bool IsWellFormedToken(std::string_view token);

// Decodes the first JSON value of `content` into a record. Empty or
// white-space-only content, null and {} give an empty record; member names
// match in any case, other members are ignored, whatever follows the first
// value is not read; of several matching members the last wins and a null
// one is skipped. Fails with "DecodeCredentials: " and the reason: "invalid
// JSON at byte N", "the JSON text ends in the middle of a value", "the JSON
// value is not an object" or "member \"password\" is not a text" (likewise
// "client_id"), or "member \"password\" holds a control byte or space"
// (likewise "refresh_token") when the token that member gives is not
// IsWellFormedToken. Of the members refresh_token, login, expires_at,
// channel and reward_id, one that is not a text is skipped like a null one,
// as files made before them may hold anything under those names. The error
// never quotes `content`, the file being a secret: it names only positions and
// members.
[[nodiscard]] Result<OAuthCred> DecodeCredentials(std::string_view content);

// The access token the password carries: the password without its
// "oauth:", as the API and the identity service take it.
inline std::string_view AccessTokenOf(const OAuthCred& cred) {
  std::string_view password = cred.Password;
  if (password.starts_with("oauth:")) password.remove_prefix(6);
  return password;
}

// Reads and decodes the credentials file at `path`. Fails with the file
// system's error unchanged, or with "ReadCredentials: PATH: " and the reason
// DecodeCredentials gives.
[[nodiscard]] Result<OAuthCred> LoadCredentials(const std::string& path);

// Reads the file at `path` into `credentials`. Fails with the file
// system's error unchanged, or with "ReadCredentials: PATH: " and the
// reason DecodeCredentials gives; either way `credentials` is left as it
// was.
[[nodiscard]] Status ReadCredentials(const std::string& path,
                                     std::optional<OAuthCred>& credentials);

}  // namespace chorusdeck
