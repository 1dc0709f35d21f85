/*
 * Talks to a server in raw bytes and keeps what it reads in received_. Both kinds of wait add to
 * that buffer, so bytes read by one can still be found by the next. Once ended_ is set, neither
 * reads again.
 */
#include "support/http_peer.h"

namespace chorusdeck::testing {

using Clock = std::chrono::steady_clock;

HttpPeer::HttpPeer(const std::string& port) : port_(port) {
  if (auto conn = Dial("127.0.0.1", port, false, 5s)) conn_ = std::move(*conn);
}

bool HttpPeer::Send(std::string_view bytes) {
  return conn_.open() && WriteAll(conn_, bytes, Clock::now() + 5s).has_value();
}

bool HttpPeer::Get(std::string_view path) {
  return Send("GET " + std::string(path) +
              " HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\n\r\n");
}

bool HttpPeer::WaitFor(std::string_view needle,
                       std::chrono::milliseconds timeout) {
  return WaitFor(needle, 0, timeout);
}

bool HttpPeer::WaitFor(std::string_view needle, size_t from,
                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The buffer is searched again after each read, so a needle split over two reads is still found.
  while (received_.find(needle, from) == std::string::npos) {
    if (ended_ || !conn_.open()) return false;
    char buf[4096];
    size_t got = 0;
    const ReadOutcome outcome = ReadSome(conn_, buf, sizeof buf, deadline, got);
    // A timeout leaves ended_ clear, so a later wait can go on reading.
    if (outcome == ReadOutcome::kTimeout) return false;
    if (outcome != ReadOutcome::kData) {
      ended_ = true;
      continue;
    }
    received_.append(buf, got);
  }
  return true;
}

bool HttpPeer::WaitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A connection that never opened, or that Close dropped, counts as closed and gives true at
  // once.
  while (!ended_ && conn_.open()) {
    char buf[4096];
    size_t got = 0;
    const ReadOutcome outcome = ReadSome(conn_, buf, sizeof buf, deadline, got);
    if (outcome == ReadOutcome::kTimeout) return false;
    if (outcome == ReadOutcome::kData) {
      received_.append(buf, got);
    } else {
      ended_ = true;
    }
  }
  return true;
}

}  // namespace chorusdeck::testing
