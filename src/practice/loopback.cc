#include "practice/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "os/os.h"

namespace chorusdeck::practice {
namespace {

// Where the practice chat puts the overlay when it can.
constexpr std::uint16_t kOverlayPort = 7070;

}  // namespace

Result<Fd> ListenOnLoopback(std::string& port, std::uint16_t wanted) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(ErrnoError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(wanted);  // 0: an ephemeral port
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
          0 ||
      ::listen(listener.get(), 4) != 0) {
    return std::unexpected(ErrnoError("listen on 127.0.0.1"));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) !=
      0) {
    return std::unexpected(ErrnoError("getsockname"));
  }
  port = std::to_string(ntohs(addr.sin_port));
  return listener;
}

std::string OverlayPort() {
  std::string port;
  if (ListenOnLoopback(port, kOverlayPort)) return port;
  if (ListenOnLoopback(port)) return port;
  return std::to_string(kOverlayPort);
}

}  // namespace chorusdeck::practice
