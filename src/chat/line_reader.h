// Reads the chat server's stream one line at a time, within a fixed bound.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "chat/net.h"

namespace chorusdeck {

// The longest line kept whole. The service's tagged lines reach a few KiB;
// anything longer is counted, kept only up to this bound, and reported.
inline constexpr size_t kMaxLineBytes = 32 * 1024;

// How much one read asks of the connection.
inline constexpr size_t kReadChunkBytes = 4096;

struct Line {
  std::string_view text;  // without "\r\n" or "\n"; at most kMaxLineBytes
  size_t length = 0;      // the whole line's length, terminator removed
  bool overlong() const { return length > text.size(); }
};

class LineReader {
 public:
  explicit LineReader(Connection& conn) : conn_(conn) {}

  // Yields the next line in `line`, valid until the next call. kTimeout when
  // `deadline` passes first (what has arrived so far is kept); kEnd or kError
  // when the stream ends or breaks (an unterminated last line is dropped).
  ReadOutcome Next(Line& line, std::chrono::steady_clock::time_point deadline);

  // When bytes last arrived (construction counts as arrival).
  std::chrono::steady_clock::time_point lastArrival() const {
    return lastArrival_;
  }

 private:
  Connection& conn_;
  std::array<char, kReadChunkBytes> buf_;
  size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  size_t end_ = 0;
  std::string line_;  // the line being assembled, up to kMaxLineBytes
  size_t lineLength_ = 0;
  char lastByte_ = 0;      // of the whole line, kept or not
  bool lineDone_ = false;  // line_ was handed out; clear it first
  std::chrono::steady_clock::time_point lastArrival_ =
      std::chrono::steady_clock::now();
};

}  // namespace chorusdeck
