// Fuzzes the bonus file's decoding: DecodeBonusStrings must never crash,
// and must agree with a reading made straight from the parser's events.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "deck/deck.h"
#include "json_members.h"

namespace chorusdeck {
namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

// What the decoder must give: the texts, or nothing for a failure.
std::optional<std::vector<std::string>> expectedTexts(
    const fuzzing::Reading& r) {
  if (r.errorByte) return std::nullopt;
  // A bare null counts as an empty list, not a failure, so it has to be tested before the object
  // check below, which would reject it.
  if (r.root == fuzzing::Kind::kNull) return std::vector<std::string>();
  if (!r.rootIsObject) return std::nullopt;
  std::vector<std::string> texts;
  for (const fuzzing::Member& m : r.members) {
    // Names match in any ASCII letter case and duplicates are allowed, the last one winning:
    // {"strings":["a"],"Strings":["b"]} gives just "b".
    if (!fuzzing::EqualsIgnoringAsciiCase(m.name, "strings")) continue;
    if (m.kind == fuzzing::Kind::kNull) {
      // A null discards what an earlier duplicate gave, yet a later array can still fill the list
      // again.
      texts.clear();
    } else if (m.kind == fuzzing::Kind::kArray && m.allTexts) {
      texts = m.texts;
    } else {
      // One wrong type fails the whole reading, even if another duplicate holds a good array.
      return std::nullopt;
    }
  }
  return texts;
}

}  // namespace
}  // namespace chorusdeck

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chorusdeck;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto decoded = DecodeBonusStrings(content);
  const fuzzing::Reading reading = fuzzing::ReadMembers(content, true);
  const auto want = expectedTexts(reading);
  check(decoded.has_value() == want.has_value(),
        "DecodeBonusStrings succeeds or fails against the reading");
  if (decoded) {
    // Reading *want is valid here because the check above has aborted unless both sides hold a
    // value.
    check(decoded->Strings == *want, "DecodeBonusStrings gives other texts");
    return 0;
  }
  const std::string& message = decoded.error().message;
  // Both sides failed, either on syntax or on a wrong type; errorByte tells which wording to
  // expect.
  if (reading.errorByte) {
    check(message == reading.errorWhat,
          "a syntax error not in the library's words");
  } else {
    check(message.starts_with("[json.exception.type_error."),
          "a wrong type not in the library's words");
  }
  return 0;
}
