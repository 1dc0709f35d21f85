// A source of bytes in memory for the line reader, read in the sizes a
// fuzz input chooses. Its reader is compiled in memory_source.cc, which the
// fuzzer instruments for coverage (the targets' own files it does not).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "chat/line_reader.h"

namespace chorusdeck::fuzzing {

// A read size that stands for "nothing yet": the read times out.
inline constexpr uint16_t kTimeoutRead = 0;

struct MemorySource {
  std::string_view stream;
  // The sizes of the first reads; after them, each read takes all it may.
  std::vector<uint16_t> reads;
  size_t nextRead = 0;
  ReadOutcome last = ReadOutcome::kEnd;  // once the stream is used up
};

// The next read's worth of the stream (at most `size` bytes), kTimeout for
// a kTimeoutRead, `last` once the stream is used up. A stream is read in at
// most reads.size() + stream.size() / size + 1 calls however it is cut.
ReadOutcome ReadSome(MemorySource& source, char* buf, size_t size,
                     std::chrono::steady_clock::time_point deadline,
                     size_t& got);

}  // namespace chorusdeck::fuzzing

namespace chorusdeck {
extern template class BasicLineReader<fuzzing::MemorySource>;
}  // namespace chorusdeck
