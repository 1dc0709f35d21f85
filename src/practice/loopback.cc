#include "practice/loopback.h"

#include "os/os.h"

namespace chorusdeck::practice {
namespace {

// Where the practice chat puts the overlay when it can.
constexpr std::uint16_t kOverlayPort = 7070;

}  // namespace

Result<Socket> ListenOnLoopback(std::string& port, std::uint16_t wanted) {
  auto listener = ListenLoopback(wanted, /*backlog=*/4);
  if (!listener) return listener;
  const auto bound = BoundAddress(listener->get(), "getsockname");
  if (!bound) return std::unexpected(bound.error());
  port = std::to_string(bound->port);
  return listener;
}

std::string OverlayPort() {
  std::string port;
  if (ListenOnLoopback(port, kOverlayPort)) return port;
  if (ListenOnLoopback(port)) return port;
  return std::to_string(kOverlayPort);
}

}  // namespace chorusdeck::practice
