/*
 * Takes a chat line apart in place: SplitTags cuts off the tag block, FindTag scans that block for
 * one key, and TagValue unescapes what it found. SplitTags and FindTag return views into the
 * caller's bytes, which must outlive them; the unescaped values are strings of their own. HasBadge
 * and IsMessageId then test single values, and nothing is kept between calls.
 */
#include "chat/tags.h"

#include <algorithm>
#include <cstring>

namespace chorusdeck {

std::optional<TaggedLine> SplitTags(std::string_view line) {
  if (!line.starts_with('@')) return TaggedLine{{}, line};
  // The space must lie within the bound, so the scan stops there: a block
  // that runs on costs no more than kMaxTagBlockBytes.
  const size_t scanned = std::min(line.size(), kMaxTagBlockBytes);
  const auto* space =
      static_cast<const char*>(std::memchr(line.data(), ' ', scanned));
  if (space == nullptr) {
    // The 1 counts the space that is missing: 8191 bytes without one still pass as a block alone,
    // 8192 do not.
    if (line.size() + 1 > kMaxTagBlockBytes) return std::nullopt;
    return TaggedLine{line.substr(1), {}};
  }
  const size_t end = static_cast<size_t>(space - line.data());
  TaggedLine tagged{line.substr(1, end - 1), {}};
  const size_t rest = line.find_first_not_of(' ', end);
  if (rest != std::string_view::npos) tagged.rest = line.substr(rest);
  return tagged;
}

std::optional<std::string_view> FindTag(std::string_view tags,
                                        std::string_view key) {
  std::optional<std::string_view> found;
  for (;;) {
    const size_t end = tags.find(';');
    const std::string_view tag = tags.substr(0, end);
    if (tag.starts_with(key) &&
        (tag.size() == key.size() || tag[key.size()] == '=')) {
      // A bare "mod" has size 3 against 3 + 1, so min keeps substr from throwing and gives an
      // empty value. The loop goes on, letting a later duplicate overwrite this one.
      found = tag.substr(std::min(tag.size(), key.size() + 1));
    }
    if (end == std::string_view::npos) return found;
    tags.remove_prefix(end + 1);
  }
}

std::string UnescapeTagValue(std::string_view raw) {
  std::string value;
  value.reserve(raw.size());
  for (size_t slash; (slash = raw.find('\\')) != std::string_view::npos;) {
    value.append(raw.substr(0, slash));
    if (slash + 1 == raw.size()) return value;  // a lone '\' at the end
    switch (const char c = raw[slash + 1]) {
      case ':':
        value.push_back(';');
        break;
      case 's':
        value.push_back(' ');
        break;
      case 'r':
        value.push_back('\r');
        break;
      case 'n':
        value.push_back('\n');
        break;
      default:  // "\\" included
        value.push_back(c);
        break;
    }
    // Dropping both bytes keeps the second '\' of a pair from starting another escape.
    raw.remove_prefix(slash + 2);
  }
  value.append(raw);
  return value;
}

std::optional<std::string> TagValue(std::string_view tags,
                                    std::string_view key) {
  const auto raw = FindTag(tags, key);
  if (!raw) return std::nullopt;
  // Unescaping must follow the split, or a ';' made from "\:" would end the value early.
  return UnescapeTagValue(*raw);
}

bool HasBadge(std::string_view badges, std::string_view badge) {
  for (;;) {
    const size_t end = badges.find(',');
    const std::string_view entry = badges.substr(0, end);
    // Without a '/', find gives npos and the whole entry is compared.
    if (entry.substr(0, entry.find('/')) == badge) return true;
    if (end == std::string_view::npos) return false;
    badges.remove_prefix(end + 1);
  }
}

bool IsMessageId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxMessageIdBytes &&
         std::ranges::all_of(id, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || c == '-';
         });
}

}  // namespace chorusdeck
