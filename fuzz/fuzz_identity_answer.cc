// Fuzzes the identity client with whatever a service could answer: each
// input is the whole answer of a one-shot server on loopback, written after
// the request's head has arrived, then the connection is closed. The client
// asks twice (a refresh, then a validation). Each call must come back (no
// crash, no hang, no flood of memory: the sanitizer's limits and libFuzzer's
// -rss_limit_mb and -timeout watch that), a failure must name its operation
// first and be one line, a granted pair must hold only well-formed tokens
// within their bound, and an answer whose head alone is over the bound must
// be a failure, read independently of the client here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "auth/identity.h"
#include "chat_checks.h"
#include "credentials/credentials.h"

namespace {

using namespace chorusdeck;
using chorusdeck::fuzzing::check;

// A listener on 127.0.0.1 that answers each connection with `answer`.
class OneShotServer {
 public:
  OneShotServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd_ >= 0, "no socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    check(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              ::listen(fd_, 4) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
          "cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
  }
  ~OneShotServer() { ::close(fd_); }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  int port() const { return port_; }

  // Accepts one connection, reads its request head, writes `answer` and
  // closes; gives up after `limitMs` without a client.
  void AnswerOnce(std::string_view answer, int limitMs) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limitMs) != 1) return;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, limitMs) != 1) break;
      char buf[4096];
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // A POST's form follows its head; it is short, and the client may well
    // be reading already: it is left unread.
    size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t n = ::send(client, answer.data() + sent,
                               answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the client hung up: a bound it keeps
      sent += static_cast<size_t>(n);
    }
    ::close(client);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Where the first head ends, by the bytes: after its first empty line (a
// bare LF or CR LF ends a line); npos when there is none.
size_t headEnd(std::string_view answer) {
  for (size_t at = 0; at < answer.size();) {
    const size_t lf = answer.find('\n', at);
    if (lf == std::string_view::npos) return lf;
    const std::string_view line = answer.substr(at, lf - at);
    if (at > 0 && (line.empty() || line == "\r")) return lf + 1;
    at = lf + 1;
  }
  return std::string_view::npos;
}

void checkFailure(const Error& error, std::string_view operation) {
  check(error.message.starts_with(std::string(operation) + ": "),
        "a failure does not name its operation first");
  check(error.message.find('\n') == std::string::npos,
        "a failure is more than one line");
}

void checkTokens(const TokenPair& tokens) {
  for (const std::string& token : {tokens.accessToken, tokens.refreshToken}) {
    check(token.size() <= kMaxTokenBytes, "a token over its bound is kept");
    check(token.empty() || IsWellFormedToken(token),
          "a malformed token is kept");
  }
  check(tokens.expiresIn.count() >= 0, "a lifetime below zero is kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const OneShotServer server;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  AuthServer auth;
  auth.base = "http://127.0.0.1:" + std::to_string(server.port());
  auth.tls = false;
  auth.connectTimeout = std::chrono::milliseconds(1000);
  auth.totalTimeout = std::chrono::milliseconds(2000);
  // The head's bound, read here without the client: a first head that does
  // not end within it cannot be an answer.
  const size_t end = headEnd(answer);
  const bool headTooLarge = end == std::string_view::npos ? size > kMaxHeadBytes
                                                          : end > kMaxHeadBytes;

  std::thread answering([&] { server.AnswerOnce(answer, 2000); });
  const auto refreshed = RefreshToken(auth, "client", "refresh");
  answering.join();
  if (!refreshed) {
    checkFailure(refreshed.error(), "POST /oauth2/token");
  } else {
    check(!headTooLarge, "an answer over the head's bound was taken");
    if (refreshed->kind == TokenAnswer::kGranted)
      checkTokens(refreshed->tokens);
  }

  answering = std::thread([&] { server.AnswerOnce(answer, 2000); });
  const auto validated = ValidateToken(auth, "token");
  answering.join();
  if (!validated) {
    checkFailure(validated.error(), "GET /oauth2/validate");
  } else {
    check(!headTooLarge, "an answer over the head's bound was taken");
    check(validated->expiresIn.count() >= 0, "a lifetime below zero is kept");
  }
  return 0;
}
