// The ids lately seen, for the duplicate rule (a resent notification deals
// no second card) and for the bot's own sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace chorusdeck {

// An id is kept while it is one of the last kKeptIds or younger than
// kKeptFor; never more than kMaxIds, so a flood cannot grow it without end.
inline constexpr size_t kKeptIds = 500;
inline constexpr std::chrono::minutes kKeptFor{10};
inline constexpr size_t kMaxIds = 20000;
// A longer id is not a server's: it is not kept (and never matches).
inline constexpr size_t kMaxIdBytes = 128;

struct RecentIds {
  struct Entry {
    std::string id;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Entry> order;  // oldest first
  std::unordered_set<std::string> ids;
};

// True when `id` was remembered and is still kept at `now`.
bool Seen(const RecentIds& recent, std::string_view id);

// Remembers `id` as seen at `now` (an empty one is not), forgetting those
// no longer kept. True when it was new.
bool Remember(RecentIds& recent, std::string_view id,
              std::chrono::steady_clock::time_point now);

}  // namespace chorusdeck
