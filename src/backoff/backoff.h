// The capped back-off every retry in the program waits by: a first pause,
// doubled for each further attempt, never longer than a cap.
#pragma once

#include <algorithm>
#include <chrono>

namespace chorusdeck {

// The pause before retry number `attempt` (1 for the first retry): `first`,
// then twice as long for each attempt after it, at most `cap`. No pause for
// an attempt below 1. Never overflows, however large `attempt` is.
constexpr std::chrono::nanoseconds Backoff(std::chrono::nanoseconds first,
                                           std::chrono::nanoseconds cap,
                                           int attempt) {
  if (attempt < 1) return std::chrono::nanoseconds(0);
  std::chrono::nanoseconds wait = first;
  for (int i = 1;
       i < attempt && wait > std::chrono::nanoseconds(0) && wait < cap; ++i) {
    wait *= 2;
  }
  return std::min(wait, cap);
}

}  // namespace chorusdeck
