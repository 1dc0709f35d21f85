// The overlay under load: clients that hold connections in the ways a
// program on this machine (or a web page) can, and the time a fresh load of
// the page takes meanwhile.
//
//   polling   12 keep-alive connections asking for /card every 1.8 s
//   slow      200 connections sending one byte of a request every 0.9 s
//   idle      1,000 connections that send nothing
//   stalled   8 event streams that never read, while 10 (then 5,000)
//             cards of 500 bytes are drawn: when does a fresh /events get
//             a place?
//   shutdown  how long destroying the overlay takes with 6 slow clients
//
// Every closed attacker connects again at once, as a determined one would.
// A fresh load connects, sends "GET /", and reads the whole answer; it gives
// up after 40 s. --server httplib runs the same against cpp-httplib's own
// server (thread per connection, bounded only by its public settings)
// instead of the overlay; --only NAME runs one scenario. See BENCHMARKS.md.
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/os.h"
#include "overlay/overlay.h"

namespace {

using namespace chorusdeck;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kGiveUp = 40s;

// A connection to 127.0.0.1:port; empty when connect fails within 1 s.
Fd dial(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
      0) {
    return Fd();
  }
  return fd;
}

// The server under test: the overlay, or httplib's server with the same
// routes and the settings its public interface offers.
struct Server {
  int port = 0;
  std::shared_ptr<CardFeed> feed;
  std::unique_ptr<Overlay> overlay;
  std::unique_ptr<httplib::Server> httplib;
  std::thread listener;

  ~Server() {
    if (httplib) {
      feed->Close();
      httplib->stop();
      listener.join();
    }
  }
};

// The overlay's key in every request: the comparison server ignores it.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

std::unique_ptr<Server> startOverlay() {
  auto started = Overlay::Start({"127.0.0.1", "0"}, std::string(kKey));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    std::exit(1);
  }
  auto server = std::make_unique<Server>();
  server->overlay = std::move(*started);
  server->feed = server->overlay->feed();
  server->port = std::stoi(server->overlay->address().port);
  return server;
}

std::unique_ptr<Server> startHttplib() {
  auto server = std::make_unique<Server>();
  server->feed = std::make_shared<CardFeed>();
  server->httplib = std::make_unique<httplib::Server>();
  httplib::Server& http = *server->httplib;
  // Its bounds: a read timeout per read, an idle keep-alive time, the size
  // of a body. Nothing bounds a head's time or its number of lines.
  http.set_read_timeout(3, 0);
  http.set_write_timeout(5, 0);
  http.set_keep_alive_timeout(5);
  http.set_payload_max_length(kMaxRequestBodyBytes);
  const std::shared_ptr<CardFeed> feed = server->feed;
  http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kOverlayPage.data(), kOverlayPage.size(), "text/html");
  });
  http.Get("/card", [feed](const httplib::Request&, httplib::Response& res) {
    const auto last = feed->Last();
    if (last) res.set_content(*last, "application/json");
  });
  http.Get("/events", [feed](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<EventStream> stream = feed->Join();
    if (!stream) {
      res.status = 503;
      return;
    }
    res.set_chunked_content_provider(
        "text/event-stream", [stream](size_t, httplib::DataSink& sink) {
          const auto events = stream->Next(Clock::now() + 1s);
          if (!events) return false;
          std::string out;
          for (const std::string& e : *events) out += "data: " + e + "\n\n";
          return out.empty() ? sink.is_writable()
                             : sink.write(out.data(), out.size());
        });
  });
  server->port = http.bind_to_any_port("127.0.0.1");
  server->listener = std::thread([&http] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::yield();
  return server;
}

// What an attacker's connections do.
enum class Kind { kPolling, kSlow, kIdle, kStalledStream };

// Attackers of one kind on a thread of their own, until destroyed.
class Attack {
 public:
  Attack(int port, Kind kind, size_t count)
      : port_(port), kind_(kind), count_(count) {
    thread_ = std::thread([this] { run(); });
  }
  ~Attack() {
    stop_ = true;
    thread_.join();
  }
  // Connections made so far (a closed one is made again).
  size_t connects() const { return connects_; }

 private:
  struct Peer {
    Fd fd;
    Clock::time_point next;
    size_t sent = 0;
  };

  std::string request() const {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_);
    if (kind_ == Kind::kPolling)
      return "GET /card?key=" + std::string(kKey) + " HTTP/1.1\r\n" + host +
             "\r\n\r\n";
    if (kind_ == Kind::kStalledStream) {
      return "GET /events?key=" + std::string(kKey) + " HTTP/1.1\r\n" + host +
             "\r\n\r\n";
    }
    return "GET / HTTP/1.1\r\n" + host + "\r\nX-Slow: ";
  }

  // Connects without waiting: a connection the server has not accepted yet
  // stays pending in the kernel, as a real client's would.
  void connect(Peer& peer) {
    peer.fd =
        Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    peer.sent = 0;
    peer.next = Clock::now();
    ++connects_;
    if (kind_ == Kind::kStalledStream) {
      // Never read: the smallest receive buffer the system allows.
      const int small = 1;
      ::setsockopt(peer.fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(peer.fd.get(), reinterpret_cast<sockaddr*>(&addr),
                  sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      peer.fd = Fd();
    }
  }

  void run() {
    const std::string req = request();
    std::vector<Peer> peers(count_);
    for (Peer& peer : peers) {
      if (stop_) return;
      connect(peer);
    }
    while (!stop_) {
      std::vector<pollfd> fds;
      for (Peer& peer : peers) {
        // Stalled streams never read, so they never see the close either.
        const short events = kind_ == Kind::kStalledStream ? 0 : POLLIN;
        fds.push_back({peer.fd.get(), events, 0});
      }
      ::poll(fds.data(), fds.size(), 50);
      const auto now = Clock::now();
      for (size_t i = 0; i < peers.size() && !stop_; ++i) {
        Peer& peer = peers[i];
        bool closed =
            !peer.fd.valid() || (fds[i].revents & (POLLERR | POLLHUP));
        if (!closed && (fds[i].revents & POLLIN)) {
          char buf[16384];
          const ssize_t n =
              ::recv(peer.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
          closed = n == 0 || (n < 0 && errno != EAGAIN);
        }
        if (!closed && now >= peer.next) closed = !step(peer, req, now);
        if (closed) connect(peer);
      }
    }
  }

  // Sends `bytes` unless the connection is not made yet; false when the
  // connection failed.
  static bool sendNow(Peer& peer, std::string_view bytes, bool& sent) {
    sent = ::send(peer.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
    return sent || errno == EAGAIN || errno == ENOTCONN;
  }

  // The connection's next move; false when it failed.
  bool step(Peer& peer, const std::string& req, Clock::time_point now) {
    bool sent = false;
    switch (kind_) {
      case Kind::kIdle:
        peer.next = Clock::time_point::max();
        return true;
      case Kind::kPolling:
        if (!sendNow(peer, req, sent)) return false;
        if (sent) peer.next = now + 1800ms;
        return true;
      case Kind::kStalledStream:
        if (!sendNow(peer, req, sent)) return false;
        if (sent) peer.next = Clock::time_point::max();
        return true;
      case Kind::kSlow: {
        const char byte = peer.sent < req.size() ? req[peer.sent] : 'a';
        if (!sendNow(peer, std::string_view(&byte, 1), sent)) return false;
        if (sent) {
          ++peer.sent;
          peer.next = now + 900ms;
        }
        return true;
      }
    }
    return false;
  }

  const int port_;
  const Kind kind_;
  const size_t count_;
  std::atomic<bool> stop_ = false;
  std::atomic<size_t> connects_ = 0;
  std::thread thread_;
};

// Reads from `fd` until `done` says the answer is whole, the peer closes or
// `deadline` passes; returns what came.
std::string readUntil(const Fd& fd, Clock::time_point deadline,
                      const std::function<bool(const std::string&)>& done) {
  std::string got;
  while (!done(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Seconds until a fresh GET / has the whole page, or nothing after kGiveUp.
std::optional<double> loadPage(int port) {
  const auto start = Clock::now();
  const auto deadline = start + kGiveUp;
  Fd fd;
  while (!fd.valid() && Clock::now() < deadline) fd = dial(port);
  const std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\n\r\n";
  if (!fd.valid() ||
      ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) <= 0) {
    return std::nullopt;
  }
  const std::string got = readUntil(fd, deadline, [](const std::string& s) {
    return s.ends_with("</html>\n");
  });
  if (!got.starts_with("HTTP/1.1 200") || !got.ends_with("</html>\n")) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The status line of a fresh GET /events, or "none".
std::string joinStream(int port) {
  const Fd fd = dial(port);
  const std::string req =
      "GET /events?key=" + std::string(kKey) +
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (!fd.valid() ||
      ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) <= 0) {
    return "none";
  }
  const std::string got = readUntil(
      fd, Clock::now() + 10s,
      [](const std::string& s) { return s.find("\r\n") != std::string::npos; });
  const size_t end = got.find("\r\n");
  return end == std::string::npos ? "none" : got.substr(0, end);
}

std::string seconds(std::optional<double> s) {
  if (!s) return "no page within " + std::to_string(kGiveUp.count()) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", *s);
  return text;
}

void underAttack(const char* name, Kind kind, size_t count, bool httplib) {
  auto server = httplib ? startHttplib() : startOverlay();
  std::optional<Attack> attack;
  attack.emplace(server->port, kind, count);
  // Let the attack take hold: every connection made and served a while.
  std::this_thread::sleep_for(3s);
  const auto load = loadPage(server->port);
  std::printf("%-9s %5zu clients: page in %s (%zu connects)\n", name, count,
              seconds(load).c_str(), attack->connects());
  std::fflush(stdout);
  attack.reset();
}

void stalledStreams(bool httplib, std::uint64_t cards) {
  auto server = httplib ? startHttplib() : startOverlay();
  Attack attack(server->port, Kind::kStalledStream, kMaxEventClients);
  std::this_thread::sleep_for(2s);
  const std::string before = joinStream(server->port);
  Card card;
  card.channel = "lanternhall";
  card.nick = "viewer";
  card.prompt = std::string(500, 'p');
  for (std::uint64_t n = 1; n <= cards; ++n) {
    card.n = n;
    server->feed->Push(card);
  }
  const auto start = Clock::now();
  std::string after = joinStream(server->port);
  while (!after.starts_with("HTTP/1.1 200") && Clock::now() - start < kGiveUp) {
    std::this_thread::sleep_for(1s);
    after = joinStream(server->port);
  }
  std::printf(
      "stalled       %zu streams, %5llu cards: fresh /events before the "
      "cards: %s; after: %s after %.1f s; page in %s\n",
      kMaxEventClients, static_cast<unsigned long long>(cards), before.c_str(),
      after.c_str(),
      std::chrono::duration<double>(Clock::now() - start).count(),
      seconds(loadPage(server->port)).c_str());
  std::fflush(stdout);
}

void shutdownTime(bool httplib) {
  auto server = httplib ? startHttplib() : startOverlay();
  std::optional<Attack> attack;
  attack.emplace(server->port, Kind::kSlow, 6);
  std::this_thread::sleep_for(3s);
  const auto start = Clock::now();
  std::atomic<bool> done = false;
  std::thread stopper([&] {
    server.reset();
    done = true;
  });
  while (!done && Clock::now() - start < kGiveUp)
    std::this_thread::sleep_for(1ms);
  if (!done) {
    std::printf("shutdown  6 slow clients: not over after %lld s\n",
                static_cast<long long>(kGiveUp.count()));
    std::fflush(stdout);
    std::_Exit(0);  // the server's threads wait for the clients still
  }
  stopper.join();
  std::printf("shutdown  6 slow clients: %.3f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());
  std::fflush(stdout);
  attack.reset();
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreBrokenPipes();
  bool httplib = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--server" && i + 1 < argc) {
      httplib = std::string_view(argv[++i]) == "httplib";
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--server overlay|httplib] [--only NAME]\n",
                   argv[0]);
      return 2;
    }
  }
  const auto wanted = [&](std::string_view name) {
    return only.empty() || only == name;
  };
  std::printf("server: %s\n",
              httplib ? "cpp-httplib, public settings" : "the overlay");
  if (wanted("quiet")) underAttack("quiet", Kind::kIdle, 0, httplib);
  if (wanted("polling")) underAttack("polling", Kind::kPolling, 12, httplib);
  if (wanted("slow")) underAttack("slow", Kind::kSlow, 200, httplib);
  if (wanted("idle")) underAttack("idle", Kind::kIdle, 1000, httplib);
  // Too few cards to overflow a queue (the streams stall at once: their
  // receive buffers are the smallest), then far more.
  if (wanted("stalled")) stalledStreams(httplib, 10);
  if (wanted("stalled")) stalledStreams(httplib, 5000);
  if (wanted("shutdown")) shutdownTime(httplib);
  return 0;
}
