// SIO_TCP_INFO's record is declared for Windows 10 1703 and later.
#if !defined(NTDDI_VERSION) || NTDDI_VERSION < 0x0A000003
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <iphlpapi.h>
#include <mstcpip.h>
#include <wincrypt.h>
#include <windows.h>
// After wincrypt.h, whose names OpenSSL's headers take back:
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/fd.h"
#include "os/net.h"
#include "os/windows_text.h"
#include "os/windows_wait.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What Winsock's start-up gave: 0, or the reason it failed. Made once, by
// the first function here that needs sockets; never undone, as sockets may
// be in use until the program ends.
int winsockStart() {
  static const int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

Status startWinsock(std::string_view context) {
  if (const int rc = winsockStart(); rc != 0) {
    return std::unexpected(SystemError(context, static_cast<unsigned>(rc)));
  }
  return {};
}

SOCKET handleOf(int socket) { return static_cast<SOCKET>(socket); }

// Takes ownership of `s`, which must fit an int. Fails with
// SocketError(context) for INVALID_SOCKET.
Result<Socket> owned(SOCKET s, std::string_view context) {
  if (s == INVALID_SOCKET) return std::unexpected(SocketError(context));
  if (s > static_cast<SOCKET>(INT_MAX)) {
    ::closesocket(s);
    return Fail(std::string(context) + ": the socket's handle is too large");
  }
  return Socket(static_cast<int>(s));
}

// A socket no child process inherits. Fails with SocketError(context).
Result<Socket> newSocket(int family, int type, int protocol,
                         std::string_view context) {
  if (auto ok = startWinsock(context); !ok) return std::unexpected(ok.error());
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // A system that does not know the flag: the handle is made
    // uninheritable after.
    s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT,
                             0);
    }
  }
  return owned(s, context);
}

Status setBlocking(int socket, bool blocking, std::string_view context) {
  u_long nonBlocking = blocking ? 0 : 1;
  if (::ioctlsocket(handleOf(socket), FIONBIO, &nonBlocking) != 0) {
    return std::unexpected(SocketError(context));
  }
  return {};
}

Status setOption(int socket, int level, int name, int value,
                 std::string_view context) {
  if (::setsockopt(handleOf(socket), level, name,
                   reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return std::unexpected(SocketError(context));
  }
  return {};
}

// The address `socket` is bound to (`peer`: connected to), as the system
// holds it.
Status addressOf(int socket, bool peer, sockaddr_storage& address,
                 std::string_view context) {
  int length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  const int rc = peer ? ::getpeername(handleOf(socket), raw, &length)
                      : ::getsockname(handleOf(socket), raw, &length);
  if (rc != 0) return std::unexpected(SocketError(context));
  return {};
}

// Milliseconds until `deadline`, capped; INFINITE for none, 0 once it has
// passed.
DWORD millisecondsUntil(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INFINITE;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000'000 ? 1'000'000'000
                                      : static_cast<DWORD>(left.count());
}

// The system's words for `code` alone, without a context.
std::string systemWords(unsigned long code) {
  std::string text = SystemError("", code).message;
  return text.substr(2);  // ": "
}

struct CertStoreClose {
  void operator()(void* store) const { ::CertCloseStore(store, 0); }
};
using CertStore = std::unique_ptr<void, CertStoreClose>;

}  // namespace

timeval* SelectTimeout(Clock::time_point deadline, timeval& room) {
  const DWORD ms = millisecondsUntil(deadline);
  if (ms == INFINITE) return nullptr;
  room.tv_sec = static_cast<long>(ms / 1000);
  room.tv_usec = static_cast<long>(ms % 1000) * 1000;
  return &room;
}

Waited SleepUntil(Clock::time_point deadline) {
  for (;;) {
    const DWORD ms = millisecondsUntil(deadline);
    if (ms == 0) return Waited::kDeadline;
    ::Sleep(ms);
  }
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    (void)Close();
    socket_ = other.Release();
  }
  return *this;
}

int Socket::Release() {
  const int socket = socket_;
  socket_ = -1;
  return socket;
}

int Socket::Close() {
  if (socket_ < 0) return 0;
  const int rc = ::closesocket(handleOf(socket_));
  socket_ = -1;
  return rc == 0 ? 0 : -1;
}

Error SocketError(std::string_view context) {
  // FormatMessage sets the thread's last error, which is Winsock's too: the
  // code is left as it was for SocketWouldBlock and its kin, as errno is
  // elsewhere.
  const int code = ::WSAGetLastError();
  Error error = SystemError(context, static_cast<unsigned>(code));
  ::WSASetLastError(code);
  return error;
}

bool SocketWouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

bool SocketInterrupted() { return ::WSAGetLastError() == WSAEINTR; }

bool SocketErrorPending() { return ::WSAGetLastError() != 0; }

Error SocketTimedOut(std::string_view context) {
  return SystemError(context, WSAETIMEDOUT);
}

long SendSome(int socket, const char* data, std::size_t size) {
  // Windows raises no signal for a peer that has gone.
  const int part = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  return ::send(handleOf(socket), data, part, 0);
}

long ReceiveSome(int socket, char* data, std::size_t size) {
  const int part = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  return ::recv(handleOf(socket), data, part, 0);
}

Result<SocketPair> MakeSocketPair(std::string_view context) {
  // Windows has no socket pairs: a TCP connection on loopback stands in.
  auto listener = newSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, context);
  if (!listener) return std::unexpected(listener.error());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof at;
  if (auto ok = setOption(listener->get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1,
                          context);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (::bind(handleOf(listener->get()), reinterpret_cast<sockaddr*>(&at),
             sizeof at) != 0 ||
      ::listen(handleOf(listener->get()), 1) != 0 ||
      ::getsockname(handleOf(listener->get()), reinterpret_cast<sockaddr*>(&at),
                    &length) != 0) {
    return std::unexpected(SocketError(context));
  }
  auto first = newSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, context);
  if (!first) return std::unexpected(first.error());
  if (::connect(handleOf(first->get()), reinterpret_cast<sockaddr*>(&at),
                sizeof at) != 0) {
    return std::unexpected(SocketError(context));
  }
  sockaddr_storage peer{};
  int peerLength = sizeof peer;
  auto second = owned(::accept(handleOf(listener->get()),
                               reinterpret_cast<sockaddr*>(&peer), &peerLength),
                      context);
  if (!second) return std::unexpected(second.error());
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handleOf(second->get())),
                         HANDLE_FLAG_INHERIT, 0);
  // Any program of this machine may connect to the listener first: the
  // pair stands only when the accepted end is the one connected here.
  sockaddr_storage own{};
  if (auto ok = addressOf(first->get(), /*peer=*/false, own, context); !ok) {
    return std::unexpected(ok.error());
  }
  if (SocketAddressOf(reinterpret_cast<const sockaddr*>(&peer)) !=
      SocketAddressOf(reinterpret_cast<const sockaddr*>(&own))) {
    return Fail(std::string(context) +
                ": another program connected to the pair's listener");
  }
  // Small writes (a wake-up's byte, a line) go at once, as through a pipe.
  for (const Socket* end : {&*first, &*second}) {
    if (auto ok = setOption(end->get(), IPPROTO_TCP, TCP_NODELAY, 1, context);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  return SocketPair{std::move(*first), std::move(*second)};
}

Waited WaitReady(int fd, short events, int stopFd, Clock::time_point deadline) {
  return WaitReady(fd, events, stopFd, -1, deadline);
}

Waited WaitReady(int fd, short events, int stopFd, int wakeFd,
                 Clock::time_point deadline) {
  // select rather than WSAPoll: WSAPoll does not report a connect that
  // failed before Windows 10 2004, and select's except set does.
  const bool watchRead = fd >= 0 && (events & kReadable) != 0;
  const bool watchWrite = fd >= 0 && (events & kWritable) != 0;
  if (!watchRead && !watchWrite && stopFd < 0 && wakeFd < 0) {
    return SleepUntil(deadline);
  }
  for (;;) {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (watchRead) FD_SET(handleOf(fd), &readable);
    if (watchWrite) {
      FD_SET(handleOf(fd), &writable);
      FD_SET(handleOf(fd), &failed);
    }
    if (stopFd >= 0) FD_SET(handleOf(stopFd), &readable);
    if (wakeFd >= 0) FD_SET(handleOf(wakeFd), &readable);
    timeval room{};
    const int n = ::select(0, &readable, &writable, &failed,
                           SelectTimeout(deadline, room));
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
    if (n == SOCKET_ERROR) return Waited::kFailed;
    if (stopFd >= 0 && FD_ISSET(handleOf(stopFd), &readable)) {
      return Waited::kStopped;
    }
    if (fd >= 0 && (FD_ISSET(handleOf(fd), &readable) ||
                    FD_ISSET(handleOf(fd), &writable) ||
                    FD_ISSET(handleOf(fd), &failed))) {
      return Waited::kReady;
    }
    if (wakeFd >= 0 && FD_ISSET(handleOf(wakeFd), &readable)) {
      return Waited::kDeadline;
    }
    // The timeout is capped: a deadline further off is waited for again.
    if (Clock::now() >= deadline) return Waited::kDeadline;
  }
}

Waited WaitAnyReadable(std::span<const int> fds, int stopFd,
                       Clock::time_point deadline, std::size_t& ready) {
  bool any = stopFd >= 0;
  for (const int fd : fds) any = any || fd >= 0;
  if (!any) return SleepUntil(deadline);
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    if (stopFd >= 0) FD_SET(handleOf(stopFd), &readable);
    for (const int fd : fds) {
      if (fd >= 0) FD_SET(handleOf(fd), &readable);
    }
    timeval room{};
    const int n =
        ::select(0, &readable, nullptr, nullptr, SelectTimeout(deadline, room));
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
    if (n == SOCKET_ERROR) return Waited::kFailed;
    if (stopFd >= 0 && FD_ISSET(handleOf(stopFd), &readable)) {
      return Waited::kStopped;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] >= 0 && FD_ISSET(handleOf(fds[i]), &readable)) {
        ready = i;
        return Waited::kReady;
      }
    }
    if (Clock::now() >= deadline) return Waited::kDeadline;
  }
}

Result<Wakeup> Wakeup::Open(std::string_view context) {
  auto pair = MakeSocketPair(context);
  if (!pair) return std::unexpected(pair.error());
  for (const Socket* end : {&pair->first, &pair->second}) {
    if (auto ok = setBlocking(end->get(), false, context); !ok) {
      return std::unexpected(ok.error());
    }
  }
  Wakeup wakeup;
  wakeup.watched_ = std::move(pair->first);
  wakeup.signalled_ = std::move(pair->second);
  return wakeup;
}

void Wakeup::Signal() {
  // A full buffer holds wake-ups enough: this one is not lost.
  const char byte = 1;
  (void)SendSome(signalled_.get(), &byte, 1);
}

bool Wakeup::Take() {
  bool taken = false;
  char bytes[64];
  while (ReceiveSome(watched_.get(), bytes, sizeof bytes) > 0) taken = true;
  return taken;
}

std::optional<IpAddress> ParseIpAddress(const std::string& text) {
  (void)winsockStart();
  IpAddress address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    return address;
  }
  address.v6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    return address;
  }
  return std::nullopt;
}

std::string FormatIpAddress(const IpAddress& address) {
  (void)winsockStart();
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text,
                  sizeof text) == nullptr) {
    return "";
  }
  return text;
}

Result<AddressList> ResolveStream(const std::string& host,
                                  const std::string& port, bool passive) {
  if (const int rc = winsockStart(); rc != 0) {
    return Fail(systemWords(static_cast<unsigned>(rc)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    // Winsock's codes, which FormatMessage knows; gai_strerror's text
    // lives in one buffer for every thread.
    return Fail(systemWords(static_cast<unsigned>(rc)));
  }
  return AddressList(found);
}

Result<Socket> OpenStreamSocket(const addrinfo& entry,
                                std::string_view context) {
  auto s =
      newSocket(entry.ai_family, entry.ai_socktype, entry.ai_protocol, context);
  if (!s) return s;
  if (auto ok = setBlocking(s->get(), false, context); !ok) {
    return std::unexpected(ok.error());
  }
  return s;
}

Result<bool> StartConnect(int socket, const addrinfo& entry,
                          std::string_view context) {
  if (::connect(handleOf(socket), entry.ai_addr,
                static_cast<int>(entry.ai_addrlen)) == 0) {
    return true;
  }
  // A non-blocking connect under way says "would block".
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEINTR) {
    return false;
  }
  return std::unexpected(SocketError(context));
}

Status ConnectResult(int socket, std::string_view context) {
  int err = 0;
  int length = sizeof err;
  if (::getsockopt(handleOf(socket), SOL_SOCKET, SO_ERROR,
                   reinterpret_cast<char*>(&err), &length) != 0) {
    err = ::WSAGetLastError();
  }
  if (err != 0) {
    return std::unexpected(SystemError(context, static_cast<unsigned>(err)));
  }
  return {};
}

Result<Socket> ListenStream(const addrinfo& entry, std::string_view context) {
  auto s =
      newSocket(entry.ai_family, entry.ai_socktype, entry.ai_protocol, context);
  if (!s) return s;
  if (auto ok =
          setOption(s->get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1, context);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (entry.ai_family == AF_INET6) {
    if (auto ok = setOption(s->get(), IPPROTO_IPV6, IPV6_V6ONLY, 0, context);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (::bind(handleOf(s->get()), entry.ai_addr,
             static_cast<int>(entry.ai_addrlen)) != 0 ||
      ::listen(handleOf(s->get()), SOMAXCONN) != 0) {
    return std::unexpected(SocketError(context));
  }
  if (auto ok = setBlocking(s->get(), false, context); !ok) {
    return std::unexpected(ok.error());
  }
  return s;
}

Result<Socket> ListenLoopback(std::uint16_t port, int backlog) {
  auto listener = newSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, "socket");
  if (!listener) return listener;
  constexpr std::string_view kListen = "listen on 127.0.0.1";
  if (auto ok = setOption(listener->get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1,
                          kListen);
      !ok) {
    return std::unexpected(ok.error());
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);  // 0: an ephemeral port
  if (::bind(handleOf(listener->get()), reinterpret_cast<sockaddr*>(&addr),
             sizeof addr) != 0 ||
      ::listen(handleOf(listener->get()), backlog) != 0) {
    return std::unexpected(SocketError(kListen));
  }
  return listener;
}

Result<Socket> AcceptConnection(int listener, std::string_view context) {
  auto client = owned(::accept(handleOf(listener), nullptr, nullptr), context);
  if (!client) return client;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handleOf(client->get())),
                         HANDLE_FLAG_INHERIT, 0);
  if (auto ok = setBlocking(client->get(), false, context); !ok) {
    return std::unexpected(ok.error());
  }
  return client;
}

Result<SocketAddress> BoundAddress(int socket, std::string_view context) {
  sockaddr_storage address{};
  if (auto ok = addressOf(socket, /*peer=*/false, address, context); !ok) {
    return std::unexpected(ok.error());
  }
  auto found = SocketAddressOf(reinterpret_cast<const sockaddr*>(&address));
  if (!found) return Fail(std::string(context) + ": not an IP socket");
  return *found;
}

void ShutdownBoth(int socket) { ::shutdown(handleOf(socket), SD_BOTH); }

bool PeerHasClosed(int socket) {
  // Readable first: a peek is then sure not to wait, whatever the socket's
  // mode.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(handleOf(socket), &readable);
  timeval now{};
  const int n = ::select(0, &readable, nullptr, nullptr, &now);
  if (n == SOCKET_ERROR) return true;
  if (n == 0) return false;
  char byte;
  const int got = ::recv(handleOf(socket), &byte, 1, MSG_PEEK);
  if (got == 0) return true;
  if (got > 0) return false;
  const int err = ::WSAGetLastError();
  return err != WSAEWOULDBLOCK && err != WSAEINTR;
}

void LimitSendBuffer(int socket, int bytes) {
  (void)::setsockopt(handleOf(socket), SOL_SOCKET, SO_SNDBUF,
                     reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

std::optional<SendProgress> SendProgressOf(int socket) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(handleOf(socket), SIO_TCP_INFO, &version, sizeof version,
                 &info, sizeof info, &got, nullptr, nullptr) != 0 ||
      got < sizeof info) {
    return std::nullopt;  // before Windows 10 1703, or not told
  }
  // What the peer has not acknowledged is in flight; what waits to be sent
  // is not told, but a peer that advertises no room is behind on it.
  return SendProgress{.acknowledged = info.BytesOut - info.BytesInFlight,
                      .owing = info.BytesInFlight > 0 || info.SndWnd == 0};
}

Result<std::vector<LocalAddress>> LocalAddresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> room;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the next.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    room = std::make_unique<unsigned char[]>(size);
    rc = ::GetAdaptersAddresses(
        AF_UNSPEC, kFlags, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(room.get()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<LocalAddress>();
  if (rc != NO_ERROR) {
    return std::unexpected(SystemError("GetAdaptersAddresses", rc));
  }
  std::vector<LocalAddress> found;
  for (const auto* adapter =
           reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(room.get());
       adapter != nullptr; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp ||
        adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
      continue;
    }
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast =
             adapter->FirstUnicastAddress;
         unicast != nullptr; unicast = unicast->Next) {
      const auto address = SocketAddressOf(unicast->Address.lpSockaddr);
      if (!address || IsLoopback(address->ip) || IsLinkLocal(address->ip)) {
        continue;
      }
      std::string text = FormatIpAddress(address->ip);
      if (text.empty()) continue;
      found.push_back({.interfaceName = adapter->FriendlyName != nullptr
                                            ? Utf8Text(adapter->FriendlyName)
                                            : "",
                       .address = std::move(text),
                       .v6 = address->ip.v6});
    }
  }
  return found;
}

Status TrustSystemRoots(ssl_ctx_st* ctx) {
  // Not OpenSSL's default places: on Windows they are folders of the
  // library's build that any user may be able to create.
  ERR_clear_error();
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  const CertStore roots(::CertOpenSystemStoreW(0, L"ROOT"));
  if (!roots) {
    return std::unexpected(
        SystemError("CertOpenSystemStore ROOT", ::GetLastError()));
  }
  const CERT_CONTEXT* cert = nullptr;
  // Each call frees the certificate before.
  while ((cert = ::CertEnumCertificatesInStore(roots.get(), cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 =
        d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;             // one OpenSSL cannot read
    (void)X509_STORE_add_cert(trusted, x509);  // fails for a duplicate
    X509_free(x509);
  }
  // As OpenSSL does on other systems: a file that does not load is left
  // out, and the check fails for want of its certificates.
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file && *file) (void)X509_STORE_load_file(trusted, file);
  ERR_clear_error();
  // Found here, before any server is asked: otherwise every check fails
  // with words that name neither the store nor SSL_CERT_FILE.
  if (sk_X509_OBJECT_num(X509_STORE_get0_objects(trusted)) == 0) {
    return Fail(
        std::string("no trusted certificates to check the server's "
                    "certificate against: the system's root certificate "
                    "store is empty and SSL_CERT_FILE ") +
        (file == nullptr ? std::string("is not set")
                         : "names \"" + std::string(file) +
                               "\", which is missing or holds none") +
        "; set SSL_CERT_FILE to a file of trusted certificates (a CA "
        "bundle)");
  }
  return {};
}

}  // namespace chorusdeck
