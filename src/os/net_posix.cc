#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "os/fd.h"
#include "os/net.h"

namespace chorusdeck {
namespace {

// The list getifaddrs gave, freed with it.
struct IfaddrsFree {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using InterfaceList = std::unique_ptr<ifaddrs, IfaddrsFree>;

// The numeric form of an IPv4 or IPv6 address another computer can reach;
// empty for any other, or for a loopback or link-local one.
std::string reachableAddress(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const in_addr& a = reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127) return "";
    if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return "";
    return text;
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return "";
    if (::inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return "";
    return text;
  }
  return "";
}

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` for poll: -1 for none, 0 once it has passed.
int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000'000 ? 1'000'000'000
                                      : static_cast<int>(left.count());
}

}  // namespace

Error SocketError(std::string_view context) { return ErrnoError(context); }

bool SocketWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

bool SocketInterrupted() { return errno == EINTR; }

long SendSome(int socket, const char* data, std::size_t size) {
  return ::send(socket, data, size, MSG_NOSIGNAL);
}

long ReceiveSome(int socket, char* data, std::size_t size) {
  return ::recv(socket, data, size, 0);
}

Result<SocketPair> MakeSocketPair(std::string_view context) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::unexpected(SocketError(context));
  }
  return SocketPair{Socket(ends[0]), Socket(ends[1])};
}

Waited WaitReady(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, pollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Waited::kFailed;
    if (fds[1].revents != 0) return Waited::kStopped;
    if (fds[0].revents != 0) return Waited::kReady;
    // poll's timeout is capped: a deadline further off is waited for again.
    if (Clock::now() >= deadline) return Waited::kDeadline;
  }
}

bool StopRequested(int stopFd) {
  if (stopFd < 0) return false;
  return WaitReady(-1, 0, stopFd, Clock::now()) == Waited::kStopped;
}

bool Pause(int stopFd, std::chrono::nanoseconds wait) {
  return WaitReady(-1, 0, stopFd, Clock::now() + wait) != Waited::kStopped;
}

Result<AddressList> ResolveStream(const std::string& host,
                                  const std::string& port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return Fail(::gai_strerror(rc));
  }
  return AddressList(found);
}

Result<std::vector<LocalAddress>> LocalAddresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::unexpected(ErrnoError("getifaddrs"));
  const InterfaceList list(raw);
  std::vector<LocalAddress> found;
  for (const ifaddrs* i = list.get(); i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 ||
        (i->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    std::string address = reachableAddress(i->ifa_addr);
    if (address.empty()) continue;
    found.push_back({.interface = i->ifa_name != nullptr ? i->ifa_name : "",
                     .address = std::move(address),
                     .v6 = i->ifa_addr->sa_family == AF_INET6});
  }
  return found;
}

}  // namespace chorusdeck
