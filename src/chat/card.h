// An answered card: the small record the handler makes once for every card
// reply it sends or queues, and hands to whoever listens (the overlay feed,
// the history file). A listener must return at once: it runs on the chat's
// own path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace chorusdeck {

struct Card {
  std::uint64_t n = 0;  // 1 for the run's first answered card
  std::chrono::system_clock::time_point at{};
  std::string channel;
  std::string nick;
  std::string prompt;
};

using CardSink = std::function<void(const Card&)>;

}  // namespace chorusdeck
