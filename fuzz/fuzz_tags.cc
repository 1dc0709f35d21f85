// Fuzzes the tag block's reading against a plain reference: where the block
// ends and the rest begins, the value of each key (raw and unescaped), the
// badges in a badges value, and which ids may be sent back. The input is one
// line, and each line of it is one more.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/tags.h"
#include "chat_checks.h"

namespace chorusdeck::fuzzing {
namespace {

void checkLine(std::string_view line) {
  const auto split = SplitTags(line);
  const auto want = referenceSplit(line);
  check(split.has_value() == want.has_value(),
        "SplitTags disagrees with the reference on the bound");
  if (!split) return;
  check(split->tags.size() == want->tags.size() &&
            (split->tags.empty() || split->tags.data() == want->tags.data()),
        "SplitTags gives another block");
  check(split->rest.size() == want->rest.size() &&
            (split->rest.empty() || split->rest.data() == want->rest.data()),
        "SplitTags gives another rest");

  const auto all = referenceTags(split->tags);
  // Each key the block holds (the first few: each lookup scans the block),
  // and keys it may not hold.
  std::vector<std::string_view> keys = {
      "id", "mod", "badges", "display-name", "", "reply-parent-msg-id"};
  for (size_t i = 0; i < all.size() && i < 32; ++i) {
    keys.push_back(all[i].first);
  }
  for (const std::string_view key : keys) {
    const auto raw = FindTag(split->tags, key);
    const auto wantRaw = referenceFind(all, key);
    check(raw.has_value() == wantRaw.has_value(),
          "FindTag finds a key the reference does not, or misses one");
    if (!raw) {
      check(!TagValue(split->tags, key), "TagValue finds a missing key");
      continue;
    }
    check(raw->size() == wantRaw->size() &&
              (raw->empty() || raw->data() == wantRaw->data()),
          "FindTag gives another value");
    check(inside(*raw, split->tags), "a FindTag view lies outside the block");
    check(TagValue(split->tags, key) == referenceUnescape(*raw),
          "TagValue unescapes otherwise than the reference");
    check(IsMessageId(*raw) == referenceIsMessageId(*raw),
          "IsMessageId disagrees with the reference");
  }
  if (const auto badges = referenceFind(all, "badges")) {
    for (const std::string_view badge :
         {"moderator", "broadcaster", "vip", ""}) {
      check(HasBadge(*badges, badge) == referenceHasBadge(*badges, badge),
            "HasBadge disagrees with the reference");
    }
  }
}

}  // namespace
}  // namespace chorusdeck::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chorusdeck::fuzzing;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkLine(input);
  for (const std::string_view line : referenceLines(input)) checkLine(line);
  return 0;
}
