// Fuzzes the line reader under any splitting of the stream, over a source
// in memory (no system calls, so it runs fast). The last bytes of the
// input choose how the stream ends (its end or an error) and the sizes of
// the first reads, a timeout among them (after those, each read takes a
// whole chunk); the rest is the stream. The lines yielded must be those of
// a plain split of the stream, each kept up to kMaxLineBytes with its
// whole length counted.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "chat/line_reader.h"
#include "chat_checks.h"
#include "memory_source.h"

namespace chorusdeck::fuzzing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxReads = 64;

// A read size: mostly small (where the boundaries are), sometimes up to a
// whole chunk, now and then no data at all.
uint16_t readSize(FuzzedDataProvider& fdp) {
  const auto small = fdp.ConsumeIntegral<uint8_t>();
  if (small < 0x80) return small;  // 0: a timeout
  return fdp.ConsumeIntegralInRange<uint16_t>(1, kReadChunkBytes);
}

}  // namespace
}  // namespace chorusdeck::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chorusdeck;
  using namespace chorusdeck::fuzzing;
  FuzzedDataProvider fdp(data, size);
  MemorySource source;
  source.last = fdp.ConsumeBool() ? ReadOutcome::kError : ReadOutcome::kEnd;
  source.reads.resize(fdp.ConsumeIntegralInRange<size_t>(0, kMaxReads));
  for (uint16_t& r : source.reads) r = readSize(fdp);
  // The provider takes its numbers from the end: what is left is the front.
  const std::string_view stream(reinterpret_cast<const char*>(data),
                                fdp.remaining_bytes());
  source.stream = stream;

  BasicLineReader<MemorySource> reader(source);
  const std::vector<std::string_view> want = referenceLines(stream);
  size_t seen = 0;
  auto lastArrival = reader.lastArrival();
  const auto deadline = Clock::now();  // the source never waits
  for (;;) {
    Line line;
    const ReadOutcome outcome = reader.Next(line, deadline);
    if (outcome == ReadOutcome::kTimeout) continue;  // the line begun stays
    if (outcome != ReadOutcome::kData) {
      check(outcome == source.last, "the stream ended otherwise");
      break;
    }
    check(seen < want.size(), "more lines than the stream holds");
    const std::string_view expected = want[seen++];
    check(line.length == expected.size(), "a line of another length");
    check(line.text == expected.substr(0, kMaxLineBytes),
          "a line differs from a plain split of the stream");
    check(line.overlong() == (expected.size() > kMaxLineBytes),
          "overlong() disagrees with the length");
    check(reader.lastArrival() >= lastArrival, "arrival time went back");
    lastArrival = reader.lastArrival();
  }
  check(seen == want.size(), "fewer lines than the stream holds");
  return 0;
}
