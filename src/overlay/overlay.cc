#include "overlay/overlay.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "console/console.h"
#include "os/os.h"
#include "settings/settings.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// Every event stream holds a worker for as long as it is open; the rest
// serve the page and the last card, and turn a ninth stream away.
constexpr size_t kWorkerThreads = kMaxEventClients + 4;
// Accepted connections waiting for a worker; beyond them the server stops
// accepting and the kernel's short backlog holds the rest.
constexpr size_t kMaxWaitingConnections = 16;
// How often an idle stream looks whether its client is still there.
constexpr std::chrono::seconds kStreamCheck = 1s;
// One connection serves at most this many requests, then closes.
constexpr size_t kMaxRequestsPerConnection = 20;

// The server's workers, with a bounded queue of accepted connections:
// httplib's own pool queues without limit. httplib takes its task queue as
// a subclass of its TaskQueue; that is the library's only way in.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(size_t threads, size_t waiting) : waiting_(waiting) {
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }

  // Blocks the accepting thread while the queue is full.
  void enqueue(std::function<void()> job) override {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return jobs_.size() < waiting_; });
    jobs_.push_back(std::move(job));
    lock.unlock();
    ready_.notify_one();
  }

  // Runs the queued jobs to their end, then joins the workers.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      job();
    }
  }

  const size_t waiting_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  bool stopping_ = false;
};

// One accepted connection, with the bounds httplib 0.11 lacks: a request
// must arrive whole within kRequestTime and kMaxRequestBytes (httplib alone
// reads any number of header lines, each with a fresh timeout). Writes give
// up after kWriteTimeout; a peer that hung up is an error, never SIGPIPE.
class BoundedStream final : public httplib::Stream {
 public:
  explicit BoundedStream(int fd) : fd_(fd) {}

  // Waits up to `idle` for the first byte of another request.
  bool WaitForRequest(std::chrono::nanoseconds idle) const {
    return start_ < buffer_.size() || waitFor(POLLIN, Clock::now() + idle);
  }
  // Starts the bounds of the next request.
  void StartRequest() {
    deadline_ = Clock::now() + kRequestTime;
    budget_ = kMaxRequestBytes;
  }
  // A read was refused for the bound: the connection must end, whatever
  // httplib answered (it answers 400 and would read on).
  bool cut() const { return cut_; }

  bool is_readable() const override {
    return start_ < buffer_.size() || waitFor(POLLIN, deadline_);
  }
  // False too once the peer has closed its side: an idle event stream
  // finds out so that its place is freed.
  bool is_writable() const override {
    if (!waitFor(POLLOUT, Clock::now() + kWriteTimeout)) return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  ssize_t read(char* ptr, size_t size) override {
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
      if (budget_ == 0 || Clock::now() >= deadline_ ||
          !waitFor(POLLIN, deadline_)) {
        cut_ = true;
        return -1;
      }
      char chunk[kRequestReadBytes];
      const ssize_t n =
          ::recv(fd_, chunk, std::min(sizeof chunk, budget_), MSG_DONTWAIT);
      if (n <= 0) return n;
      budget_ -= static_cast<size_t>(n);
      buffer_.assign(chunk, static_cast<size_t>(n));
    }
    const size_t n = std::min(size, buffer_.size() - start_);
    std::memcpy(ptr, buffer_.data() + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (!waitFor(POLLOUT, Clock::now() + kWriteTimeout)) return -1;
      const ssize_t n =
          ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr size_t kRequestReadBytes = 4096;

  bool waitFor(short events, Clock::time_point deadline) const {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, events, 0};
      const int rc =
          ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

  int fd_;
  Clock::time_point deadline_ = Clock::now() + kRequestTime;
  size_t budget_ = kMaxRequestBytes;
  std::string buffer_;  // received, not yet read: at most one chunk
  size_t start_ = 0;
  bool cut_ = false;
};

// httplib's server with its connection handling replaced by a loop over
// BoundedStream. The library lets a subclass do this (the function is its
// one extension point for it), and only that.
class OverlayServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    const Fd owned(sock);
    BoundedStream stream(sock);
    for (size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
      if (!is_running()) break;
      if (served > 0 && !stream.WaitForRequest(kIdleKeepAlive)) break;
      stream.StartRequest();
      bool closed = false;
      const bool last = served + 1 == kMaxRequestsPerConnection;
      if (!process_request(stream, last, closed, [](httplib::Request&) {}) ||
          closed || stream.cut()) {
        break;
      }
    }
    return true;
  }
};

std::string base64(const unsigned char* bytes, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                bytes, static_cast<int>(size));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// "'sha256-...'" for the text of the first <tag>...</tag> in `page`, or
// "'none'" when there is none.
std::string sourceHash(std::string_view page, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t start = page.find(open);
  if (start == std::string_view::npos) return "'none'";
  const size_t from = start + open.size();
  const size_t end = page.find(close, from);
  if (end == std::string_view::npos) return "'none'";
  const std::string_view text = page.substr(from, end - from);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

// Why the port cannot be bound, found the way the server binds (httplib
// only says that it failed), after `operation`.
Error bindFailure(const OverlayAddress& address, const std::string& operation) {
  auto found = ResolveStream(address.host, address.port, /*passive=*/true);
  if (!found) return Error{operation + ": " + found.error().message};
  Error reason{operation + ": no address to listen on"};
  for (const addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
    const Fd probe(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                            ai->ai_protocol));
    if (!probe.valid()) {
      reason = ErrnoError(operation);
      continue;
    }
    const int yes = 1;
    ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(probe.get(), ai->ai_addr, ai->ai_addrlen) != 0 ||
        ::listen(probe.get(), 1) != 0) {
      reason = ErrnoError(operation);
      continue;
    }
    return Error{operation + ": the server could not listen there"};
  }
  return reason;
}

// Which of this machine's addresses a socket listening on `host` takes:
// none for a host of its own, the IPv4 ones for 0.0.0.0, and all for ::
// (the server leaves IPV6_V6ONLY off, so IPv4 reaches it too).
enum class Wildcard { kNone, kIpv4, kAll };
Wildcard wildcardOf(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return v4.s_addr == htonl(INADDR_ANY) ? Wildcard::kIpv4 : Wildcard::kNone;
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
                 IN6_IS_ADDR_UNSPECIFIED(&v6)
             ? Wildcard::kAll
             : Wildcard::kNone;
}

// Lists the addresses another computer can open the overlay at.
void printLocalUrls(const OverlayAddress& address) {
  const Wildcard wildcard = wildcardOf(address.host);
  if (wildcard == Wildcard::kNone) return;
  auto local = LocalAddresses();
  if (!local) {
    printPlain("Overlay: cannot list this machine's addresses:", local.error());
    return;
  }
  for (const LocalAddress& a : *local) {
    if (a.v6 && wildcard == Wildcard::kIpv4) continue;
    printYellow("[%s] Overlay for another computer at %s (%s)\n", timeStamp(),
                VisibleText(OverlayUrl({a.address, address.port})),
                VisibleText(a.interface));
  }
}

std::string hostPort(const OverlayAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + address.port;
}

// One event stream's writer: the reconnect delay first, then each card as a
// `card` event, and a comment after kEventKeepAlive of silence.
struct StreamWriter {
  std::shared_ptr<EventStream> stream;
  bool started = false;
  Clock::time_point lastWrite = Clock::now();

  bool operator()(size_t /*offset*/, httplib::DataSink& sink) {
    std::string out;
    if (!started) {
      started = true;
      out = "retry: " + std::to_string(kReconnectAfter.count()) + "\n\n";
    } else {
      const auto events = stream->Next(
          std::min(Clock::now() + kStreamCheck, lastWrite + kEventKeepAlive));
      if (!events) return false;  // the overlay is stopping
      for (const std::string& event : *events) {
        out += "event: card\ndata: " + event + "\n\n";
      }
      if (out.empty() && Clock::now() >= lastWrite + kEventKeepAlive) {
        out = ": keep-alive\n\n";
      }
    }
    if (out.empty()) return sink.is_writable();
    lastWrite = Clock::now();
    return sink.write(out.data(), out.size());
  }
};

void route(httplib::Server& server, const std::shared_ptr<CardFeed>& feed) {
  server.set_pre_routing_handler(
      [](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET")
          return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", "GET");
        res.set_content("Only GET is served here.\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      });
  const std::string policy = PagePolicy(kOverlayPage);
  server.Get("/", [policy](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", policy);
    res.set_content(kOverlayPage.data(), kOverlayPage.size(),
                    "text/html; charset=utf-8");
  });
  server.Get("/card", [feed](const httplib::Request&, httplib::Response& res) {
    const auto last = feed->Last();
    if (!last) {
      res.status = 204;
      return;
    }
    res.set_content(*last, "application/json");
  });
  server.Get("/events",
             [feed](const httplib::Request&, httplib::Response& res) {
               std::shared_ptr<EventStream> stream = feed->Join();
               if (!stream) {
                 res.status = 503;
                 res.set_header("Retry-After", "10");
                 res.set_content("The overlay serves at most " +
                                     std::to_string(kMaxEventClients) +
                                     " pages at once.\n",
                                 "text/plain");
                 return;
               }
               res.set_chunked_content_provider(
                   "text/event-stream", StreamWriter{std::move(stream)});
             });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("", "text/plain");
      });
}

}  // namespace

Result<OverlayAddress> ParseOverlayAddress(std::string_view value) {
  const std::string expected =
      "CHORUSDECK_OVERLAY: " + QuotedValue(value) +
      " is not a port or host:port; expected such as 7070 or 127.0.0.1:7070.";
  OverlayAddress address;
  // A port alone listens on the default host.
  const std::string hostAndPort = value.contains(':')
                                      ? std::string(value)
                                      : address.host + ":" + std::string(value);
  if (hostAndPort.contains("://")) return Fail(expected);
  auto endpoint = ParseEndpoint(hostAndPort);
  if (!endpoint) return Fail(expected);
  address.host = endpoint->host;
  address.port = endpoint->port;
  return address;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 &&
         IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string OverlayUrl(const OverlayAddress& address) {
  return "http://" + hostPort(address) + "/";
}

std::string PagePolicy(std::string_view page) {
  return "default-src 'none'; style-src " + sourceHash(page, "style") +
         "; script-src " + sourceHash(page, "script") +
         "; connect-src 'self'; base-uri 'none'; form-action 'none'";
}

Overlay::Overlay(OverlayAddress address)
    : address_(std::move(address)),
      feed_(std::make_shared<CardFeed>()),
      server_(std::make_unique<OverlayServer>()) {}

Result<std::unique_ptr<Overlay>> Overlay::Start(const OverlayAddress& address) {
  std::unique_ptr<Overlay> overlay(new Overlay(address));
  httplib::Server& server = *overlay->server_;
  server.new_task_queue = [] {
    return new BoundedPool(kWorkerThreads, kMaxWaitingConnections);
  };
  // SO_REUSEADDR alone: httplib's default adds SO_REUSEPORT, which would
  // let a second bot share the port instead of failing to bind it.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(kMaxRequestBodyBytes);
  // Only for the Keep-Alive header: the connection loop applies them.
  server.set_keep_alive_timeout(kIdleKeepAlive.count());
  server.set_keep_alive_max_count(kMaxRequestsPerConnection);
  server.set_default_headers(
      {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
  route(server, overlay->feed_);

  const std::string cannotListen =
      "Overlay: cannot listen on " + hostPort(address);
  // Port 0: any free port, for tests.
  bool bound = false;
  if (address.port == "0") {
    const int port = server.bind_to_any_port(address.host);
    bound = port > 0;
    if (bound) overlay->address_.port = std::to_string(port);
  } else {
    bound = server.bind_to_port(address.host, std::atoi(address.port.c_str()));
  }
  if (!bound) return std::unexpected(bindFailure(address, cannotListen));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  overlay->listener_ = std::thread([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  // stop() does nothing before the server runs: wait until it does.
  while (!server.is_running() && !*ended) std::this_thread::yield();
  if (!server.is_running()) {
    // The destructor joins the listener that has already ended.
    return Fail(cannotListen + ": the server stopped at once");
  }
  return overlay;
}

Overlay::~Overlay() {
  feed_->Close();
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

CardListener Overlay::Listener() const {
  return [feed = feed_](const Card& card) { feed->Push(card); };
}

Result<std::optional<OverlayAddress>> OverlayFromEnvironment() {
  const std::string_view value = EnvValue("CHORUSDECK_OVERLAY");
  if (value.empty()) return std::nullopt;
  auto address = ParseOverlayAddress(value);
  if (!address) return std::unexpected(address.error());
  return *address;
}

std::unique_ptr<Overlay> StartOverlay(const OverlayAddress& address) {
  if (!IsLoopbackHost(address.host)) {
    printYellow(
        "[%s] Warning the overlay listens on %s, not on a loopback address: "
        "anyone who can reach it there can watch it.\n",
        timeStamp(), VisibleText(hostPort(address)));
  }
  auto overlay = Overlay::Start(address);
  if (!overlay) {
    printPlain(overlay.error().message + "; the bot runs without it.");
    return nullptr;
  }
  printYellow("[%s] Overlay at %s (add it as a browser source)\n", timeStamp(),
              VisibleText(OverlayUrl((*overlay)->address())));
  printLocalUrls((*overlay)->address());
  return std::move(*overlay);
}

}  // namespace chorusdeck
