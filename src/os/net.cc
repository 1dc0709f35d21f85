// The portable part of net.h: what reads the system's address records,
// whose names and layout both systems share, and the waits built on
// WaitReady.
#include "os/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace chorusdeck {

using Clock = std::chrono::steady_clock;

bool StopRequested(int stopFd) {
  // A negative descriptor means there is nothing to ask, so no system call is made.
  if (stopFd < 0) return false;
  // The deadline is the present moment, so WaitReady looks once and comes back; a failed wait also
  // counts as no stop.
  return WaitReady(-1, 0, stopFd, Clock::now()) == Waited::kStopped;
}

bool Pause(int stopFd, std::chrono::nanoseconds wait) {
  // Only a stop gives false; kDeadline and kFailed both give true.
  return WaitReady(-1, 0, stopFd, Clock::now() + wait) != Waited::kStopped;
}

std::optional<SocketAddress> SocketAddressOf(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  SocketAddress found;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // The other 12 bytes keep the zeros they start with, so the defaulted == finds two copies of
    // one IPv4 address equal.
    std::memcpy(found.ip.bytes.data(), &v4->sin_addr, 4);
    found.port = ntohs(v4->sin_port);
    return found;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    found.ip.v6 = true;
    // Only the 16 address bytes are taken: the record's scope id is dropped, so link-local
    // addresses of two interfaces can compare equal.
    std::memcpy(found.ip.bytes.data(), &v6->sin6_addr, 16);
    found.port = ntohs(v6->sin6_port);
    return found;
  }
  return std::nullopt;
}

void AddrinfoFree::operator()(addrinfo* list) const { ::freeaddrinfo(list); }

const addrinfo* NextAddress(const addrinfo* entry) { return entry->ai_next; }

std::optional<SocketAddress> SocketAddressOf(const addrinfo& entry) {
  return SocketAddressOf(entry.ai_addr);
}

}  // namespace chorusdeck
