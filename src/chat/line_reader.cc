#include "chat/line_reader.h"

#include <algorithm>
#include <cstring>

namespace chorusdeck {

ReadOutcome LineReader::Next(Line& line,
                             std::chrono::steady_clock::time_point deadline) {
  if (lineDone_) {
    line_.clear();
    lineLength_ = 0;
    lastByte_ = 0;
    lineDone_ = false;
  }
  for (;;) {
    if (start_ < end_) {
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
        ReadSome(conn_, buf_.data(), buf_.size(), deadline, got);
    if (outcome != ReadOutcome::kData) return outcome;
    lastArrival_ = std::chrono::steady_clock::now();
    end_ = got;
  }
}

}  // namespace chorusdeck
