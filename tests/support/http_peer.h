// Test support: one raw HTTP connection to a server on 127.0.0.1, for what
// a library client hides: a stream that stays open, a client that never
// reads, the exact bytes of an answer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "chat/net.h"

namespace chorusdeck::testing {

using namespace std::chrono_literals;

class HttpPeer {
 public:
  // Connects to 127.0.0.1:`port`; connected() says whether it worked.
  explicit HttpPeer(const std::string& port);

  bool connected() const { return conn_.open(); }

  // Sends raw bytes; false when the write fails.
  bool Send(std::string_view bytes);
  // Sends "GET `path` HTTP/1.1" with the Host header "127.0.0.1:PORT".
  bool Get(std::string_view path);

  // Reads until what arrived holds `needle`; false on timeout or end.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = 5s);
  // The same for a `needle` that starts at `from` or after.
  bool WaitFor(std::string_view needle, size_t from,
               std::chrono::milliseconds timeout = 5s);
  // Reads until the server closes; false on timeout.
  bool WaitForClose(std::chrono::milliseconds timeout = 5s);

  const std::string& received() const { return received_; }
  void Close() { conn_ = Connection{}; }

 private:
  std::string port_;
  Connection conn_;
  std::string received_;
  bool ended_ = false;
};

}  // namespace chorusdeck::testing
