#include "ascii/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace chorusdeck {
namespace {

using namespace std::string_view_literals;

TEST(AsciiLower, FoldsOnlyTheAsciiCapitals) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const char c = static_cast<char>(byte);
    const char want =
        byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c;
    EXPECT_EQ(AsciiLower(c), want);
  }
}

TEST(AsciiLowered, LowersTheCapitalsAndKeepsEveryOtherByte) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"Card", "card"},
      {"ALICE_99", "alice_99"},
      {"@[`{", "@[`{"},  // the bytes beside 'A'..'Z' and 'a'..'z'
      {"\xc3\x84rger", "\xc3\x84rger"},  // UTF-8 "Ä": not ASCII, kept
      {"A\0B"sv, "a\0b"sv},              // a NUL does not end the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AsciiLowered(c.text), c.want);
  }
  static_assert(AsciiLowered("TbDown") == "tbdown");
}

TEST(EqualsIgnoringAsciiCase, ComparesTheBytesButForAsciiCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"card", "CARD", true},
      {"Content-Length", "content-length", true},
      {"card", "cards", false},  // another length
      {"card", "", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by 0x20 too
      {"[", "{", false},
      {"\xc3\x84", "\xc3\xa4", false},  // "Ä" and "ä": not ASCII
      {"a\0b"sv, "A\0B"sv, true},
      {"a\0b"sv, "a\0c"sv, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal);
  }
  static_assert(EqualsIgnoringAsciiCase("PRIVMSG", "privmsg"));
}

}  // namespace
}  // namespace chorusdeck
