// Reads the chat server's stream one line at a time, within a fixed bound.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "chat/net.h"

namespace chorusdeck {

// The longest line kept whole. The service's tagged lines reach a few KiB;
// anything longer is counted, kept only up to this bound, and reported.
inline constexpr size_t kMaxLineBytes = 32 * 1024;

// How much one read asks of the connection.
inline constexpr size_t kReadChunkBytes = 4096;

// A line that lies whole in one read is handed out where it lies.
static_assert(kReadChunkBytes <= kMaxLineBytes);

struct Line {
  std::string_view text;  // without "\r\n" or "\n"; at most kMaxLineBytes
  size_t length = 0;      // the whole line's length, terminator removed
  bool overlong() const { return length > text.size(); }
};

// Reads from any `Source` for which
//   ReadOutcome ReadSome(Source&, char* buf, size_t size,
//                        std::chrono::steady_clock::time_point deadline,
//                        size_t& got)
// is found by argument-dependent lookup: the chat connection (net.h) in the
// program, a buffer in memory where the fuzzer wants no system calls.
template <typename Source>
class BasicLineReader {
 public:
  explicit BasicLineReader(Source& source) : source_(source) {}

  // Yields the next line in `line`, valid until the next call. kTimeout when
  // `deadline` passes first (what has arrived so far is kept); kEnd or kError
  // when the stream ends or breaks (an unterminated last line is dropped);
  // kStopped when the source's read reports a stop request.
  ReadOutcome Next(Line& line, std::chrono::steady_clock::time_point deadline) {
    // The common case, inline in the caller: no line begun, and the next
    // one lies whole in the buffer.
    if (!lineDone_ && lineLength_ == 0 && handOut(line)) {
      return ReadOutcome::kData;
    }
    return assembleOrRead(line, deadline);
  }

  // When bytes last arrived (construction counts as arrival).
  std::chrono::steady_clock::time_point lastArrival() const {
    return lastArrival_;
  }

 private:
  // Hands out the line at start_ where it lies, no copy, if it ends within
  // the buffer.
  bool handOut(Line& line) {
    const char* from = buf_.data() + start_;
    const auto* nl =
        static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
    if (!nl) return false;
    const auto take = static_cast<size_t>(nl - from);
    const size_t length = take - (take > 0 && from[take - 1] == '\r');
    line.text = std::string_view(from, length);
    line.length = length;
    start_ += take + 1;
    return true;
  }

  // Next for the rest: a line that spans reads, assembled in line_, and the
  // reads.
  ReadOutcome assembleOrRead(Line& line,
                             std::chrono::steady_clock::time_point deadline);

  Source& source_;
  std::array<char, kReadChunkBytes> buf_;
  size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  size_t end_ = 0;
  // A line that spans reads is assembled here, up to kMaxLineBytes.
  std::string line_;
  size_t lineLength_ = 0;  // of the line begun, kept or not
  char lastByte_ = 0;      // of the line begun, kept or not
  bool lineDone_ = false;  // line_ was handed out; clear it first
  std::chrono::steady_clock::time_point lastArrival_ =
      std::chrono::steady_clock::now();
};

using LineReader = BasicLineReader<Connection>;

template <typename Source>
ReadOutcome BasicLineReader<Source>::assembleOrRead(
    Line& line, std::chrono::steady_clock::time_point deadline) {
  if (lineDone_) {
    line_.clear();
    lineLength_ = 0;
    lastByte_ = 0;
    lineDone_ = false;
  }
  for (;;) {
    if (start_ < end_) {
      if (lineLength_ == 0 && handOut(line)) return ReadOutcome::kData;
      const char* from = buf_.data() + start_;
      const size_t available = end_ - start_;
      const auto* nl =
          static_cast<const char*>(std::memchr(from, '\n', available));
      const size_t take = nl ? static_cast<size_t>(nl - from) : available;
      line_.append(from, std::min(take, kMaxLineBytes - line_.size()));
      if (take > 0) lastByte_ = from[take - 1];
      lineLength_ += take;
      start_ += take;
      if (nl) {
        ++start_;                 // the '\n'
        if (lastByte_ == '\r') {  // "\r\n": the '\r' may lie past the bound
          --lineLength_;
          if (line_.size() > lineLength_) line_.pop_back();
        }
        line.text = line_;
        line.length = lineLength_;
        lineDone_ = true;
        return ReadOutcome::kData;
      }
    }
    start_ = end_ = 0;
    size_t got = 0;
    const ReadOutcome outcome =
        ReadSome(source_, buf_.data(), buf_.size(), deadline, got);
    if (outcome != ReadOutcome::kData) return outcome;
    lastArrival_ = std::chrono::steady_clock::now();
    end_ = got;
  }
}

// The program reads only from the chat connection: compiled once, there.
extern template class BasicLineReader<Connection>;

}  // namespace chorusdeck
