// The network edge: an owned TLS session, and a connection made of a socket
// and the session, with reads and writes bounded by deadlines.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "os/os.h"

namespace chorusdeck {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// One stream to the chat server: a TCP socket and, when TLS is on, the
// session over it. Move-only; members are destroyed in reverse order, so the
// session is freed before the socket closes.
struct Connection {
  Fd socket;
  SslCtxPtr ctx;
  SslPtr ssl;

  bool open() const { return socket.valid(); }
};

// What a read gave: bytes, the end of the stream, the deadline, or a failure.
enum class ReadOutcome { kData, kEnd, kTimeout, kError };

// Opens a TCP connection to host:port, trying every address the name
// resolves to, then (if `tls`) a TLS session that checks the server's
// certificate chain against the system's trust store (SSL_CERT_FILE is
// honoured) and its name against `host`. Fails with the reason.
// A TLS handshake that takes longer than `handshakeLimit` fails.
[[nodiscard]] Result<Connection> Dial(const std::string& host,
                                      const std::string& port, bool tls,
                                      std::chrono::nanoseconds handshakeLimit);

// Writes all of `bytes` before `deadline`. A peer that hung up is an error
// (EPIPE; plain text sends with MSG_NOSIGNAL, and TLS relies on the program
// ignoring SIGPIPE, see IgnoreBrokenPipes).
[[nodiscard]] Status WriteAll(Connection& conn, std::string_view bytes,
                              std::chrono::steady_clock::time_point deadline);

// Reads at most `size` bytes into `buf` (their number in `got`), waiting no
// later than `deadline` (time_point::max() for no limit).
ReadOutcome ReadSome(Connection& conn, char* buf, size_t size,
                     std::chrono::steady_clock::time_point deadline,
                     size_t& got);

// Ends the TLS session (without waiting for the peer) and closes the socket.
void CloseConnection(Connection& conn);

}  // namespace chorusdeck
