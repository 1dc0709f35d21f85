/*
 * Checks how the bot's credentials are read, both from a JSON text by DecodeCredentials and from a
 * file by ReadCredentials, which puts the path into the decoder's errors. The tests share two
 * tables, one of bytes a token must not hold and one of faulty files built around a secret. Beyond
 * the exact messages, they search the errors for pieces of the token or secret with sharedRun,
 * since an error may end up where others can read it. A read that fails must also leave the
 * caller's record unset.
 */
#include "credentials/credentials.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "os/files.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::string_literals;
using testing::ScratchDir;

// The first run of four or more bytes of `content` found in `message`.
std::optional<std::string> sharedRun(std::string_view content,
                                     std::string_view message) {
  // Looking at four bytes at a time is enough, as a longer shared run holds one of four. The sum
  // on the left keeps the bound right for content shorter than four bytes, where a subtraction
  // from size() would wrap around; such content gives nullopt.
  for (size_t i = 0; i + 4 <= content.size(); ++i) {
    if (message.find(content.substr(i, 4)) != std::string_view::npos) {
      return std::string(content.substr(i, 4));
    }
  }
  return std::nullopt;
}

TEST(CredentialsDecode, ReadsTheFirstJsonValue) {
  struct Case {
    std::string_view json;
    std::optional<OAuthCred> cred;  // nullopt: fails with `error`
    std::string_view error = "";
  };
  // Positions in the syntax errors count bytes from 1 and point at the end of the piece that did
  // not fit. In {"password" "x"} the name fills bytes 2 to 11, a space is byte 12, and the
  // unexpected "x" with its quotes ends at byte 15. Text that merely stops too early has a message
  // of its own, without a position.
  const Case cases[] = {
      {"", OAuthCred{}},  // nothing to read is an empty record
      {" \n\t\r\n", OAuthCred{}},
      {"null", OAuthCred{}},
      {"null junk", OAuthCred{}},
      {"{}", OAuthCred{}},
      {R"({"password": "x"})", OAuthCred{"x", ""}},
      {R"({"Password": "x"})", OAuthCred{"x", ""}},  // names in any case
      {R"({"PASSWORD": "x", "Client_ID": "c"})", OAuthCred{"x", "c"}},
      {R"({"password": "x", "scope": ["chat", {"n": 1}]})", OAuthCred{"x", ""}},
      {R"({"password": "x", "Refresh_Token": "r", "LOGIN": "l",
           "expires_at": "2026-12-20T12:00:00Z", "client_id": "c"})",
       OAuthCred{"x", "c", "r", "l", "2026-12-20T12:00:00Z"}},
      {R"({"password": "x", "Channel": "MyChannel"})",
       OAuthCred{"x", "", "", "", "", "MyChannel"}},  // as written
      {R"({"password": "x", "Reward_ID": "92af127c-7326"})",
       OAuthCred{"x", "", "", "", "", "", "92af127c-7326"}},
      // The later members of a wrong type are skipped, as unknown ones were.
      {R"({"password": "x", "refresh_token": 5, "login": [1],
           "expires_at": {}, "channel": false, "reward_id": 7})",
       OAuthCred{"x", ""}},
      {R"({"password": "a\"b\\c\u00e9"})", OAuthCred{"a\"b\\c\xc3\xa9", ""}},
      // Whatever follows the first value is not read.
      {R"({"password": "x"} junk)", OAuthCred{"x", ""}},
      {"{\"password\": \"x\"}\n{\"password\": \"y\"}", OAuthCred{"x", ""}},
      {R"({"password": "x"}}}]")", OAuthCred{"x", ""}},
      // Of several matches the last wins; a null one changes nothing.
      {R"({"password": "a", "Password": "b", "password": "c"})",
       OAuthCred{"c", ""}},
      {R"({"password": "x", "PASSWORD": null})", OAuthCred{"x", ""}},
      {R"({"password": null})", OAuthCred{}},
      // Wrong types.
      {R"({"password": 5})", std::nullopt,
       R"(DecodeCredentials: member "password" is not a text)"},
      {R"({"PassWord": {"a": "b"}})", std::nullopt,
       R"(DecodeCredentials: member "password" is not a text)"},
      {R"({"client_id": true})", std::nullopt,
       R"(DecodeCredentials: member "client_id" is not a text)"},
      {R"({"password": 5, "password": "x"})", std::nullopt,
       R"(DecodeCredentials: member "password" is not a text)"},
      {"[1]", std::nullopt,
       "DecodeCredentials: the JSON value is not an object"},
      {R"("str")", std::nullopt,
       "DecodeCredentials: the JSON value is not an object"},
      {"3", std::nullopt, "DecodeCredentials: the JSON value is not an object"},
      {"true", std::nullopt,
       "DecodeCredentials: the JSON value is not an object"},
      // Cut short: not the same as an empty file.
      {R"({"password": "x")", std::nullopt,
       "DecodeCredentials: the JSON text ends in the middle of a value"},
      {R"({"password":)", std::nullopt,
       "DecodeCredentials: the JSON text ends in the middle of a value"},
      {"  {", std::nullopt,
       "DecodeCredentials: the JSON text ends in the middle of a value"},
      {"nul", std::nullopt,
       "DecodeCredentials: the JSON text ends in the middle of a value"},
      // Bad syntax.
      {R"({"password" "x"})", std::nullopt,
       "DecodeCredentials: invalid JSON at byte 15"},
      {R"({password: "x"})", std::nullopt,
       "DecodeCredentials: invalid JSON at byte 2"},
      {R"({"password": "x",})", std::nullopt,
       "DecodeCredentials: invalid JSON at byte 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto decoded = DecodeCredentials(c.json);
    if (c.cred) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      // The whole record is compared, so a member the case does not name must have stayed empty.
      EXPECT_EQ(*decoded, *c.cred);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message, c.error);
    }
  }
}

// Each kind of byte a token must not hold, with distinctive text on both
// sides of it: the parts that must never show.
struct BadByte {
  const char* name;
  // A string and not a char, because CR LF is two bytes.
  std::string byte;
};
// NUL needs the s suffix: as a plain literal it would end at once and give an empty string, and
// the token would hold no bad byte.
const BadByte kBadBytes[] = {
    {"CR", "\r"},    {"LF", "\n"},     {"CR LF", "\r\n"},
    {"NUL", "\0"s},  {"space", " "},   {"tab", "\t"},
    {"DEL", "\x7f"}, {"0x01", "\x01"}, {"0x1f", "\x1f"},
};
// Both halves are longer than the four bytes sharedRun looks for, so a message that quotes either
// side of the bad byte is caught.
constexpr std::string_view kBefore = "Tk8before";
constexpr std::string_view kAfter = "Tk8after";

std::string badToken(const BadByte& bad) {
  return std::string(kBefore) + bad.byte + std::string(kAfter);
}

// The one member list names each text of the record once, under the name
// the file gives it, so a text read is a text written.
TEST(CredentialsMembers, NameEachTextOfTheRecordOnce) {
  OAuthCred cred;
  for (const CredentialsMember& member : kCredentialsMembers) {
    SCOPED_TRACE(member.name);
    // A text listed twice would already hold the name written on its first turn, so this check
    // fails at the second entry.
    EXPECT_EQ(cred.*member.text, "") << "named twice";
    cred.*member.text = std::string(member.name);
  }
  // Each text now holds its own name in the file, so an entry that points at the wrong text shows
  // up here as a swapped value.
  EXPECT_TRUE(cred == (OAuthCred{.Password = "password",
                                 .ClientID = "client_id",
                                 .RefreshToken = "refresh_token",
                                 .Login = "login",
                                 .ExpiresAt = "expires_at",
                                 .Channel = "channel",
                                 .RewardId = "reward_id"}));
  // Only the channel and the reward are left out of a file when empty.
  for (const CredentialsMember& member : kCredentialsMembers) {
    SCOPED_TRACE(member.name);
    EXPECT_EQ(member.writtenIfSet,
              member.name == "channel" || member.name == "reward_id");
  }
}

TEST(CredentialsDecode, RefusesATokenHoldingAControlByteOrSpace) {
  for (const BadByte& bad : kBadBytes) {
    SCOPED_TRACE(bad.name);
    const std::string token = badToken(bad);
    struct Case {
      nlohmann::json document;
      std::string_view error;
    };
    // The library keeps an object's members sorted by name, capitals first, so "Password" is
    // written before "password" and the bad token is the one that wins. The error gives the
    // member's usual name even where the file spells it REFRESH_TOKEN.
    const Case cases[] = {
        {{{"password", "oauth:" + token}},
         R"(DecodeCredentials: member "password" holds a control byte or space)"},
        {{{"Password", "oauth:x"}, {"password", token}},
         R"(DecodeCredentials: member "password" holds a control byte or space)"},
        {{{"password", "oauth:x"}, {"refresh_token", token}},
         R"(DecodeCredentials: member "refresh_token" holds a control byte or space)"},
        {{{"password", "oauth:x"},
          {"REFRESH_TOKEN", token},
          {"client_id", "c"}},
         R"(DecodeCredentials: member "refresh_token" holds a control byte or space)"},
    };
    for (const Case& c : cases) {
      // dump() writes bytes below 0x20 as escapes, which makes the text valid JSON. The bad byte
      // appears only once the string is decoded, so the check has to look at the decoded token and
      // not at the file's bytes.
      const std::string json = c.document.dump();
      SCOPED_TRACE(json);
      const auto decoded = DecodeCredentials(json);
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message, c.error);
      // The message may name the member and the kind of fault, but no four bytes in a row of the
      // token.
      EXPECT_EQ(sharedRun(token, decoded.error().message), std::nullopt);
    }
  }
  // The token the file gives is checked: one overridden by a later member,
  // and the other members, may hold anything.
  const auto later = DecodeCredentials(
      R"({"password": "a\r\nb", "password": "oauth:ok", "login": "a b",
          "client_id": "x\ty", "expires_at": "\n"})");
  // The first password holds a CR LF but is replaced by the second, and the login, client id and
  // expiry hold a space, a tab and a newline; none of these makes the decoding fail.
  ASSERT_TRUE(later.has_value()) << later.error().message;
  EXPECT_EQ(later->Password, "oauth:ok");
  EXPECT_EQ(later->ClientID, "x\ty");
  // Every byte from 0x21 on but DEL is taken, UTF-8 too.
  std::string every;
  // The counter is an int because an eight-bit one could never exceed 0xff and the loop would not
  // end.
  for (int byte = 0x21; byte <= 0xff; ++byte) {
    if (byte != 0x7f && byte != '"' && byte != '\\') every += char(byte);
  }
  EXPECT_TRUE(IsWellFormedToken(every));
  // An empty token is well formed, in keeping with an empty file or "{}" giving an empty record
  // and no error.
  EXPECT_TRUE(IsWellFormedToken(""));
}

TEST(ReadCredentials, ATokenHoldingAControlByteOrSpaceIsNotLoaded) {
  const ScratchDir dir;
  for (const BadByte& bad : kBadBytes) {
    SCOPED_TRACE(bad.name);
    std::string path;
    std::optional<OAuthCred> loaded;
    path = dir.Write(
        "oauth.json",
        nlohmann::json{{"password", "oauth:" + badToken(bad)}}.dump());
    const Status status = ReadCredentials(path, loaded);
    ASSERT_FALSE(status.has_value());
    // The file's path takes the place of the decoder's own prefix: "DecodeCredentials: member ..."
    // becomes "ReadCredentials: <path>: member ...".
    EXPECT_EQ(status.error().message,
              "ReadCredentials: " + path +
                  R"(: member "password" holds a control byte or space)");
    EXPECT_FALSE(loaded.has_value());
  }
}

// Faulty files around a secret, each a way the JSON library would quote it.
struct Leak {
  std::string_view json;
  std::string_view secret;
  bool syntax;  // a syntax error, whose message names no member either
};
// The faults cover a text cut short, a raw control byte, a byte that is no UTF-8, an unknown
// escape, a value without quotes, a stray word and a number too large for a double. The last two
// are valid JSON of the wrong type; they are not marked as syntax errors because such a message
// may name the member, and "password" is itself part of the JSON.
const Leak kLeaks[] = {
    {R"({"password": "oauth:s3cr3tT0k3n)", "oauth:s3cr3tT0k3n", true},
    {"{\"password\": \"oauth:s3cr3tT0k3n\x01\"}", "oauth:s3cr3tT0k3n", true},
    {"{\"password\": \"oauth:s3cr3tT0k3n\xff\"}", "oauth:s3cr3tT0k3n", true},
    {R"({"password": "oauth:s3cr3tT0k3n\q"})", "oauth:s3cr3tT0k3n", true},
    {R"({"password": oauth:s3cr3tT0k3n})", "oauth:s3cr3tT0k3n", true},
    {R"({"password": "oauth:s3cr3tT0k3n" x})", "oauth:s3cr3tT0k3n", true},
    {R"({"password": 31415926e99999})", "31415926e99999", true},
    {R"({"password": ["oauth:s3cr3tT0k3n"]})", "oauth:s3cr3tT0k3n", false},
    {R"(["oauth:s3cr3tT0k3n"])", "oauth:s3cr3tT0k3n", false},
};

void expectNoLeak(const Leak& leak, std::string_view message) {
  EXPECT_EQ(sharedRun(leak.secret, message), std::nullopt) << message;
  // For a syntax error the rule is stricter: no four bytes in a row of the whole text may show,
  // not even from a member's name.
  if (leak.syntax) {
    EXPECT_EQ(sharedRun(leak.json, message), std::nullopt) << message;
  }
}

TEST(CredentialsDecode, ErrorsHoldNoByteOfTheSecret) {
  for (const Leak& leak : kLeaks) {
    SCOPED_TRACE(leak.json);
    const auto decoded = DecodeCredentials(leak.json);
    ASSERT_FALSE(decoded.has_value());
    expectNoLeak(leak, decoded.error().message);
  }
}

TEST(ReadCredentials, ErrorsHoldNoByteOfTheSecret) {
  const ScratchDir dir;
  for (const Leak& leak : kLeaks) {
    SCOPED_TRACE(leak.json);
    std::string path;
    std::optional<OAuthCred> loaded;
    path = dir.Write("c.json", leak.json);
    const Status status = ReadCredentials(path, loaded);
    ASSERT_FALSE(status.has_value());
    EXPECT_FALSE(loaded.has_value());
    // The path is the operator's, not the file's; only what follows it counts.
    const std::string prefix = "ReadCredentials: " + path + ": ";
    const std::string& message = status.error().message;
    // The prefix has to be there before it is cut off: on a shorter message substr would throw,
    // and on a different one the check would look at the wrong part.
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    expectNoLeak(leak, std::string_view(message).substr(prefix.size()));
  }
}

TEST(ReadCredentials, LoadsTheFileIntoTheRecord) {
  const ScratchDir dir;
  struct Case {
    std::string_view json;
    OAuthCred cred;
  };
  // An empty file counts as loaded: the record is set, with empty texts, which is not the same as
  // the unset record a failure leaves. Notes after the JSON value do no harm, since reading stops
  // at its end.
  const Case cases[] = {
      {R"({"password": "oauth:abc", "client_id": "id"})",
       OAuthCred{"oauth:abc", "id"}},
      {"", OAuthCred{}},
      {"{\"Password\": \"oauth:abc\"}\nnotes: rotate monthly\n",
       OAuthCred{"oauth:abc", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string path;
    std::optional<OAuthCred> loaded;
    path = dir.Write("oauth.json", c.json);
    const Status status = ReadCredentials(path, loaded);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, c.cred);
  }
}

// An error from the file system already names the operation and the path, so it comes through
// without the "ReadCredentials: " that goes in front of a decoding error.
TEST(ReadCredentials, FailsWithTheFileSystemsErrorUnchanged) {
  const ScratchDir dir;
  const std::string missing = dir.path() + "/missing.json";
  const std::string bad = dir.Write("bad.json", R"({"password": 5})");
  struct Case {
    std::string path;
    std::string message;
  };
  // On POSIX systems a directory can be opened for reading and only the read fails, so the message
  // there starts with "read" and not with "open".
  const Case cases[] = {
      {missing, "open " + missing + ": No such file or directory"},
      // Windows refuses to open a directory as a file.
      {dir.path(), (kPosixFileSystem ? "read " : "open ") + dir.path() +
                       ": Is a directory"},
      {bad, "ReadCredentials: " + bad + R"(: member "password" is not a text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string path;
    std::optional<OAuthCred> loaded;
    path = c.path;
    const Status status = ReadCredentials(path, loaded);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, c.message);
    // Whichever step failed, opening, reading or decoding, the caller's record must still be
    // unset.
    EXPECT_FALSE(loaded.has_value());
  }
}

}  // namespace
}  // namespace chorusdeck
