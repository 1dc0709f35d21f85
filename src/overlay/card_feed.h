// The card feed: carries answered cards from the chat thread to the overlay
// server's event streams. The chat side only copies under a short lock and
// returns; every event stream has a bounded queue of its own, so a client
// that falls behind loses its oldest events and never holds up the chat.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "card/card.h"

namespace chorusdeck {

// At most this many event streams at once; the overlay gives a new one the
// place of an old one.
inline constexpr size_t kMaxEventClients = 8;
// Events kept for one stream that has not taken them yet.
inline constexpr size_t kMaxQueuedEvents = 16;

// The card as the overlay's JSON object, on one line:
// {"n":3,"nick":"alice","prompt":"...","at":"2026-12-20T12:31:04Z"}.
// Bytes that are not UTF-8 become U+FFFD.
std::string CardJson(const Card& card);

class CardFeed;

// One event stream's place in the feed; leaves it when destroyed. Used by
// one thread at a time.
class EventStream {
 public:
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // Waits until cards were pushed for this stream, `until` passes or the
  // feed closes. Returns the cards' JSON, oldest first (empty when the time
  // passed), or nothing once the feed is closed.
  std::optional<std::vector<std::string>> Next(
      std::chrono::steady_clock::time_point until);

  // How many events this stream lost because its queue was full.
  std::uint64_t dropped() const;

  // Since when events have waited for this stream without its taking
  // them: the push of the oldest one that waits (the queue overflowed, the
  // oldest one lost); nothing while none waits.
  std::optional<std::chrono::steady_clock::time_point> waitingSince() const;

 private:
  friend class CardFeed;
  struct Queue {
    std::vector<std::string> events;  // at most kMaxQueuedEvents
    std::uint64_t dropped = 0;
    std::chrono::steady_clock::time_point since;  // of events.front()
  };
  EventStream(CardFeed& feed, std::list<Queue>::iterator queue)
      : feed_(feed), queue_(queue) {}

  CardFeed& feed_;
  std::list<Queue>::iterator queue_;
};

class CardFeed {
 public:
  // `pushed`, when given, is called after every Push until Close, on the
  // pushing thread and under the feed's lock: it must return at once (the
  // overlay's wakes its server with one write to an eventfd).
  explicit CardFeed(std::function<void()> pushed = nullptr)
      : pushed_(std::move(pushed)) {}
  CardFeed(const CardFeed&) = delete;
  CardFeed& operator=(const CardFeed&) = delete;

  // Called on the chat thread for every answered card: keeps it as the last
  // card and queues it for every stream. Never blocks beyond the lock.
  void Push(const Card& card);
  // The same for an event already made: the dock's state (dock/dock.h).
  void PushJson(std::string json);

  // The last card's JSON, or nothing before the first card.
  std::optional<std::string> Last() const;

  // A new event stream, or null when kMaxEventClients are open or the feed
  // is closed. The feed must outlive it.
  std::unique_ptr<EventStream> Join();

  // How many event streams are open.
  size_t clients() const;

  // Ends every stream's wait for good; Join refuses from now on.
  void Close();

 private:
  friend class EventStream;

  const std::function<void()> pushed_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> last_;
  std::list<EventStream::Queue> queues_;
  bool closed_ = false;
};

}  // namespace chorusdeck
