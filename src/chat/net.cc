/*
 * Opens a TCP connection, with TLS over it on request, and moves bytes across it under deadlines
 * and a stop request. Dial tries the resolved addresses in turn, then runs the handshake if TLS is
 * wanted; its Connection serves WriteAll and ReadSome until CloseConnection. The socket never
 * blocks: a call that cannot proceed waits in WaitReady for the readiness it needs and is then
 * tried again. Dialling and writing report failures as errors with text, reading only as a
 * ReadOutcome.
 */
#include "chat/net.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// OpenSSL's words, or what an empty queue means here.
std::string tlsErrorText() {
  const std::string text = TlsErrorText();
  return text.empty() ? "connection closed during the handshake" : text;
}

bool isIpLiteral(const std::string& host) {
  return ParseIpAddress(host).has_value();
}

// The first address to connect wins; a failure moves on to the next, and the latest error is
// returned when none is left. A stop request ends the search at once. The limit holds for each
// address: three silent ones at 10 s each can take 30 s, besides the name lookup.
Result<Socket> connectTcp(const std::string& host, const std::string& port,
                          std::chrono::nanoseconds limit, int stopFd) {
  const std::string where = host + ":" + port;
  auto list = ResolveStream(host, port, /*passive=*/false);
  if (!list) return Fail("dial tcp " + where + ": " + list.error().message);
  const std::string dial = "dial tcp " + where;
  Error last{dial + ": no address"};
  for (const addrinfo& a : *list) {
    // Non-blocking from the start: every wait is a poll that a stop request
    // ends, the connect's included.
    auto s = OpenStreamSocket(a, dial);
    if (!s) {
      last = s.error();
      continue;
    }
    auto connected = StartConnect(s->get(), a, dial);
    if (!connected) {
      last = connected.error();
      continue;
    }
    // False means the connect is still under way, true that it finished at once and needs no wait.
    if (!*connected) {
      // A deadline of its own: the system would wait minutes for an
      // address that drops the connect.
      const Waited waited =
          WaitReady(s->get(), kWritable, stopFd, Clock::now() + limit);
      if (waited == Waited::kStopped) return Fail(dial + ": stopped");
      if (waited == Waited::kDeadline) {
        last = SocketTimedOut(dial);
        continue;
      }
      if (waited != Waited::kReady) {
        last = SocketError(dial);
        continue;
      }
      // Readiness says only that the connect has ended, not how: a refused one wakes the poll too.
      if (auto ok = ConnectResult(s->get(), dial); !ok) {
        last = ok.error();
        continue;
      }
    }
    return std::move(*s);
  }
  return std::unexpected(last);
}

// Needs conn.socket connected and conn.stopFd set. On failure ctx and ssl stay in conn, for Dial
// to release. One deadline covers all the rounds.
Status handshake(Connection& conn, const std::string& host,
                 Clock::time_point deadline) {
  const std::string operation = "tls handshake with " + host;
  const std::string what = operation + ": ";
  ERR_clear_error();
  conn.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!conn.ctx) return Fail(what + tlsErrorText());
  SSL_CTX_set_min_proto_version(conn.ctx.get(), TLS1_2_VERSION);
  // Without this a client's handshake would succeed whatever certificate the server showed.
  SSL_CTX_set_verify(conn.ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (auto trusted = TrustSystemRoots(conn.ctx.get()); !trusted) {
    return Fail(what + trusted.error().message);
  }
  // SSL_new copies the context's verify mode and minimum version, so these have to be set before
  // it.
  conn.ssl.reset(SSL_new(conn.ctx.get()));
  if (!conn.ssl || SSL_set_fd(conn.ssl.get(), conn.socket.get()) != 1) {
    return Fail(what + tlsErrorText());
  }
  SSL* ssl = conn.ssl.get();
  // A valid chain is not enough: the certificate must also name this host. An IP address is
  // matched against the certificate's address entries and sent without SNI, which carries names
  // only.
  if (isIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Fail(what + tlsErrorText());
    }
  } else if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
             SSL_set1_host(ssl, host.c_str()) != 1) {
    return Fail(what + tlsErrorText());
  }
  // SSL_connect resumes where it stopped, so each round repeats the same call.
  for (;;) {
    const int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const short events = err == SSL_ERROR_WANT_READ ? kReadable : kWritable;
      switch (WaitReady(conn.socket.get(), events, conn.stopFd, deadline)) {
        case Waited::kReady:
          continue;
        case Waited::kStopped:
          return Fail(what + "stopped");
        case Waited::kDeadline:
          return Fail(what + "timed out");
        case Waited::kFailed:
          return std::unexpected(SocketError(operation));
      }
    }
    // Asked first, since it names the cause, such as an expired certificate, where the error queue
    // says only that verification failed. It stays X509_V_OK for other failures.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return Fail(what + X509_verify_cert_error_string(verify));
    }
    if (err == SSL_ERROR_SYSCALL && SocketErrorPending()) {
      return std::unexpected(SocketError(operation));
    }
    return Fail(what + tlsErrorText());
  }
}

}  // namespace

void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
void SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

// The limit starts afresh for the handshake, after the connect. Without tls, conn.ssl stays null,
// which is how reads and writes choose the plain socket.
Result<Connection> Dial(const std::string& host, const std::string& port,
                        bool tls, std::chrono::nanoseconds limit, int stopFd) {
  auto socket = connectTcp(host, port, limit, stopFd);
  if (!socket) return std::unexpected(socket.error());
  Connection conn;
  conn.socket = std::move(*socket);
  conn.stopFd = stopFd;
  if (tls) {
    const auto deadline = Clock::now() + limit;
    if (auto ok = handshake(conn, host, deadline); !ok) {
      CloseConnection(conn);
      return std::unexpected(ok.error());
    }
  }
  return conn;
}

// Success means all the bytes were handed over; after a failure some may already have gone, and
// the caller is not told how many.
Status WriteAll(Connection& conn, std::string_view bytes,
                Clock::time_point deadline) {
  const int fd = conn.socket.get();
  if (fd < 0) return Fail("write: connection is closed");
  while (!bytes.empty()) {
    short wait = kWritable;
    if (conn.ssl) {
      ERR_clear_error();
      // OpenSSL wants a write that had to wait repeated with the same data: `bytes` shrinks only
      // after progress, so the next round does that.
      const int n = SSL_write(conn.ssl.get(), bytes.data(),
                              static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int err = SSL_get_error(conn.ssl.get(), n);
      // TLS may have to read before it can write; polling for writable here would return at once
      // and spin.
      if (err == SSL_ERROR_WANT_READ) {
        wait = kReadable;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        if (err == SSL_ERROR_SYSCALL && SocketErrorPending()) {
          return std::unexpected(SocketError("write"));
        }
        return Fail("write: " + tlsErrorText());
      }
    } else {
      const long n = SendSome(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && SocketInterrupted()) continue;
      if (n < 0 && !SocketWouldBlock()) {
        return std::unexpected(SocketError("write"));
      }
    }
    switch (WaitReady(fd, wait, conn.stopFd, deadline)) {
      case Waited::kReady:
        break;
      case Waited::kStopped:
        return Fail("write: stopped");
      case Waited::kDeadline:
        return Fail("write: timed out");
      case Waited::kFailed:
        return std::unexpected(SocketError("write"));
    }
  }
  return {};
}

// Returns as soon as something arrives, without filling the buffer: 20 bytes ready for a size of
// 100 give kData with got at 20.
ReadOutcome ReadSome(Connection& conn, char* buf, size_t size,
                     Clock::time_point deadline, size_t& got) {
  got = 0;
  const int fd = conn.socket.get();
  if (fd < 0) return ReadOutcome::kError;
  // Asked before every read, not only before a wait: a server that never
  // pauses cannot hold a stop off.
  if (StopRequested(conn.stopFd)) return ReadOutcome::kStopped;
  // Reads before it waits: TLS may hold decrypted bytes already taken off the socket, which a poll
  // would not see.
  for (;;) {
    short wait = kReadable;
    if (conn.ssl) {
      // SSL_get_error needs the thread's error queue empty. It nearly always
      // is, and looking costs a few dozen instructions where clearing it
      // costs about 800, for every read.
      if (ERR_peek_error() != 0) ERR_clear_error();
      const int n = SSL_read(conn.ssl.get(), buf,
                             static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (n > 0) {
        got = static_cast<size_t>(n);
        return ReadOutcome::kData;
      }
      const int err = SSL_get_error(conn.ssl.get(), n);
      if (err == SSL_ERROR_ZERO_RETURN) return ReadOutcome::kEnd;
      if (err == SSL_ERROR_WANT_WRITE) {
        wait = kWritable;
      } else if (err != SSL_ERROR_WANT_READ) {
        return ReadOutcome::kError;  // includes a peer gone without
                                     // close_notify
      }
    } else {
      const long n = ReceiveSome(fd, buf, size);
      if (n > 0) {
        got = static_cast<size_t>(n);
        return ReadOutcome::kData;
      }
      if (n == 0) return ReadOutcome::kEnd;
      if (SocketInterrupted()) continue;
      if (!SocketWouldBlock()) return ReadOutcome::kError;
    }
    // Ready means only that another try is worthwhile: part of a TLS record yields no data, and
    // the loop waits again under the same deadline.
    switch (WaitReady(fd, wait, conn.stopFd, conn.wakeFd, deadline)) {
      case Waited::kReady:
        break;
      case Waited::kStopped:
        return ReadOutcome::kStopped;
      case Waited::kDeadline:
        return ReadOutcome::kTimeout;
      case Waited::kFailed:
        return ReadOutcome::kError;
    }
  }
}

void CloseConnection(Connection& conn) {
  if (conn.ssl) {
    // One close_notify, not waited on: the socket closes right after.
    ERR_clear_error();
    (void)SSL_shutdown(conn.ssl.get());
    // Shutting down after a failed handshake can queue an error, which would otherwise be left for
    // the thread's next TLS call.
    ERR_clear_error();
  }
  // Freeing the SSL leaves the descriptor open, as SSL_set_fd does not pass on its ownership; the
  // socket is closed last.
  conn.ssl.reset();
  conn.ctx.reset();
  conn.socket.Close();
}

}  // namespace chorusdeck
