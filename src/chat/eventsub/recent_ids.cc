/*
 * Keeps a set for lookup and a queue for age in step: a kept id stands once in each.
 */
#include "chat/eventsub/recent_ids.h"

namespace chorusdeck {

bool Seen(const RecentIds& recent, std::string_view id) {
  return recent.ids.contains(std::string(id));
}

bool Remember(RecentIds& recent, std::string_view id,
              std::chrono::steady_clock::time_point now) {
  const bool fresh =
      !id.empty() && id.size() <= kMaxIdBytes && recent.ids.emplace(id).second;
  if (fresh) recent.order.push_back({std::string(id), now});
  // From the oldest on: with 501 ids the first goes once it is 10 minutes old; with 20001 it goes
  // at any age.
  while (recent.order.size() > kMaxIds ||
         (recent.order.size() > kKeptIds &&
          now - recent.order.front().at >= kKeptFor)) {
    recent.ids.erase(recent.order.front().id);
    recent.order.pop_front();
  }
  return fresh || id.empty() || id.size() > kMaxIdBytes;
}

}  // namespace chorusdeck
