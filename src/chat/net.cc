#include "chat/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

std::string tlsErrorText() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "connection closed during the handshake" : text;
}

bool isIpLiteral(const std::string& host) {
  in6_addr addr6;
  in_addr addr4;
  return inet_pton(AF_INET, host.c_str(), &addr4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &addr6) == 1;
}

Result<Fd> connectTcp(const std::string& host, const std::string& port,
                      std::chrono::nanoseconds limit, int stopFd) {
  const std::string where = host + ":" + port;
  auto list = ResolveStream(host, port, /*passive=*/false);
  if (!list) return Fail("dial tcp " + where + ": " + list.error().message);
  Error last{"dial tcp " + where + ": no address"};
  for (const addrinfo& entry : *list) {
    const addrinfo* a = &entry;
    // Non-blocking from the start: every wait is a poll that a stop request
    // ends, the connect's included.
    Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  a->ai_protocol));
    if (!s.valid()) {
      last = ErrnoError("dial tcp " + where);
      continue;
    }
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      // Interrupted, the connect goes on as if it were in progress.
      if (errno != EINPROGRESS && errno != EINTR) {
        last = ErrnoError("dial tcp " + where);
        continue;
      }
      // A deadline of its own: the system would wait minutes for an
      // address that drops the connect.
      const Waited waited =
          WaitReady(s.get(), POLLOUT, stopFd, Clock::now() + limit);
      if (waited == Waited::kStopped) {
        return Fail("dial tcp " + where + ": stopped");
      }
      if (waited == Waited::kDeadline) {
        last = ErrnoError("dial tcp " + where, ETIMEDOUT);
        continue;
      }
      if (waited != Waited::kReady) {
        last = ErrnoError("dial tcp " + where);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
      if (err != 0) {
        last = ErrnoError("dial tcp " + where, err);
        continue;
      }
    }
    return s;
  }
  return std::unexpected(last);
}

Status handshake(Connection& conn, const std::string& host,
                 Clock::time_point deadline) {
  const std::string operation = "tls handshake with " + host;
  const std::string what = operation + ": ";
  ERR_clear_error();
  conn.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!conn.ctx) return Fail(what + tlsErrorText());
  SSL_CTX_set_min_proto_version(conn.ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(conn.ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(conn.ctx.get()) != 1) {
    return Fail(what + tlsErrorText());
  }
  conn.ssl.reset(SSL_new(conn.ctx.get()));
  if (!conn.ssl || SSL_set_fd(conn.ssl.get(), conn.socket.get()) != 1) {
    return Fail(what + tlsErrorText());
  }
  SSL* ssl = conn.ssl.get();
  if (isIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Fail(what + tlsErrorText());
    }
  } else if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
             SSL_set1_host(ssl, host.c_str()) != 1) {
    return Fail(what + tlsErrorText());
  }
  for (;;) {
    const int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const short events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      switch (WaitReady(conn.socket.get(), events, conn.stopFd, deadline)) {
        case Waited::kReady:
          continue;
        case Waited::kStopped:
          return Fail(what + "stopped");
        case Waited::kDeadline:
          return Fail(what + "timed out");
        case Waited::kFailed:
          return std::unexpected(ErrnoError(operation));
      }
    }
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return Fail(what + X509_verify_cert_error_string(verify));
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) {
      return std::unexpected(ErrnoError(operation));
    }
    return Fail(what + tlsErrorText());
  }
}

}  // namespace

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

Status WriteAll(Connection& conn, std::string_view bytes,
                Clock::time_point deadline) {
  const int fd = conn.socket.get();
  if (fd < 0) return Fail("write: connection is closed");
  while (!bytes.empty()) {
    short wait = POLLOUT;
    if (conn.ssl) {
      ERR_clear_error();
      const int n = SSL_write(conn.ssl.get(), bytes.data(),
                              static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int err = SSL_get_error(conn.ssl.get(), n);
      if (err == SSL_ERROR_WANT_READ) {
        wait = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        if (err == SSL_ERROR_SYSCALL && errno != 0) {
          return std::unexpected(ErrnoError("write"));
        }
        return Fail("write: " + tlsErrorText());
      }
    } else {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(ErrnoError("write"));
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
        return std::unexpected(ErrnoError("write"));
    }
  }
  return {};
}

ReadOutcome ReadSome(Connection& conn, char* buf, size_t size,
                     Clock::time_point deadline, size_t& got) {
  got = 0;
  const int fd = conn.socket.get();
  if (fd < 0) return ReadOutcome::kError;
  // Asked before every read, not only before a wait: a server that never
  // pauses cannot hold a stop off.
  if (StopRequested(conn.stopFd)) return ReadOutcome::kStopped;
  for (;;) {
    short wait = POLLIN;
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
        wait = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        return ReadOutcome::kError;  // includes a peer gone without
                                     // close_notify
      }
    } else {
      const ssize_t n = ::recv(fd, buf, size, 0);
      if (n > 0) {
        got = static_cast<size_t>(n);
        return ReadOutcome::kData;
      }
      if (n == 0) return ReadOutcome::kEnd;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadOutcome::kError;
    }
    switch (WaitReady(fd, wait, conn.stopFd, deadline)) {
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
    ERR_clear_error();
  }
  conn.ssl.reset();
  conn.ctx.reset();
  conn.socket.Close();
}

}  // namespace chorusdeck
