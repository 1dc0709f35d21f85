/*
 * Carries out the socket calls of net.h on Linux, with poll for the waits, an eventfd for the
 * wake-up and OpenSSL's own paths for the trust store. A new descriptor goes straight into a
 * Socket, so each early return closes it. Failures travel in errno from the system call to
 * SocketError, so nothing that may change errno can come between the two. Both forms of WaitReady
 * share one loop, which works out poll's timeout anew from the deadline on each round. The lists
 * of getaddrinfo and getifaddrs have owners that free them, and addresses are read out of them
 * through SocketAddressOf.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/tcp.h>  // TCP_INFO with tcpi_bytes_acked, which glibc's lacks
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "os/fd.h"
#include "os/net.h"

namespace chorusdeck {
namespace {

// WaitReady hands its `events` to poll untranslated, which is right only while these values agree.
static_assert(kReadable == POLLIN && kWritable == POLLOUT);

// The list getifaddrs gave, freed with it.
struct IfaddrsFree {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using InterfaceList = std::unique_ptr<ifaddrs, IfaddrsFree>;

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` for poll: -1 for none, 0 once it has passed.
int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounded up: with 0.4 ms left the timeout is 1, where rounding down would give 0 and make the
  // caller's loop spin until the deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // The cap, about 11.5 days, keeps the count within an int; the waiting loops compare the clock
  // with the deadline and poll again.
  return left.count() > 1'000'000'000 ? 1'000'000'000
                                      : static_cast<int>(left.count());
}

// True when a folder of `folders` (':' between them, as OpenSSL takes them)
// holds a certificate under its subject's hash ("5ad8a5d6.0"): OpenSSL
// reads those only when a check asks for one.
bool hashedCertificatesIn(std::string_view folders) {
  while (!folders.empty()) {
    const size_t colon = folders.find(':');
    const std::string folder(folders.substr(0, colon));
    // For "a:b" this leaves "b"; after the last folder nothing is left, which ends the loop.
    folders.remove_prefix(colon == std::string_view::npos ? folders.size()
                                                          : colon + 1);
    // With an error code in place of exceptions, a folder that is missing or cannot be read ends
    // its own loop and the next one is tried.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const size_t dot = name.find('.');
      // "5ad8a5d6.0" passes: the dot is at 8, the first character that is not a hex digit is that
      // dot, and only digits follow. The size test demands at least one digit after the dot.
      // "5ad8a5d6.r0", the form used for revocation lists, fails on the "r". Only the name is
      // judged; the file is not opened.
      if (dot == 8 && name.size() > 9 &&
          name.find_first_not_of("0123456789abcdef") == dot &&
          name.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// Why no certificate is trusted, and what mends it; the operation comes
// before it.
std::string noTrustedCertificates() {
  std::string text =
      "no trusted certificates to check the server's certificate against: ";
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (file == nullptr) {
    return text + "SSL_CERT_FILE is not set and the system's CA bundle " +
           X509_get_default_cert_file() +
           " is missing or empty; install it (on Debian and Ubuntu the "
           "package ca-certificates, /etc/ssl/certs/ca-certificates.crt) or "
           "set SSL_CERT_FILE to a file of trusted certificates";
  }
  return text + "SSL_CERT_FILE names \"" + file +
         "\", which is missing or holds none; set SSL_CERT_FILE to a file of "
         "trusted certificates, such as the CA bundle "
         "/etc/ssl/certs/ca-certificates.crt (on Debian and Ubuntu the "
         "package ca-certificates), or unset it";
}

}  // namespace

Error SocketError(std::string_view context) { return ErrnoError(context); }

// POSIX lets the two codes differ, so both are tested.
bool SocketWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

bool SocketInterrupted() { return errno == EINTR; }

// Calls that succeed do not reset errno, so the answer means something only if errno was cleared
// before the call in question.
bool SocketErrorPending() { return errno != 0; }

Error SocketTimedOut(std::string_view context) {
  // A poll that runs out sets no errno, so the code is given outright.
  return ErrnoError(context, ETIMEDOUT);
}

long SendSome(int socket, const char* data, std::size_t size) {
  // Without MSG_NOSIGNAL, a send to a peer that has gone would raise SIGPIPE, which by default
  // ends the process; with it the call fails with EPIPE.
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
  return WaitReady(fd, events, stopFd, -1, deadline);
}

Waited WaitReady(int fd, short events, int stopFd, int wakeFd,
                 Clock::time_point deadline) {
  for (;;) {
    // poll passes over a negative descriptor and leaves its revents 0, so a -1 here needs no case
    // of its own.
    pollfd fds[3] = {{fd, events, 0}, {stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 3, pollTimeout(deadline));
    // The next round takes its timeout from the deadline again, so signals do not lengthen the
    // wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Waited::kFailed;
    // The order of these tests is the priority: stop, then the socket, then the wake-up. Any
    // nonzero revents counts, since poll reports errors and hang-ups unasked. A wake-up that loses
    // to the socket is not used up, as nothing here reads from `wakeFd`.
    if (fds[1].revents != 0) return Waited::kStopped;
    if (fds[0].revents != 0) return Waited::kReady;
    if (fds[2].revents != 0) return Waited::kDeadline;
    // poll's timeout is capped: a deadline further off is waited for again.
    if (Clock::now() >= deadline) return Waited::kDeadline;
  }
}

Waited WaitAnyReadable(std::span<const int> fds, int stopFd,
                       Clock::time_point deadline, std::size_t& ready) {
  std::vector<pollfd> polled;
  // The stop descriptor takes slot 0, so fds[k] sits in slot k + 1. With fds {7, 9} and 9
  // readable, slot 2 answers and `ready` becomes 1.
  polled.push_back({stopFd, POLLIN, 0});
  for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
  for (;;) {
    const int n = ::poll(polled.data(), polled.size(), pollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Waited::kFailed;
    if (polled[0].revents != 0) return Waited::kStopped;
    // When several are ready, the first in the order of `fds` is reported.
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents != 0) {
        ready = i - 1;
        return Waited::kReady;
      }
    }
    if (Clock::now() >= deadline) return Waited::kDeadline;
  }
}

Result<Wakeup> Wakeup::Open(std::string_view context) {
  Wakeup wakeup;
  // EFD_NONBLOCK keeps Take from blocking when nothing was signalled, and Signal when the counter
  // is full. `signalled_` stays empty, as an eventfd is read and written through one descriptor.
  wakeup.watched_ = Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeup.watched_.valid()) return std::unexpected(ErrnoError(context));
  return wakeup;
}

void Wakeup::Signal() {
  // A counter that cannot grow further is still readable: the wake-up is
  // not lost.
  (void)::eventfd_write(watched_.get(), 1);
}

bool Wakeup::Take() {
  // The read returns the whole count and sets it to 0, so three Signals give one true Take; at 0
  // it fails and Take returns false.
  eventfd_t count;
  return ::eventfd_read(watched_.get(), &count) == 0;
}

std::optional<IpAddress> ParseIpAddress(const std::string& text) {
  IpAddress address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    return address;
  }
  // The IPv6 attempt, when it succeeds, writes all 16 bytes, so nothing of the IPv4 attempt can
  // remain.
  address.v6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    return address;
  }
  return std::nullopt;
}

std::string FormatIpAddress(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text,
                  sizeof text) == nullptr) {
    // An empty text stands for failure; LocalAddresses leaves such an address out.
    return "";
  }
  return text;
}

Result<AddressList> ResolveStream(const std::string& host,
                                  const std::string& port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list an address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return Fail(::gai_strerror(rc));
  }
  return AddressList(found);
}

Result<Socket> OpenStreamSocket(const addrinfo& entry,
                                std::string_view context) {
  // Setting both flags in the socket call leaves no moment in which another thread could start a
  // child process that inherits the descriptor.
  Socket s(::socket(entry.ai_family,
                    entry.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    entry.ai_protocol));
  if (!s.valid()) return std::unexpected(SocketError(context));
  return s;
}

Result<bool> StartConnect(int socket, const addrinfo& entry,
                          std::string_view context) {
  if (::connect(socket, entry.ai_addr, entry.ai_addrlen) == 0) return true;
  // After EINTR the kernel goes on connecting, and a second connect would fail with EALREADY; so
  // this too is reported as under way.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return std::unexpected(SocketError(context));
}

Status ConnectResult(int socket, std::string_view context) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the reason can be had only once: a second call would
  // report success.
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    err = errno;
  }
  if (err != 0) return std::unexpected(ErrnoError(context, err));
  return {};
}

Result<Socket> ListenStream(const addrinfo& entry, std::string_view context) {
  Socket s(::socket(entry.ai_family,
                    entry.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    entry.ai_protocol));
  if (!s.valid()) return std::unexpected(SocketError(context));
  // The option must be set before bind, which is what would refuse an address still held by old
  // connections in TIME_WAIT.
  const int yes = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(s.get(), entry.ai_addr, entry.ai_addrlen) != 0 ||
      ::listen(s.get(), SOMAXCONN) != 0) {
    return std::unexpected(SocketError(context));
  }
  return s;
}

Result<Socket> ListenLoopback(std::uint16_t port, int backlog) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(SocketError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);  // 0: an ephemeral port
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
          0 ||
      ::listen(listener.get(), backlog) != 0) {
    return std::unexpected(SocketError("listen on 127.0.0.1"));
  }
  return listener;
}

Result<Socket> AcceptConnection(int listener, std::string_view context) {
  // On Linux an accepted socket does not take over the listener's non-blocking mode, so the flags
  // are given here again.
  Socket client(
      ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!client.valid()) return std::unexpected(SocketError(context));
  return client;
}

Result<SocketAddress> BoundAddress(int socket, std::string_view context) {
  // Large enough for an address of any family; a plain sockaddr would cut an IPv6 one short.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(SocketError(context));
  }
  auto found = SocketAddressOf(reinterpret_cast<const sockaddr*>(&addr));
  // getsockname succeeded here, so errno has no reason to give; an end of MakeSocketPair, a Unix
  // socket, would come this way.
  if (!found) return Fail(std::string(context) + ": not an IP socket");
  return *found;
}

void ShutdownBoth(int socket) { ::shutdown(socket, SHUT_RDWR); }

bool PeerHasClosed(int socket) {
  char byte;
  // MSG_PEEK leaves the byte for the next real read. Data still waiting gives 1 and so false: the
  // end of the stream shows only once everything before it has been read.
  const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 ||
         (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void LimitSendBuffer(int socket, int bytes) {
  (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::optional<SendProgress> SendProgressOf(int socket) {
  // Zeroed first, because an older kernel may fill in only the front part of the record; fields it
  // does not know then read as 0.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    return std::nullopt;
  }
  return SendProgress{
      .acknowledged = info.tcpi_bytes_acked,
      .owing = info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0};
}

Result<std::vector<LocalAddress>> LocalAddresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::unexpected(ErrnoError("getifaddrs"));
  const InterfaceList list(raw);
  std::vector<LocalAddress> found;
  for (const ifaddrs* i = list.get(); i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before it is used.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 ||
        (i->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    const auto address = SocketAddressOf(i->ifa_addr);
    // Linux also lists each interface's link-layer record, for which SocketAddressOf returns
    // nothing.
    if (!address || IsLoopback(address->ip) || IsLinkLocal(address->ip)) {
      continue;
    }
    std::string text = FormatIpAddress(address->ip);
    if (text.empty()) continue;
    // The name is copied into a string, since the list it points into is freed on return.
    found.push_back({.interfaceName = i->ifa_name != nullptr ? i->ifa_name : "",
                     .address = std::move(text),
                     .v6 = address->ip.v6});
  }
  return found;
}

Status TrustSystemRoots(ssl_ctx_st* ctx) {
  // Errors left by earlier OpenSSL calls would otherwise turn up in the text below.
  ERR_clear_error();
  // SSL_CERT_FILE and SSL_CERT_DIR are read here, by OpenSSL itself.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    const std::string text = TlsErrorText();
    return Fail(text.empty() ? "cannot load the trusted certificates" : text);
  }
  // Found here, before any server is asked: otherwise every check fails
  // with words that name neither the bundle nor SSL_CERT_FILE.
  if (sk_X509_OBJECT_num(
          X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))) == 0) {
    // A missing bundle does not make the call above fail, hence the count. An empty store can
    // still be in order, as certificates in hashed folders are loaded only on demand; so the
    // folders are searched before giving up.
    const char* folders = std::getenv(X509_get_default_cert_dir_env());
    if (!hashedCertificatesIn(
            folders != nullptr ? folders : X509_get_default_cert_dir())) {
      return Fail(noTrustedCertificates());
    }
  }
  return {};
}

}  // namespace chorusdeck
