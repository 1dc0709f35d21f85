// Waits that a stop request ends, name resolution and this machine's
// addresses.
#pragma once

#include <netdb.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "os/fd.h"

namespace chorusdeck {

#ifdef _WIN32
class Socket;  // a handle of its own kind there, closed with closesocket
#else
// A socket: on POSIX systems a descriptor like any other.
using Socket = Fd;
#endif

// `context` and the system's text for the last failed socket call of this
// thread (errno; WSAGetLastError on Windows).
[[nodiscard]] Error SocketError(std::string_view context);
// True when the last failed socket call of this thread failed only because
// a non-blocking socket had nothing to give or no room to take.
[[nodiscard]] bool SocketWouldBlock();
// True when the last failed socket call was interrupted by a signal and
// may simply be made again.
[[nodiscard]] bool SocketInterrupted();

// One send or receive on a socket: the bytes moved, 0 from a receive at
// the end of the stream, or -1 with the failure left for SocketError. A
// send to a peer that has gone fails; it never raises a signal.
[[nodiscard]] long SendSome(int socket, const char* data, std::size_t size);
[[nodiscard]] long ReceiveSome(int socket, char* data, std::size_t size);

// Two connected stream sockets, blocking, not inherited by child
// processes: a local socket pair, or two ends of a loopback TCP connection
// where the system has no socket pairs. Fails with SocketError(context).
struct SocketPair {
  Socket first;
  Socket second;
};
[[nodiscard]] Result<SocketPair> MakeSocketPair(std::string_view context);

// How a wait ended: the descriptor is ready (or has an error or hung up to
// report), a stop was requested, the deadline passed, or poll failed.
enum class Waited { kReady, kStopped, kDeadline, kFailed };

// Waits until `fd` is ready for `events`, `stopFd` turns readable (or hangs
// up), or `deadline` passes (time_point::max(): no limit), going on after
// EINTR. Either descriptor may be -1: not watched. When both turn ready at
// once the stop wins. kFailed leaves poll's errno in errno.
[[nodiscard]] Waited WaitReady(int fd, short events, int stopFd,
                               std::chrono::steady_clock::time_point deadline);

// True when a stop was requested on `stopFd` (-1: never). Does not wait.
[[nodiscard]] bool StopRequested(int stopFd);

// Waits `wait`, ended early by a stop request on `stopFd` (-1: none).
// False when the stop came first.
bool Pause(int stopFd, std::chrono::nanoseconds wait);

// The addresses getaddrinfo gave, freed with the list.
struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddrinfoFree>;

// The stream-socket addresses of host:port, IPv4 and IPv6; `passive` for
// addresses to listen on. Fails with the resolver's own text.
[[nodiscard]] Result<AddressList> ResolveStream(const std::string& host,
                                                const std::string& port,
                                                bool passive);

// An address of this machine that another computer can reach.
struct LocalAddress {
  std::string interface;  // "eth0"
  std::string address;    // numeric: "192.168.1.20", "fd00::2"
  bool v6 = false;
  friend bool operator==(const LocalAddress&, const LocalAddress&) = default;
};

// The IPv4 and IPv6 addresses of the interfaces that are up, in the order
// the system lists them, but for loopback addresses and IPv6 link-local
// ones (fe80::/10: a browser cannot take the zone they need in a URL).
// Fails with ErrnoError("getifaddrs").
[[nodiscard]] Result<std::vector<LocalAddress>> LocalAddresses();

}  // namespace chorusdeck
