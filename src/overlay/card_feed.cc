/*
 * Hands every pushed JSON event to each open stream's own queue and keeps it as the last one. One
 * mutex guards the queues, the last event and the closed flag. A stream reaches its queue through
 * a list iterator, which stays valid while other streams join or leave. After Close, pushes still
 * replace the last event, but Next returns nothing.
 */
#include "overlay/card_feed.h"

namespace chorusdeck {

std::string CardJson(const Card& card) {
  return CardJson(card, {CardMember::kN, CardMember::kNick, CardMember::kPrompt,
                         CardMember::kAt, CardMember::kSource});
}

EventStream::~EventStream() {
  std::lock_guard lock(feed_.mutex_);
  feed_.queues_.erase(queue_);
}

std::optional<std::vector<std::string>> EventStream::Next(
    std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(feed_.mutex_);
  // With `until` already past, as when the server's fill passes the current time, this only polls.
  feed_.changed_.wait_until(
      lock, until, [&] { return feed_.closed_ || !queue_->events.empty(); });
  // Closing wins over events still queued: Next no longer hands them out.
  if (feed_.closed_) return std::nullopt;
  std::vector<std::string> events;
  events.swap(queue_->events);
  return events;
}

std::uint64_t EventStream::dropped() const {
  std::lock_guard lock(feed_.mutex_);
  return queue_->dropped;
}

std::optional<std::chrono::steady_clock::time_point> EventStream::waitingSince()
    const {
  std::lock_guard lock(feed_.mutex_);
  if (queue_->events.empty()) return std::nullopt;
  return queue_->since;
}

// The JSON is made before the lock: the lock only covers the copies.
void CardFeed::Push(const Card& card) { PushJson(CardJson(card)); }

void CardFeed::PushJson(std::string json) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    for (EventStream::Queue& queue : queues_) {
      // An overflow keeps the time of the first push: the stream has taken
      // nothing since.
      if (queue.events.empty()) queue.since = now;
      // With 16 waiting, a 17th push drops the oldest, so the size stays 16.
      if (queue.events.size() == kMaxQueuedEvents) {
        queue.events.erase(queue.events.begin());
        ++queue.dropped;
      }
      queue.events.push_back(json);
    }
    last_ = std::move(json);
    // Called under the lock, so once Close has returned no call is running or will follow.
    if (pushed_ && !closed_) pushed_();
  }
  changed_.notify_all();
}

std::optional<std::string> CardFeed::Last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::unique_ptr<EventStream> CardFeed::Join() {
  std::lock_guard lock(mutex_);
  if (closed_ || queues_.size() >= kMaxEventClients) return nullptr;
  queues_.emplace_back();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<EventStream>(
      new EventStream(*this, std::prev(queues_.end())));
}

size_t CardFeed::clients() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

void CardFeed::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace chorusdeck
