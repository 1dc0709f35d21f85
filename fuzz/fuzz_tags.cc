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

struct ReferenceSplit {
  std::string_view tags;
  std::string_view rest;
};

// The block runs from after '@' to the first space; the spaces after it
// are skipped; with its '@' and a space it must fit the bound.
std::optional<ReferenceSplit> referenceSplit(std::string_view line) {
  if (line.empty() || line[0] != '@') return ReferenceSplit{{}, line};
  size_t end = 1;
  while (end < line.size() && line[end] != ' ') ++end;
  if (end + 1 > kMaxTagBlockBytes) return std::nullopt;
  size_t rest = end;
  while (rest < line.size() && line[rest] == ' ') ++rest;
  return ReferenceSplit{line.substr(1, end - 1), line.substr(rest)};
}

// Every tag in order: the key up to the first '=', the raw value after it.
std::vector<std::pair<std::string_view, std::string_view>> referenceTags(
    std::string_view tags) {
  std::vector<std::pair<std::string_view, std::string_view>> all;
  size_t start = 0;
  for (size_t i = 0; i <= tags.size(); ++i) {
    if (i < tags.size() && tags[i] != ';') continue;
    const std::string_view tag = tags.substr(start, i - start);
    size_t eq = 0;
    while (eq < tag.size() && tag[eq] != '=') ++eq;
    all.emplace_back(tag.substr(0, eq),
                     eq < tag.size() ? tag.substr(eq + 1) : tag.substr(eq));
    start = i + 1;
  }
  return all;
}

std::optional<std::string_view> referenceFind(
    const std::vector<std::pair<std::string_view, std::string_view>>& all,
    std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : all) {
    if (k == key) found = v;
  }
  return found;
}

std::string referenceUnescape(std::string_view raw) {
  std::string out;
  bool escape = false;
  for (const char c : raw) {
    if (!escape) {
      if (c == '\\') {
        escape = true;
      } else {
        out += c;
      }
      continue;
    }
    escape = false;
    if (c == ':') {
      out += ';';
    } else if (c == 's') {
      out += ' ';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else {
      out += c;
    }
  }
  return out;  // a '\' left pending at the end adds nothing
}

bool referenceHasBadge(std::string_view badges, std::string_view badge) {
  size_t start = 0;
  for (size_t i = 0; i <= badges.size(); ++i) {
    if (i < badges.size() && badges[i] != ',') continue;
    std::string_view entry = badges.substr(start, i - start);
    size_t slash = 0;
    while (slash < entry.size() && entry[slash] != '/') ++slash;
    if (entry.substr(0, slash) == badge) return true;
    start = i + 1;
  }
  return false;
}

bool referenceIsMessageId(std::string_view id) {
  if (id.empty() || id.size() > kMaxMessageIdBytes) return false;
  for (const char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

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
