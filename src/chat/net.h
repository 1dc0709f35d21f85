// The network edge: an owned TLS session, and a connection made of a socket
// and the session, with reads and writes bounded by deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "os/os.h"

// OpenSSL's types, only named (as os/net.h does): its headers stay out of
// every file that includes this one.
struct ssl_st;      // SSL
struct ssl_ctx_st;  // SSL_CTX

namespace chorusdeck {

struct SslCtxFree {
  void operator()(ssl_ctx_st* ctx) const;  // SSL_CTX_free
};
struct SslFree {
  void operator()(ssl_st* ssl) const;  // SSL_free
};
using SslCtxPtr = std::unique_ptr<ssl_ctx_st, SslCtxFree>;
using SslPtr = std::unique_ptr<ssl_st, SslFree>;

// One stream to the chat server: a TCP socket and, when TLS is on, the
// session over it. Move-only; members are destroyed in reverse order, so the
// session is freed before the socket closes.
struct Connection {
  Socket socket;
  SslCtxPtr ctx;
  SslPtr ssl;
  // Not owned: a descriptor that turns readable on a stop request (see
  // StopSignals in os/os.h), which ends every read and write; -1 for none.
  int stopFd = -1;
  // Not owned: a descriptor that turns readable when the chat thread has
  // other work (the dock's actions): a read's wait ends early, as if its
  // deadline had passed. -1 for none.
  int wakeFd = -1;

  bool open() const { return socket.valid(); }
};

// What a read gave: bytes, the end of the stream, the deadline, a stop
// request, or a failure.
enum class ReadOutcome { kData, kEnd, kTimeout, kStopped, kError };

// Opens a TCP connection to host:port, trying every address the name
// resolves to, then (if `tls`) a TLS session that checks the server's
// certificate chain against the system's trust store (SSL_CERT_FILE is
// honoured) and its name against `host`. Fails with the reason.
// A connect to one address that takes longer than `limit` fails with
// "dial tcp host:port: Connection timed out" (and the next address is
// tried); a TLS handshake that takes longer fails with "tls handshake with
// host: timed out". A stop
// request on `stopFd` (-1: none) ends the connect or the handshake at once,
// failing with "dial tcp host:port: stopped" or "tls handshake with host:
// stopped"; the connection keeps `stopFd` for its reads and writes.
[[nodiscard]] Result<Connection> Dial(const std::string& host,
                                      const std::string& port, bool tls,
                                      std::chrono::nanoseconds limit,
                                      int stopFd = -1);

// Writes all of `bytes` before `deadline`. A peer that hung up is an error
// (EPIPE; plain text sends with SendSome, which raises no signal, and TLS
// relies on the program ignoring SIGPIPE, see IgnoreBrokenPipes); so is a
// stop request while the write waits ("write: stopped").
[[nodiscard]] Status WriteAll(Connection& conn, std::string_view bytes,
                              std::chrono::steady_clock::time_point deadline);

// Reads at most `size` bytes into `buf` (their number in `got`), waiting no
// later than `deadline` (time_point::max() for no limit). kStopped, reading
// nothing, once a stop was requested on conn.stopFd.
ReadOutcome ReadSome(Connection& conn, char* buf, size_t size,
                     std::chrono::steady_clock::time_point deadline,
                     size_t& got);

// Ends the TLS session (without waiting for the peer) and closes the socket.
void CloseConnection(Connection& conn);

}  // namespace chorusdeck
