#include "os/os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <future>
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

// Closes every descriptor of the calling thread's table but `keep`.
void closeAllBut(std::array<int, 3> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 0;
  for (const int fd : keep) {
    if (static_cast<unsigned>(fd) > from) {
      ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    }
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// The stop signals' thread: the first signal's number goes out on `stop`,
// which then closes; the second ends the process. Returns once `quit` is
// readable. It first takes a table of descriptors of its own, holding only
// these three, and tells `ready` whether it did: while two threads share
// one table, every read and write of the chat thread pays for a reference
// to its file and a lock (see BENCHMARKS.md, "The stop signals' thread").
void takeStopSignals(int signalsFd, int quit, int stopFd,
                     std::promise<bool> ready) {
  const bool own = ::unshare(CLONE_FILES) == 0;
  if (own) closeAllBut({signalsFd, quit, stopFd});
  ready.set_value(own);
  const Fd signals(signalsFd);
  Fd stop(stopFd);
  for (;;) {
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {quit, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (::read(signals.get(), &info, sizeof info) != sizeof info) continue;
    const int signo = static_cast<int>(info.ssi_signo);
    // The second request: whoever asks twice means it, even while a
    // refresh of the login is still waited for.
    if (!stop.valid()) ::_exit(128 + signo);
    const auto byte = static_cast<unsigned char>(signo);
    (void)::send(stop.get(), &byte, 1, MSG_NOSIGNAL);
    (void)stop.Close();
  }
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

void NoCoreDumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

Result<StopSignals> StopSignals::Start() {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGHUP);
  StopSignals stops;
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stopping, &stops.previous_);
      rc != 0) {
    return std::unexpected(ErrnoError("StopSignals: pthread_sigmask", rc));
  }
  const auto fail = [&stops](std::string_view call) {
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &stops.previous_, nullptr);
    return std::unexpected(
        ErrnoError("StopSignals: " + std::string(call), err));
  };
  Fd signals(::signalfd(-1, &stopping, SFD_CLOEXEC));
  if (!signals.valid()) return fail("signalfd");
  // A socket, not a pipe: its byte can be looked at without taking it out,
  // so that the descriptor stays readable from the moment it turns so.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0,
                   ends) != 0) {
    return fail("socketpair");
  }
  stops.stop_ = Fd(ends[0]);
  Fd stopWrite(ends[1]);
  stops.quit_ = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!stops.quit_.valid()) return fail("eventfd");
  std::promise<bool> ready;
  std::future<bool> own = ready.get_future();
  stops.taker_ = std::thread(takeStopSignals, signals.get(), stops.quit_.get(),
                             stopWrite.get(), std::move(ready));
  if (own.get()) {
    // The thread has copies of its own: these are not needed here.
    (void)signals.Close();
    (void)stopWrite.Close();
  } else {
    (void)signals.Release();  // shared with the thread, which closes them
    (void)stopWrite.Release();
  }
  return stops;
}

StopSignals::~StopSignals() {
  if (!taker_.joinable()) return;  // moved from
  const std::uint64_t one = 1;
  (void)!::write(quit_.get(), &one, sizeof one);
  taker_.join();
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int StopSignalOf(int stopFd) {
  unsigned char byte = 0;
  if (stopFd < 0 || ::recv(stopFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1) {
    return 0;
  }
  return byte;
}

std::string SignalName(int signo) {
  if (const char* abbrev = ::sigabbrev_np(signo)) {
    return "SIG" + std::string(abbrev);
  }
  return "signal " + std::to_string(signo);
}

}  // namespace chorusdeck
