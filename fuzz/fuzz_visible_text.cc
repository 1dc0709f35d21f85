// Fuzzes VisibleText: its output must be exactly the input with each C0
// control and DEL as \xHH and each C1 control (UTF-8) as \u00HH, and so
// hold nothing that could drive a terminal.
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
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (escaped(byte) || isC1(text, i)) {
      const auto value =
          escaped(byte) ? byte : static_cast<unsigned char>(text[++i]);
      for (const char c : escaped(byte) ? std::string_view("\\x")
                                        : std::string_view("\\u00")) {
        expect(c);
      }
      expect(kDigits[value >> 4]);
      expect(kDigits[value & 0xf]);
    } else {
      expect(text[i]);
    }
  }
  check(at == shown.size(), "VisibleText adds bytes");
}

}  // namespace
}  // namespace chorusdeck::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chorusdeck;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzing::checkVisible(text, VisibleText(text));
  return 0;
}
