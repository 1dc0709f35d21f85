/*
 * Deals out an in-memory stream in chosen pieces, keeping the position in the source itself
 * between calls.
 */
#include "memory_source.h"

#include <algorithm>
#include <cstring>

namespace chorusdeck {

namespace fuzzing {

ReadOutcome ReadSome(MemorySource& source, char* buf, size_t size,
                     std::chrono::steady_clock::time_point /*deadline*/,
                     size_t& got) {
  got = 0;
  if (source.stream.empty()) return source.last;
  size_t want = source.stream.size();
  if (source.nextRead < source.reads.size()) {
    want = source.reads[source.nextRead++];
    // The entry is used up but no bytes are, so a retry moves on.
    if (want == kTimeoutRead) return ReadOutcome::kTimeout;
  }
  // With 9 chosen, 5 left and room for 64, this gives 5.
  got = std::min({want, size, source.stream.size()});
  std::memcpy(buf, source.stream.data(), got);
  source.stream.remove_prefix(got);
  return ReadOutcome::kData;
}

}  // namespace fuzzing

// The definition behind the header's extern template declaration.
template class BasicLineReader<fuzzing::MemorySource>;

}  // namespace chorusdeck
