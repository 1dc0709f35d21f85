// Fuzzes the overlay's request handling through the real server: each input
// is sent whole over a loopback connection to one overlay started for the
// run ("127.0.0.1:7070" in it becoming the overlay's own address, so that
// the seeds pass the Host check), the writing side then closed, and whatever
// comes back is read until the server closes or falls silent. Every answer must
// be HTTP, the places stay within their bound, and the server must still serve
// its page after.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "chat_checks.h"
#include "overlay/overlay.h"

namespace {

using namespace chorusdeck;
using chorusdeck::fuzzing::check;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
// A stream or a kept-alive connection sends nothing more: the answer is in.
constexpr int kQuietMs = 20;

Overlay& overlay() {
  static const std::unique_ptr<Overlay> running = [] {
    auto started = Overlay::Start({"127.0.0.1", "0"}, std::string(kKey));
    check(started.has_value(), "the overlay did not start");
    Card card;
    card.n = 1;
    card.nick = "alice";
    card.prompt = "a prompt";
    (*started)->Listener()(card);
    return std::move(*started);
  }();
  return *running;
}

// Sends `bytes`, closes the writing side and returns what came back.
std::string exchange(std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "no socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port =
      htons(static_cast<uint16_t>(std::stoi(overlay().address().port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0,
        "cannot connect to the overlay");
  // The server may answer and close before taking all of it: a refused
  // request stops its reading.
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kQuietMs) <= 0) break;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::string port = overlay().address().port;
  const std::string_view seedHost = "127.0.0.1:7070";
  for (size_t at = input.find(seedHost); at != std::string::npos;
       at = input.find(seedHost, at + 1)) {
    input.replace(at, seedHost.size(), "127.0.0.1:" + port);
  }
  const std::string answer = exchange(input);
  check(answer.empty() || answer.starts_with("HTTP/1."),
        "an answer that is not HTTP");
  check(overlay().feed()->clients() <= kMaxEventClients,
        "more event streams than places");
  const std::string page =
      exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port +
               "\r\nConnection: close\r\n\r\n");
  check(page.starts_with("HTTP/1.1 200 OK\r\n") && page.ends_with("</html>\n"),
        "the page is no longer served");
  return 0;
}
