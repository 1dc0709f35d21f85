// Sockets: their owner, connects and listeners, waits that a stop request
// ends, name resolution, addresses, this machine's addresses, and the trust
// store of TLS connections.
//
// No system header comes in through here: the system's address records
// (addrinfo, sockaddr) and OpenSSL's types are only named, and the
// functions below are the one way the rest of the program looks inside
// them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "os/fd.h"

struct addrinfo;
struct sockaddr;
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace chorusdeck {

#ifdef _WIN32
// A move-only socket, closed with closesocket on destruction and when
// another is moved into it; -1 when empty. It holds the SOCKET as an int,
// as OpenSSL's SSL_set_fd and the rest of the program take one: every
// function here that makes a socket checks that its handle fits.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int socket) : socket_(socket) {}
  Socket(Socket&& other) noexcept : socket_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { (void)Close(); }

  int get() const { return socket_; }
  bool valid() const { return socket_ >= 0; }
  // Gives up ownership: returns the socket and holds -1.
  int Release();
  // Closes the socket once and returns closesocket's result: 0, or -1
  // with the reason left for SocketError. 0 when empty.
  int Close();

 private:
  int socket_ = -1;
};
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
// True when this thread's socket error code is set. OpenSSL clears it
// before each read or write it makes on the socket, so after a TLS call
// that failed in the system it tells a socket that failed (true) from a
// peer that went without a word (false).
[[nodiscard]] bool SocketErrorPending();
// `context` and the system's words for a wait that ran out ("Connection
// timed out").
[[nodiscard]] Error SocketTimedOut(std::string_view context);

// One send or receive on a socket: the bytes moved, 0 from a receive at
// the end of the stream, or -1 with the failure left for SocketError. A
// send to a peer that has gone fails; it never raises a signal.
[[nodiscard]] long SendSome(int socket, const char* data, std::size_t size);
[[nodiscard]] long ReceiveSome(int socket, char* data, std::size_t size);

// Two connected stream sockets, blocking, not inherited by child
// processes: a local socket pair, or two ends of a loopback TCP connection
// (without Nagle's delay) where the system has no socket pairs, the
// accepted end checked to be the connecting one. Fails with
// SocketError(context).
struct SocketPair {
  Socket first;
  Socket second;
};
[[nodiscard]] Result<SocketPair> MakeSocketPair(std::string_view context);

// What WaitReady waits for on its socket, as poll's POLLIN and POLLOUT.
inline constexpr short kReadable = 0x001;
inline constexpr short kWritable = 0x004;

// How a wait ended: the descriptor is ready (or has an error or hung up to
// report), a stop was requested, the deadline passed, or the wait failed.
enum class Waited { kReady, kStopped, kDeadline, kFailed };

// Waits until `fd` is ready for `events` (kReadable, kWritable or both; a
// connect under way is ready, failed or not, once writable), `stopFd`
// turns readable (or hangs up), or `deadline` passes (time_point::max():
// no limit), going on after EINTR. Either descriptor may be -1: not
// watched. When both turn ready at once the stop wins. kFailed leaves the
// wait's failure for SocketError. On Windows both must be sockets.
[[nodiscard]] Waited WaitReady(int fd, short events, int stopFd,
                               std::chrono::steady_clock::time_point deadline);
// The same, also ended when `wakeFd` turns readable (-1: not watched),
// which it reports as kDeadline: the caller looks at its work and waits
// again.
[[nodiscard]] Waited WaitReady(int fd, short events, int stopFd, int wakeFd,
                               std::chrono::steady_clock::time_point deadline);

// Waits as WaitReady does, for any of `fds` to turn readable (or report an
// error or a hang-up); on kReady, `ready` is the index of one that did.
[[nodiscard]] Waited WaitAnyReadable(
    std::span<const int> fds, int stopFd,
    std::chrono::steady_clock::time_point deadline, std::size_t& ready);

// True when a stop was requested on `stopFd` (-1: never). Does not wait.
[[nodiscard]] bool StopRequested(int stopFd);

// Waits `wait`, ended early by a stop request on `stopFd` (-1: none).
// False when the stop came first.
bool Pause(int stopFd, std::chrono::nanoseconds wait);

// A wake-up for a loop that waits in WaitReady or WaitHttpServer
// (os/http_wait.h): fd()
// turns readable once Signal is called, from any thread, and stays so
// until Take. An eventfd where there is one, else a socket pair.
class Wakeup {
 public:
  Wakeup() = default;
  // Fails with SocketError(context).
  [[nodiscard]] static Result<Wakeup> Open(std::string_view context);

  int fd() const { return watched_.get(); }
  bool valid() const { return watched_.valid(); }
  // Never blocks: a wake-up already waiting is as good as a new one.
  void Signal();
  // True when a wake-up was waiting; fd() is no longer readable after.
  bool Take();

 private:
  Socket watched_;
  Socket signalled_;  // the other end, where the wake-up is a socket pair
};

// An IPv4 or IPv6 address: its 4 or 16 bytes, in network order.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The address written in numeric form ("192.168.1.20", "fd00::2"), as
// inet_pton reads it; nothing for any other text (a name, a zone, a
// prefix length).
[[nodiscard]] std::optional<IpAddress> ParseIpAddress(const std::string& text);
// The numeric form, as inet_ntop writes it: "127.0.0.1", "::1".
[[nodiscard]] std::string FormatIpAddress(const IpAddress& address);

// 127.0.0.0/8 and ::1.
inline bool IsLoopback(const IpAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}
// 0.0.0.0 and ::, every address of the machine to a listener.
inline bool IsUnspecified(const IpAddress& a) {
  for (size_t i = 0; i < (a.v6 ? 16u : 4u); ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}
// fe80::/10.
inline bool IsLinkLocal(const IpAddress& a) {
  return a.v6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}
// The IPv4 address an IPv4-mapped IPv6 one (::ffff:a.b.c.d) stands for;
// the address itself for any other.
inline IpAddress WithoutIpv4Mapping(const IpAddress& a) {
  if (!a.v6) return a;
  for (size_t i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return a;
  }
  if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return a;
  IpAddress v4;
  for (size_t i = 0; i < 4; ++i) v4.bytes[i] = a.bytes[12 + i];
  return v4;
}

// An address and port of a socket.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The IPv4 or IPv6 address in the system's record `address` (as a server
// library hands out a peer's); nothing for another family or null.
[[nodiscard]] std::optional<SocketAddress> SocketAddressOf(
    const sockaddr* address);

// The addresses getaddrinfo gave, in its order, freed with the list; each
// entry is handed on as `const addrinfo&` to the functions below.
struct AddrinfoFree {
  void operator()(addrinfo* list) const;
};
// The entry after `entry` in its list; null after the last.
[[nodiscard]] const addrinfo* NextAddress(const addrinfo* entry);
class AddressList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = addrinfo;
    using difference_type = std::ptrdiff_t;
    using pointer = const addrinfo*;
    using reference = const addrinfo&;
    Iterator() = default;
    explicit Iterator(const addrinfo* at) : at_(at) {}
    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    Iterator& operator++() {
      at_ = NextAddress(at_);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    const addrinfo* at_ = nullptr;
  };

  AddressList() = default;
  explicit AddressList(addrinfo* list) : list_(list) {}
  Iterator begin() const { return Iterator(list_.get()); }
  Iterator end() const { return Iterator(); }
  bool empty() const { return list_ == nullptr; }

 private:
  std::unique_ptr<addrinfo, AddrinfoFree> list_;
};

// The stream-socket addresses of host:port, IPv4 and IPv6; `passive` for
// addresses to listen on. Fails with the resolver's own text.
[[nodiscard]] Result<AddressList> ResolveStream(const std::string& host,
                                                const std::string& port,
                                                bool passive);

// The IP address and port of an entry of the list; nothing for another
// family.
[[nodiscard]] std::optional<SocketAddress> SocketAddressOf(
    const addrinfo& entry);

// A non-blocking socket of the entry's family, type and protocol, not
// inherited by child processes. Fails with SocketError(context).
[[nodiscard]] Result<Socket> OpenStreamSocket(const addrinfo& entry,
                                              std::string_view context);

// Starts connecting the non-blocking `socket` to the entry's address:
// true when the connection stands at once, false when it is under way
// (interrupted, it goes on as if it were), to be waited for with
// WaitReady(kWritable) and then ConnectResult. Fails with
// SocketError(context).
[[nodiscard]] Result<bool> StartConnect(int socket, const addrinfo& entry,
                                        std::string_view context);

// How a connect under way ended once the socket turned writable: fails
// with the system's words for the reason it failed (SO_ERROR's), with
// `context`.
[[nodiscard]] Status ConnectResult(int socket, std::string_view context);

// A non-blocking socket, not inherited by child processes, bound to the
// entry's address and listening (backlog SOMAXCONN). A server restarted at
// once can bind again (POSIX: SO_REUSEADDR, but not SO_REUSEPORT, with
// which a second server would share the port instead of failing), and no
// other program can take the port from under it (Windows:
// SO_EXCLUSIVEADDRUSE, as its SO_REUSEADDR would allow just that). An IPv6
// socket takes IPv4 connections too (Windows' default is the other).
// Fails with SocketError(context).
[[nodiscard]] Result<Socket> ListenStream(const addrinfo& entry,
                                          std::string_view context);

// A blocking socket, not inherited by child processes, listening on
// 127.0.0.1:`port` (0: a port the system picks) with room for `backlog`
// waiting connections; on Windows with SO_EXCLUSIVEADDRUSE. Fails with
// SocketError("socket") or SocketError("listen on 127.0.0.1").
[[nodiscard]] Result<Socket> ListenLoopback(std::uint16_t port, int backlog);

// The next connection waiting on `listener`, as a non-blocking socket not
// inherited by child processes. Fails with SocketError(context), also when
// none waits on a non-blocking listener (SocketWouldBlock then says so).
[[nodiscard]] Result<Socket> AcceptConnection(int listener,
                                              std::string_view context);

// The address and port `socket` is bound to. Fails with
// SocketError(context).
[[nodiscard]] Result<SocketAddress> BoundAddress(int socket,
                                                 std::string_view context);

// Shuts both directions of the connected `socket` down; the peer sees the
// end of the stream, and the socket's owner finds it closed at its next
// look. A socket already disconnected stays so: nothing to report.
void ShutdownBoth(int socket);

// True when the peer of the connected, non-blocking `socket` has closed its
// side or the socket has failed; looks without waiting and takes nothing.
[[nodiscard]] bool PeerHasClosed(int socket);

// Asks the system to hold at most about `bytes` of what `socket` sends and
// its peer has not acknowledged (SO_SNDBUF; Linux doubles it for its own
// bookkeeping). A peer that takes nothing then holds up the sender sooner.
// Best effort: a refusal changes nothing.
void LimitSendBuffer(int socket, int bytes);

// How far the peer of a connected TCP socket has taken what was sent to it.
struct SendProgress {
  std::uint64_t acknowledged = 0;  // bytes it has acknowledged, in all
  bool owing = false;  // sent or waiting to be sent, not acknowledged yet
};
// Nothing where the system cannot tell, or the question fails.
[[nodiscard]] std::optional<SendProgress> SendProgressOf(int socket);

// An address of this machine that another computer can reach.
struct LocalAddress {
  // "eth0"; on Windows the adapter's name, "Ethernet". (Not `interface`:
  // Windows' COM headers make that word a macro.)
  std::string interfaceName;
  std::string address;  // numeric: "192.168.1.20", "fd00::2"
  bool v6 = false;
  friend bool operator==(const LocalAddress&, const LocalAddress&) = default;
};

// The IPv4 and IPv6 addresses of the interfaces that are up, in the order
// the system lists them, but for loopback addresses and IPv6 link-local
// ones (fe80::/10: a browser cannot take the zone they need in a URL).
// Fails with ErrnoError("getifaddrs") (Windows:
// SystemError("GetAdaptersAddresses", code)).
[[nodiscard]] Result<std::vector<LocalAddress>> LocalAddresses();

// Makes `ctx` trust the system's root certificates: on POSIX OpenSSL's
// default places (SSL_CERT_FILE and SSL_CERT_DIR, when set, in place of
// the default file and folder); on Windows the ROOT store of the system,
// and the file SSL_CERT_FILE names when it is set. Fails with OpenSSL's
// (or Windows') words, OpenSSL's error queue emptied; when none of those
// places holds a certificate, with "no trusted certificates to check the
// server's certificate against: " and what SSL_CERT_FILE names, and how to
// mend it (the CA bundle, SSL_CERT_FILE).
[[nodiscard]] Status TrustSystemRoots(ssl_ctx_st* ctx);

// OpenSSL's words for what its error queue holds, "; " between them,
// emptying it; empty when it holds nothing.
std::string TlsErrorText();

}  // namespace chorusdeck
