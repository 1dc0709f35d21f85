// Fuzzes the line reader under any splitting of the stream. The last bytes
// of the input choose the sizes of the writes, the rest is the stream; the
// writes go into a socket pair, the reader drains what has arrived after
// each, and the lines it yields must be those of a plain split of the
// stream.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chat/line_reader.h"
#include "chat/net.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxWrites = 64;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

struct Seen {
  std::string text;
  size_t length = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Cut at '\n' with one '\r' before it removed, kept up to kMaxLineBytes,
// an unterminated tail dropped.
std::vector<Seen> referenceLines(std::string_view stream) {
  std::vector<Seen> lines;
  for (size_t nl; (nl = stream.find('\n')) != std::string_view::npos;) {
    std::string_view line = stream.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back({std::string(line.substr(0, kMaxLineBytes)), line.size()});
    stream.remove_prefix(nl + 1);
  }
  return lines;
}

// A write size: mostly small (where the boundaries are), sometimes past a
// read chunk or a whole line bound.
size_t writeSize(FuzzedDataProvider& fdp) {
  const auto small = fdp.ConsumeIntegral<uint8_t>();
  if (small < 0x80) return small + 1u;
  return fdp.ConsumeIntegralInRange<size_t>(1, 2 * kMaxLineBytes + 2);
}

void setNonBlocking(int fd) {
  check(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0,
        "fcntl failed");
}

class Collector {
 public:
  explicit Collector(Connection& conn) : reader_(conn) {}

  // Takes every line complete so far; the deadline has passed already, so
  // the reader must give up at once and keep the partial line.
  void Drain() {
    for (;;) {
      Line line;
      const ReadOutcome outcome = reader_.Next(line, Clock::now());
      if (outcome != ReadOutcome::kData) {
        check(outcome == ReadOutcome::kTimeout, "a drained reader not waiting");
        return;
      }
      take(line);
    }
  }

  // Takes the lines left after the writer's end closed, then the end.
  void Finish() {
    for (;;) {
      Line line;
      const ReadOutcome outcome = reader_.Next(line, Clock::now() + 10s);
      if (outcome != ReadOutcome::kData) {
        check(outcome == ReadOutcome::kEnd, "a closed stream did not end");
        return;
      }
      take(line);
    }
  }

  const std::vector<Seen>& lines() const { return lines_; }

 private:
  void take(const Line& line) {
    check(line.text.size() <= kMaxLineBytes, "a line past the bound");
    check(line.length >= line.text.size(), "a length short of the text");
    check(line.overlong() == (line.length > kMaxLineBytes),
          "overlong() disagrees with the length");
    check(reader_.lastArrival() >= lastArrival_, "arrival time went back");
    lastArrival_ = reader_.lastArrival();
    lines_.push_back({std::string(line.text), line.length});
  }

  LineReader reader_;
  std::vector<Seen> lines_;
  Clock::time_point lastArrival_{};
};

}  // namespace
}  // namespace chorusdeck

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chorusdeck;
  FuzzedDataProvider fdp(data, size);
  std::vector<size_t> writes(fdp.ConsumeIntegralInRange<size_t>(0, kMaxWrites));
  for (size_t& w : writes) w = writeSize(fdp);
  const std::string stream = fdp.ConsumeRemainingBytesAsString();

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0,
        "socketpair failed");
  Connection conn;
  conn.socket = Socket(fds[0]);
  Socket peer(fds[1]);
  setNonBlocking(fds[0]);
  setNonBlocking(fds[1]);

  Collector collector(conn);
  // The sizes repeat in turn; with none, the stream goes in one write.
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    size_t left = writes.empty()
                      ? stream.size() - at
                      : std::min(writes[i % writes.size()], stream.size() - at);
    while (left > 0) {
      const ssize_t n =
          ::send(peer.fd(), stream.data() + at, left, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
        left -= static_cast<size_t>(n);
      } else {
        check(n < 0 && (errno == EAGAIN || errno == EINTR), "send failed");
      }
      collector.Drain();  // also makes room when the pair is full
    }
  }
  peer.Close();
  collector.Finish();
  check(collector.lines() == referenceLines(stream),
        "the lines differ from a plain split of the stream");
  return 0;
}
