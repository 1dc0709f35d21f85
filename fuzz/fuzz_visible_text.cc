// Fuzzes VisibleText: its output must be exactly the input read left to
// right as UTF-8 where it is UTF-8, with each C0 control and DEL as \xHH,
// each C1 control encoded in UTF-8 as \u00HH, each character that
// disguises a line (a bidirectional control, a zero-width character, a line
// or paragraph separator) as \uHHHH and each byte 0x80 to 0x9f outside a
// character as \xHH, and so hold nothing that could drive a terminal or
// turn its line around.
#include <cstdint>
#include <string>
#include <string_view>

#include "chat_checks.h"
#include "console/console.h"

namespace chorusdeck::fuzzing {
namespace {

void checkVisible(std::string_view text, std::string_view shown) {
  checkTerminalSafe(shown, false);
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t at = 0;
  auto expect = [&](char c) {
    check(at < shown.size() && shown[at] == c,
          "VisibleText differs from the escaped text");
    ++at;
  };
  auto expectEscape = [&](std::string_view prefix, std::uint32_t value) {
    for (const char c : prefix) expect(c);
    expect(kDigits[value >> 4]);
    expect(kDigits[value & 0xf]);
  };
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const Decoded c = decodeUtf8(text, i);
    if (c.length == 0) {  // a byte of no character
      if (isC1Code(byte)) {
        expectEscape("\\x", byte);
      } else {
        expect(text[i]);
      }
      ++i;
    } else if (c.length == 1 && escaped(byte)) {
      expectEscape("\\x", byte);
      ++i;
    } else if (isC1Code(c.value)) {
      expectEscape("\\u00", c.value);
      i += c.length;
    } else if (isDisguising(c.value)) {
      expectEscape("\\u", c.value >> 8);
      expectEscape("", c.value & 0xff);
      i += c.length;
    } else {
      for (size_t k = 0; k < c.length; ++k) expect(text[i + k]);
      i += c.length;
    }
  }
  check(at == shown.size(), "VisibleText adds bytes");
}

}  // namespace
}  // namespace chorusdeck::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chorusdeck;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string shown = VisibleText(text);
  fuzzing::checkVisible(text, shown);
  // Plain: no byte that is escaped or kept only inside a character.
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    plain = plain && !fuzzing::escaped(byte) && !fuzzing::isC1Code(byte) &&
            byte != 0xc2 && byte != 0xe2;
  }
  fuzzing::check(IsPlainText(text) == plain,
                 "IsPlainText differs from the byte test");
  fuzzing::check(!plain || shown == text, "a plain text is changed");
  return 0;
}
