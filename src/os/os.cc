#include "os/os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace chorusdeck {
namespace {

// The list getifaddrs gave, freed with it.
struct IfaddrsFree {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using InterfaceList = std::unique_ptr<ifaddrs, IfaddrsFree>;

// How long LockWithin sleeps between two tries.
constexpr std::chrono::milliseconds kLockRetry{20};
// Names CreateUniqueFile draws before it gives up on a crowded directory.
constexpr int kNameTries = 100;
constexpr int kSuffixLength = 12;

// kSuffixLength random letters and digits; empty when the system has no
// random bytes to give (errno set).
std::string randomSuffix() {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kSuffixLength];
  ssize_t n;
  do {
    n = ::getrandom(bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    if (n >= 0) errno = EIO;  // a short answer, which getrandom never gives
    return "";
  }
  std::string suffix;
  for (const unsigned char byte : bytes) {
    suffix += kAlphabet[byte % kAlphabet.size()];
  }
  return suffix;
}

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

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

Error ErrnoError(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  message += std::strerror(err);
  return Error{std::move(message)};
}

Error ErrnoError(std::string_view context) {
  return ErrnoError(context, errno);
}

Status WriteFully(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError(context));
    if (n == 0) return Fail(std::string(context) + ": nothing was written");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<Directory> OpenDirectory(std::string path, std::string_view context) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ErrnoError(context));
  return Directory{std::move(fd), std::move(path)};
}

Result<UniqueFile> CreateUniqueFile(const Directory& dir,
                                    std::string_view prefix, mode_t mode,
                                    std::string_view context) {
  for (int tries = 0; tries < kNameTries; ++tries) {
    const std::string suffix = randomSuffix();
    if (suffix.empty()) return std::unexpected(ErrnoError(context));
    std::string name = std::string(prefix) + suffix;
    Fd fd(::openat(dir.fd.get(), name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) return UniqueFile{std::move(fd), std::move(name)};
    if (errno != EEXIST) return std::unexpected(ErrnoError(context));
  }
  return std::unexpected(ErrnoError(context, EEXIST));
}

Result<bool> LockWithin(int fd, std::chrono::nanoseconds wait,
                        std::string_view context) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(ErrnoError(context));
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    // sleep_for sleeps on after a signal: the wait stays within its bound.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(left, kLockRetry));
  }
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

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace chorusdeck
