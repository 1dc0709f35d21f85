// The whole-process benchmark: a chat server on 127.0.0.1 that starts the
// real bot (and two floors, minimal C clients) as child processes, feeds
// them, and measures them.
//
//   throughput  N chat lines as fast as the socket takes them, a keep-alive
//               every --ping-every lines and one at the end: the time until
//               the last keep-alive reply, lines per second, CPU seconds
//               (wait4) and peak RSS (VmHWM, read before the child is told
//               to stop). Each of --rounds rounds runs, one after the
//               other, the bot over plain text, the bot over TLS, the
//               strict floor and the bare floor; the medians are reported,
//               with each round's ratio of the bot's time to a floor's.
//   big line    a line of --big-line-mib MiB in the stream: peak RSS.
//   cards       --cards "!card" lines, one per --card-interval-ms (default
//               1600, slower than both send limits the reply desk keeps:
//               one reply per 1.1 s and twenty per 31 s): card-to-reply
//               latency seen at the server, median and p99.
// The floors: the strict floor (strict_floor/floor.c) does the bot's job
// with the least work, writing the same console lines (stamps, colours,
// the chat message's own line) with a hand-written matcher; the bare floor
// (floor.c) makes the same system calls but writes the lines bare, no
// stamps, colours or pattern. Both stay on plain TCP, the least a client
// does.
// --tagged: the lines as the service sends them with tags (its grant of the
// tags first), from twitch-lines.tagged.txt, to the bot and the floors;
// the strict floor then reads through strict_floor/tagged.c, which skips
// each line's tag block as the bot's reader does.
// --tls or --plain: the bot over that transport alone (TLS: a test
// certificate authority made at start, handed to the bot through
// SSL_CERT_FILE, as the chat service's is checked); by default both. The
// big line and the cards go over plain text unless --tls.
// --cpus SERVER,CHILD pins this process and each child (default: the last
// two CPUs available).
// --eventsub: the event path in the same rounds. The sample's chat messages
// (the flood's PRIVMSG lines) drawn --events times (300,000) with the
// flood's seed go to the bot twice: as IRC lines in its own channel
// ("IRC chat lines", keep-alives as in the flood), and as EventSub
// channel.chat.message notifications over a WebSocket on this server
// (ws://, framed here), with the tests' fake API and identity service
// answering its calls. The EventSub run is timed from the first byte of
// the flood (sent once the bot has subscribed) to the API's receipt of the
// reply to its last notification, a viewer's "!card". --lines 0 leaves
// the flood out and runs the event path alone.
// --dock: each round also runs the bot over plain text with the overlay and
// the streamer's dock on (CHORUSDECK_OVERLAY on a free port of 127.0.0.1,
// the dock's token in a state folder of the run's own) and a client that
// follows the dock's state (GET /api/events with the token) from a thread
// of this process, on a CPU apart from the two, for the whole run; the
// cards are then timed for both runs of the bot.
// Each bot run ends with the owner's !tbdown. The children's console goes
// to /dev/null, or with --console-files to files in a temporary directory
// ($TMPDIR, else /dev/shm, else /tmp; removed at the end), whose sizes are
// then reported.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "chat/eventsub/websocket.h"
#include "event_samples.h"
#include "fixtures/eventsub_messages.h"
#include "fixtures/fake_api_server.h"
#include "fixtures/fake_chat_server.h"
#include "fixtures/fake_identity_service.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using chorusdeck::bench::AppendTextFrame;
using chorusdeck::bench::ChannelNotification;
using chorusdeck::bench::kChannelId;
using chorusdeck::bench::SampleMessage;

constexpr std::string_view kKeepAlive = "PING :tmi.twitch.tv\r\n";
constexpr std::string_view kPong = "PONG :tmi.twitch.tv";
constexpr std::string_view kShutdown =
    ":lanternhall!lanternhall@lanternhall.tmi.twitch.tv PRIVMSG #lanternhall "
    ":!tbdown\r\n";
constexpr std::string_view kCard =
    ":viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #lanternhall :!card\r\n";
constexpr std::string_view kReply = "PRIVMSG #lanternhall :Your prompt is : ";
// The dock's token the runs with --dock find in their state folder.
constexpr std::string_view kDockToken = "0123456789abcdef0123456789abcdef";

struct Options {
  long lines = 1'500'000;
  long pingEvery = 10'000;
  int rounds = 7;
  long bigLineMib = 10;
  int cards = 30;
  long cardIntervalMs = 1600;
  std::string bot = CHORUSDECK_BINARY;
  std::string strictFloor = CHORUSDECK_STRICT_FLOOR_BINARY;
  bool strictFloorGiven = false;  // --floor
  std::string bareFloor = CHORUSDECK_FLOOR_BINARY;
  std::string data = CHORUSDECK_BENCH_DATA;
  bool skipFloor = false;
  bool plain = true;  // the bot over plain text
  bool tls = true;    // the bot over TLS
  bool consoleFiles = false;
  bool tagged = false;  // the lines with tags, after the grant of the tags
  // The event path: the bot over EventSub and over IRC with the same chat
  // messages, `events` of them, in the same rounds.
  bool eventsub = false;
  long events = 300'000;
  bool dock = false;  // a run with the overlay, the dock and its follower
  // The CPUs of this process and of the child: two apart, so that the
  // figures do not depend on where the scheduler puts them. -1: not pinned.
  int serverCpu = -1;
  int childCpu = -1;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "throughput: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void dieErrno(const std::string& what) {
  die(what + ": " + std::strerror(errno));
}

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Milliseconds left until `deadline`, for poll.
int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

struct Usage {
  double seconds = 0;  // measured at the server
  double cpu = 0;      // user + system, from wait4
  double user = 0;
  double sys = 0;
  long maxRssKib = 0;       // VmHWM once the work is done
  off_t consoleBytes = -1;  // -1: the console was no file (/dev/null)
  long dockStates = -1;     // what the dock's follower read; -1: no dock
};

void pinTo(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(pid, sizeof set, &set) != 0) {
    dieErrno("sched_setaffinity to CPU " + std::to_string(cpu));
  }
}

// A started child: the bot or the floor, its console in a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv,
        const std::vector<std::string>& extraEnv, const std::string& console,
        int cpu)
      : console_(console) {
    std::vector<std::string> env;
    // The variables given here replace the inherited ones.
    const auto given = [&extraEnv](std::string_view variable) {
      const std::string_view name = variable.substr(0, variable.find('='));
      return std::any_of(
          extraEnv.begin(), extraEnv.end(), [name](const std::string& e) {
            return e.starts_with(name) && e.size() > name.size() &&
                   e[name.size()] == '=';
          });
    };
    for (char** e = environ; *e; ++e) {
      if (!given(*e)) env.emplace_back(*e);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, console.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(),
                               envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      errno = rc;
      dieErrno("cannot start " + argv[0]);
    }
    if (cpu >= 0) pinTo(pid_, cpu);
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd_.get() < 0) dieErrno("pidfd_open");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // only when a phase failed half-way
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The child's peak resident set so far, in KiB: VmHWM of its own image.
  // (wait4's ru_maxrss would also count the memory of this process, which
  // the child shared until it ran exec.)
  long PeakRssKib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    die("no VmHWM for the child");
  }

  // Waits for the child's exit, killing it after `deadline`.
  Usage Reap(Clock::time_point deadline) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) != 1) {
      ::kill(pid_, SIGKILL);
      std::fprintf(stderr, "throughput: the child did not exit; killed\n");
    }
    int status = 0;
    rusage ru{};
    if (::wait4(pid_, &status, 0, &ru) != pid_) dieErrno("wait4");
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      die("the child ended with status " + std::to_string(status) +
          "; its console is in " + console_);
    }
    Usage u;
    u.user = static_cast<double>(ru.ru_utime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
    u.sys = static_cast<double>(ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
    u.cpu = u.user + u.sys;
    struct stat st {};
    if (::stat(console_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      u.consoleBytes = st.st_size;
    }
    return u;
  }

 private:
  std::string console_;
  pid_t pid_ = -1;
  Fd pidfd_;
};

// The server's end of one connection: writes what it is given, collects
// the lines the client sends.
class Peer {
 public:
  // `ssl`: the TLS session over `fd`, handshake done; null for plain text.
  Peer(Fd fd, chorusdeck::SslPtr ssl)
      : fd_(std::move(fd)), ssl_(std::move(ssl)) {}

  // Reads until a line satisfying `want` arrives, writing `out` meanwhile.
  // Returns that line, or nothing at the deadline or the end of the stream.
  template <typename Want>
  std::optional<std::string> Exchange(std::string_view& out, Want want,
                                      Clock::time_point deadline) {
    for (;;) {
      if (auto line = nextLine(want)) return line;
      if (ended_ || !pump(out, deadline)) return std::nullopt;
    }
  }

  // Writes all of `out` (reading meanwhile) before `deadline`.
  bool WriteAll(std::string_view out, Clock::time_point deadline) {
    while (!out.empty()) {
      if (ended_ || !pump(out, deadline)) return false;
    }
    return true;
  }

  // Waits for the client to close its end.
  bool WaitForEnd(Clock::time_point deadline) {
    std::string_view none;
    while (!ended_) {
      if (!pump(none, deadline)) return false;
    }
    return true;
  }

  long CountedPongs() const { return pongs_; }

 private:
  // One wait: sends what the socket takes of `out`, receives what came.
  // False once the deadline has passed.
  bool pump(std::string_view& out, Clock::time_point deadline) {
    if (ssl_) return pumpTls(out, deadline);
    short revents = 0;
    if (!wait(out, deadline, revents)) return false;
    if (!out.empty() && (revents & POLLOUT)) {
      const ssize_t sent =
          ::send(fd_.get(), out.data(), std::min<size_t>(out.size(), 1 << 20),
                 MSG_NOSIGNAL);
      if (sent > 0) out.remove_prefix(static_cast<size_t>(sent));
      if (sent < 0 && errno != EAGAIN && errno != EINTR) dieErrno("send");
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (got > 0) {
        in_.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended_ = true;
      }
    }
    return true;
  }

  // Waits until the socket is readable, or writable while `out` holds
  // bytes; `revents` stays 0 after a signal. False once the deadline has
  // passed.
  bool wait(std::string_view out, Clock::time_point deadline, short& revents) {
    pollfd p{fd_.get(),
             static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
    const int n = ::poll(&p, 1, msLeft(deadline));
    if (n < 0 && errno != EINTR) dieErrno("poll");
    if (n == 0) return false;
    revents = n > 0 ? p.revents : 0;
    return true;
  }

  // pump over the TLS session: what it has decrypted already counts as
  // arrived, without waiting.
  bool pumpTls(std::string_view& out, Clock::time_point deadline) {
    SSL* ssl = ssl_.get();
    short revents = 0;
    if (SSL_pending(ssl) == 0 && !wait(out, deadline, revents)) return false;
    if (!out.empty()) {
      const int sent =
          SSL_write(ssl, out.data(),
                    static_cast<int>(std::min<size_t>(out.size(), 1 << 20)));
      if (sent > 0) {
        out.remove_prefix(static_cast<size_t>(sent));
      } else if (const int e = SSL_get_error(ssl, sent);
                 e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) {
        ended_ = true;
        return true;
      }
    }
    char buf[65536];
    for (;;) {
      const int got = SSL_read(ssl, buf, sizeof buf);
      if (got > 0) {
        in_.append(buf, static_cast<size_t>(got));
        continue;
      }
      const int e = SSL_get_error(ssl, got);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ended_ = true;
      return true;
    }
  }

  // The first complete line satisfying `want`; other lines are dropped,
  // keep-alive replies counted.
  template <typename Want>
  std::optional<std::string> nextLine(Want& want) {
    for (;;) {
      const size_t nl = in_.find('\n', scanned_);
      if (nl == std::string::npos) {
        scanned_ = in_.size();
        return std::nullopt;
      }
      std::string line = in_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      in_.erase(0, nl + 1);
      scanned_ = 0;
      if (line == kPong) ++pongs_;
      if (want(std::string_view(line))) return line;
    }
  }

  Fd fd_;
  chorusdeck::SslPtr ssl_;
  std::string in_;
  size_t scanned_ = 0;
  bool ended_ = false;
  long pongs_ = 0;
};

class Server {
 public:
  // With `tls`, clients may be served over TLS as the test authority's
  // 127.0.0.1.
  explicit Server(bool tls) {
    if (tls) {
      ctx_.reset(SSL_CTX_new(TLS_server_method()));
      if (!ctx_) die("SSL_CTX_new");
      chorusdeck::testing::LoadIdentity(
          ctx_.get(), chorusdeck::testing::TlsIdentity::ForLoopback());
    }
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd_.get() < 0) dieErrno("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) !=
            0) {
      dieErrno("listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
  }

  int port() const { return port_; }

  // The next client; over TLS when `tls` (and the server was made for it).
  Peer Accept(Clock::time_point deadline, bool tls) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) != 1) die("no client connected");
    Fd client(
        ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.get() < 0) dieErrno("accept4");
    chorusdeck::SslPtr ssl;
    if (tls && ctx_) ssl = handshake(client.get(), deadline);
    return Peer(std::move(client), std::move(ssl));
  }

  // The next client, once it has sent its login (up to the JOIN line).
  Peer AcceptLoggedIn(Clock::time_point deadline, bool tls) {
    Peer peer = Accept(deadline, tls);
    std::string_view none;
    if (!peer.Exchange(
            none, [](std::string_view l) { return l.starts_with("JOIN #"); },
            deadline)) {
      die("the client did not log in");
    }
    return peer;
  }

 private:
  chorusdeck::SslPtr handshake(int fd, Clock::time_point deadline) {
    chorusdeck::SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) die("SSL_new");
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    for (;;) {
      const int rc = SSL_accept(ssl.get());
      if (rc == 1) return ssl;
      const int e = SSL_get_error(ssl.get(), rc);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        char why[256];
        ERR_error_string_n(ERR_get_error(), why, sizeof why);
        die(std::string("the TLS handshake with the client failed: ") + why);
      }
      pollfd p{fd,
               static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT),
               0};
      if (::poll(&p, 1, msLeft(deadline)) != 1) die("TLS handshake timed out");
    }
  }

  Fd fd_;
  int port_ = 0;
  chorusdeck::SslCtxPtr ctx_;
};

// A free port of 127.0.0.1 for the overlay: bound to port 0 and closed
// again (nothing else on the machine is asked for it between the two).
int freePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd.get() < 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    dieErrno("a free port of 127.0.0.1");
  }
  return ntohs(addr.sin_port);
}

// A streamer's dock following the bot's state for one run: GET /api/events
// with the dock's token on the overlay's port, read on a thread of its own
// (on the CPUs other than `avoid`) until the bot ends the stream, the
// states counted.
class DockFollower {
 public:
  // Connects (the bot starts its overlay before it logs in) and waits for
  // the first state, the one the stream begins with.
  DockFollower(int port, std::vector<int> avoid, Clock::time_point deadline)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_.get() < 0 ||
        ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
            0) {
      dieErrno("connect to the overlay on port " + std::to_string(port));
    }
    const std::string request =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAuthorization: Bearer " + std::string(kDockToken) + "\r\n\r\n";
    if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      dieErrno("send the dock's request");
    }
    while (states_.load() == 0) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, msLeft(deadline)) != 1 || !readSome()) {
        die("the dock's stream sent no state; it began: " + in_.substr(0, 200));
      }
    }
    reader_ = std::thread([this, avoid = std::move(avoid)] {
      cpu_set_t set;
      if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (const int cpu : avoid) {
          if (cpu >= 0) CPU_CLR(cpu, &set);
        }
        if (CPU_COUNT(&set) > 0) (void)::sched_setaffinity(0, sizeof set, &set);
      }
      while (readSome()) {
      }
    });
  }
  DockFollower(const DockFollower&) = delete;
  DockFollower& operator=(const DockFollower&) = delete;
  ~DockFollower() {
    ::shutdown(fd_.get(), SHUT_RDWR);  // ends the thread's read
    if (reader_.joinable()) reader_.join();
  }

  // The states read, once the bot has closed the stream.
  long Finish() {
    if (reader_.joinable()) reader_.join();
    return states_.load();
  }

 private:
  // One read: the states in it counted. False at the end of the stream.
  bool readSome() {
    char buf[16384];
    const ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (got <= 0) return false;
    in_.append(buf, static_cast<size_t>(got));
    static constexpr std::string_view kState = "event: state\n";
    for (size_t at; (at = in_.find(kState)) != std::string::npos;) {
      in_.erase(0, at + kState.size());
      states_.fetch_add(1);
    }
    if (in_.size() > kState.size()) in_.erase(0, in_.size() - kState.size());
    return true;
  }

  Fd fd_;
  std::string in_;  // what is read and not yet counted
  std::atomic<long> states_{0};
  std::thread reader_;
};

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The chat lines of the mix: the service's lines as the bot gets them,
// without the ones that are not traffic of a running session (keep-alives,
// which the benchmark sends itself, login refusals, and the reconnect
// notice, which ends the session).
std::vector<std::string> trafficLines(const std::string& data, bool tagged) {
  std::vector<std::string> lines;
  for (std::string& line : readLines(data + (tagged ? "/twitch-lines.tagged.txt"
                                                    : "/twitch-lines.txt"))) {
    if (line.starts_with("PING ") || line.ends_with(" RECONNECT") ||
        line.find("NOTICE * :") != std::string::npos) {
      continue;
    }
    lines.push_back(std::move(line));
  }
  if (lines.empty()) die("no sample lines in " + data);
  return lines;
}

struct Workload {
  std::string stream;
  long lines = 0;
  long pongs = 0;  // keep-alives in the stream
};

// The floods' draw from a sample of `size` with a fixed seed: samples of
// one size give the same picks.
class Draw {
 public:
  explicit Draw(size_t size) : pick_(0, size - 1) {}
  size_t Next() { return pick_(random_); }

 private:
  std::mt19937 random_{20240601};
  std::uniform_int_distribution<size_t> pick_;
};

// `count` lines drawn from the sample with a fixed seed, a keep-alive after
// every `pingEvery` of them and one at the end.
Workload mixedStream(const std::vector<std::string>& sample, long count,
                     long pingEvery) {
  Workload w;
  Draw draw(sample.size());
  for (long i = 1; i <= count; ++i) {
    w.stream += sample[draw.Next()];
    w.stream += "\r\n";
    if (i % pingEvery == 0 && i < count) {
      w.stream += kKeepAlive;
      ++w.pongs;
    }
  }
  w.stream += kKeepAlive;
  ++w.pongs;
  w.lines = count;
  return w;
}

// A chat message whose text is `mib` MiB of the sample's words, UTF-8
// included, between two runs of ordinary lines.
Workload bigLineStream(const std::vector<std::string>& sample, long mib) {
  Workload w = mixedStream(sample, 1000, 1'000'000);
  w.stream.resize(w.stream.size() - kKeepAlive.size());
  std::string text;
  const size_t want = static_cast<size_t>(mib) << 20;
  for (size_t i = 0; text.size() < want; ++i) {
    const std::string& line = sample[i % sample.size()];
    const size_t colon = line.find(" :", 1);
    text += colon == std::string::npos ? line : line.substr(colon + 2);
    text += ' ';
  }
  text.resize(want);
  while ((static_cast<unsigned char>(text.back()) & 0xc0) == 0x80 ||
         static_cast<unsigned char>(text.back()) >= 0xc0) {
    text.pop_back();  // end on a whole character
  }
  w.stream +=
      ":bigsender!bigsender@bigsender.tmi.twitch.tv PRIVMSG "
      "#lanternhall :" +
      text + "\r\n";
  const Workload after = mixedStream(sample, 1000, 1'000'000);
  w.stream += after.stream;
  w.lines = 2001;
  w.pongs = 1;
  return w;
}

// The sample's chat messages as the service sends them to the bot's own
// channel, for the IRC side of the event path's comparison.
std::vector<std::string> ownChannelLines(
    const std::vector<SampleMessage>& messages) {
  std::vector<std::string> lines;
  for (const SampleMessage& m : messages) {
    lines.push_back(":" + m.nick + "!" + m.nick + "@" + m.nick +
                    ".tmi.twitch.tv PRIVMSG #lanternhall :" + m.text);
  }
  return lines;
}

// The paths of the API the bot calls over EventSub.
const std::string kSubscriptions = "/helix/eventsub/subscriptions";
const std::string kChatMessages = "/helix/chat/messages";

// `count` channel.chat.message notifications drawn as the chat-only IRC
// flood draws its lines (the same messages; a /me action's text without
// its IRC wrapping, as EventSub gives it), in WebSocket frames, then a
// viewer's "!card", whose reply through the API ends the flood.
Workload eventSubStream(const std::vector<SampleMessage>& messages,
                        long count) {
  using chorusdeck::bench::SampleNotification;
  Workload w;
  Draw draw(messages.size());
  for (long i = 1; i <= count; ++i) {
    const size_t pick = draw.Next();
    AppendTextFrame(w.stream, SampleNotification(i, messages[pick], pick));
  }
  AppendTextFrame(w.stream,
                  ChannelNotification(count + 1, "viewer", "500", "!card"));
  w.lines = count;
  return w;
}

// Who a run starts: the bot over either transport, or one of the floors;
// for the event path, the bot over IRC with the chat-only lines, and the
// bot over EventSub.
enum class Runner {
  kBotPlain,
  kBotDock,
  kBotTls,
  kStrictFloor,
  kBareFloor,
  kBotChatLines,
  kBotEventSub
};

const char* nameOf(Runner r) {
  switch (r) {
    case Runner::kBotPlain:
      return "chorusdeck, plain text";
    case Runner::kBotDock:
      return "chorusdeck, dock followed";
    case Runner::kBotTls:
      return "chorusdeck, TLS";
    case Runner::kStrictFloor:
      return "strict floor";
    case Runner::kBareFloor:
      return "bare floor";
    case Runner::kBotChatLines:
      return "chorusdeck, IRC chat lines";
    case Runner::kBotEventSub:
      return "chorusdeck, EventSub";
  }
  return "?";
}

bool isFloor(Runner r) {
  return r == Runner::kStrictFloor || r == Runner::kBareFloor;
}

class Bench {
 public:
  explicit Bench(const Options& o) : o_(o), server_(o.tls) {
    // tmpfs where there is one: the console files are then memory, and
    // the disk's write-back does not add its noise to the figures.
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    if (!tmp && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string dir = base + "/chorusdeck-bench-XXXXXX";
    if (!::mkdtemp(dir.data())) dieErrno("mkdtemp in " + base);
    dir_ = dir;
    credentials_ = dir_ + "/oauth.json";
    std::ofstream(credentials_) << R"({"password":"oauth:bench"})" << '\n';
    if (o.eventsub) {
      // The API and the identity service as the tests' fakes answer them,
      // on threads of this process (pinned with it).
      api_.emplace();
      identity_.emplace(/*tls=*/false);
      identity_->Otherwise([](const chorusdeck::testing::IdentityRequest&) {
        return chorusdeck::testing::ValidAnswer(
            "chorusdeck_bot", 14000,
            R"(["chat:edit","chat:read","user:read:chat","user:write:chat"])");
      });
    }
    if (o.dock) {
      // As the bot keeps its dock's token: a private folder, a private file.
      stateDir_ = dir_ + "/state";
      const std::string folder = stateDir_ + "/chorusdeck";
      if (::mkdir(stateDir_.c_str(), 0700) != 0 ||
          ::mkdir(folder.c_str(), 0700) != 0) {
        dieErrno("mkdir " + folder);
      }
      const std::string token = folder + "/dock-token";
      Fd file(
          ::open(token.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      const std::string text = std::string(kDockToken) + "\n";
      if (file.get() < 0 || ::write(file.get(), text.data(), text.size()) !=
                                static_cast<ssize_t>(text.size())) {
        dieErrno("write " + token);
      }
    }
  }
  ~Bench() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs `runner` over `w`; the time is from the first byte sent to the
  // last keep-alive reply read.
  Usage Run(const Workload& w, Runner runner, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    const std::string console = consolePath("run");
    std::optional<Child> child;
    std::optional<DockFollower> dock;
    startChild(child, runner, console);
    Peer peer = server_.AcceptLoggedIn(deadline, runner == Runner::kBotTls);
    follow(dock, runner, deadline);
    const auto start = Clock::now();
    std::string_view out = w.stream;
    const long before = peer.CountedPongs();
    while (peer.CountedPongs() - before < w.pongs) {
      if (!peer.Exchange(
              out, [](std::string_view l) { return l == kPong; }, deadline)) {
        die("no reply to the last keep-alive in time; console in " + console);
      }
    }
    const auto end = Clock::now();
    if (!out.empty()) die("keep-alive replies came before their keep-alives");
    Usage u = finish(*child, peer, kShutdown, end - start, deadline, console);
    if (dock) u.dockStates = dock->Finish();
    return u;
  }

  // Runs the bot over EventSub on `w`: the WebSocket's handshake and
  // welcome, then, once the bot has subscribed, the flood; the time is from
  // its first byte sent to the API's receipt of the reply to its last
  // message, a "!card".
  Usage RunEventSub(const Workload& w, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    const std::string console = consolePath("run");
    const size_t subscribed = api_->RequestsTo(kSubscriptions).size();
    const size_t replied = api_->RequestsTo(kChatMessages).size();
    std::optional<Child> child;
    startChild(child, Runner::kBotEventSub, console);
    Peer peer = server_.Accept(deadline, /*tls=*/false);
    std::string key;
    std::string_view none;
    if (!peer.Exchange(
            none,
            [&key](std::string_view l) {
              if (l.starts_with("Sec-WebSocket-Key: ")) key = l.substr(19);
              return l.empty();
            },
            deadline) ||
        key.empty()) {
      die("the bot opened no WebSocket; console in " + console);
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        chorusdeck::WebSocketAccept(key) + "\r\n\r\n";
    // A long keepalive: the bot under valgrind is slow to read.
    AppendTextFrame(answer,
                    chorusdeck::testing::WelcomeMessage("bench-session", 600));
    if (!peer.WriteAll(answer, deadline) ||
        !api_->WaitForRequests(kSubscriptions, subscribed + 1,
                               std::chrono::milliseconds(msLeft(deadline)))) {
      die("the bot did not subscribe; console in " + console);
    }
    const auto start = Clock::now();
    if (!peer.WriteAll(w.stream, deadline) ||
        !api_->WaitForRequests(kChatMessages, replied + 1,
                               std::chrono::milliseconds(msLeft(deadline)))) {
      die("no reply to the flood's last card in time; console in " + console);
    }
    const auto end = Clock::now();
    std::string shutdown;
    AppendTextFrame(shutdown, ChannelNotification(w.lines + 2, "lanternhall",
                                                  std::string(kChannelId),
                                                  "!tbdown", {"broadcaster"}));
    return finish(*child, peer, shutdown, end - start, deadline, console);
  }

  // What the dock's follower read in the last paced run with the dock.
  long PacedDockStates() const { return pacedDockStates_; }

  // Card-to-reply latencies of the bot in milliseconds, one card per
  // interval.
  std::vector<double> Cards(Runner bot) {
    return Paced(bot, kCard,
                 [](std::string_view l) { return l.starts_with(kReply); });
  }

  // The same pacing with keep-alives against the bare floor: the latency of
  // waking a process blocked in poll and answering one line, the least a
  // card reply can cost on this machine.
  std::vector<double> FloorKeepAlives() {
    static constexpr std::string_view kPing = "PING :tmi.twitch.tv\r\n";
    return Paced(Runner::kBareFloor, kPing,
                 [](std::string_view l) { return l == kPong; });
  }

 private:
  // After the measured part of a run: the child's peak RSS, then the
  // owner's shutdown sent, the end of the connection and the child's exit
  // awaited.
  Usage finish(Child& child, Peer& peer, std::string_view shutdown,
               Clock::duration measured, Clock::time_point deadline,
               const std::string& console) {
    const long peak = child.PeakRssKib();
    if (!peer.WriteAll(shutdown, deadline) || !peer.WaitForEnd(deadline)) {
      die("the client did not stop at !tbdown");
    }
    Usage u = child.Reap(deadline);
    u.maxRssKib = peak;
    u.seconds = std::chrono::duration<double>(measured).count();
    if (o_.consoleFiles) {
      std::error_code ec;
      std::filesystem::remove(console, ec);
    }
    return u;
  }

  // Where a child's console goes: /dev/null, or a file named after `what`.
  std::string consolePath(const char* what) const {
    return o_.consoleFiles ? dir_ + "/" + what + ".out" : "/dev/null";
  }

  // Starts `runner` pointed at this server, with its console going to
  // `console`.
  void startChild(std::optional<Child>& child, Runner runner,
                  const std::string& console) {
    const std::string port = std::to_string(server_.port());
    if (isFloor(runner)) {
      const std::string& floor =
          runner == Runner::kStrictFloor ? o_.strictFloor : o_.bareFloor;
      child.emplace(std::vector<std::string>{floor, "127.0.0.1", port},
                    std::vector<std::string>{}, console, o_.childCpu);
    } else if (runner == Runner::kBotEventSub) {
      child.emplace(
          std::vector<std::string>{o_.bot},
          std::vector<std::string>{
              "CHORUSDECK_TRANSPORT=eventsub",
              "CHORUSDECK_EVENTSUB_SERVER=ws://127.0.0.1:" + port + "/ws",
              "CHORUSDECK_API_SERVER=" + api_->url(),
              "CHORUSDECK_AUTH_SERVER=" + identity_->url(),
              "TWITCH_OAUTH_JSON=" + credentials_},
          console, o_.childCpu);
    } else {
      const bool tls = runner == Runner::kBotTls;
      std::vector<std::string> env = {
          "CHORUSDECK_SERVER=" + std::string(tls ? "" : "irc://") +
              "127.0.0.1:" + port,
          "TWITCH_OAUTH_JSON=" + credentials_};
      if (runner == Runner::kBotDock) {
        dockPort_ = freePort();
        env.push_back("CHORUSDECK_OVERLAY=127.0.0.1:" +
                      std::to_string(dockPort_));
        env.push_back("XDG_STATE_HOME=" + stateDir_);
      }
      child.emplace(std::vector<std::string>{o_.bot}, env, console,
                    o_.childCpu);
    }
  }

  // For the run with the dock: its follower, once the bot has logged in.
  void follow(std::optional<DockFollower>& dock, Runner runner,
              Clock::time_point deadline) const {
    if (runner != Runner::kBotDock) return;
    dock.emplace(dockPort_, std::vector<int>{o_.serverCpu, o_.childCpu},
                 deadline);
  }

  // Latencies in milliseconds from writing `request`, once per interval, to
  // reading the line `isAnswer` accepts.
  template <typename IsAnswer>
  std::vector<double> Paced(Runner runner, std::string_view request,
                            IsAnswer isAnswer) {
    const auto limit = Clock::now() +
                       std::chrono::milliseconds(o_.cardIntervalMs) * o_.cards +
                       60s;
    const std::string console = consolePath("paced");
    std::optional<Child> child;
    std::optional<DockFollower> dock;
    startChild(child, runner, console);
    Peer peer = server_.AcceptLoggedIn(limit, runner == Runner::kBotTls);
    follow(dock, runner, limit);
    std::vector<double> latencies;
    const auto first = Clock::now() + 200ms;
    for (int i = 0; i < o_.cards; ++i) {
      // Paced by the clock: whatever the child sends meanwhile is read.
      const auto due = first + std::chrono::milliseconds(o_.cardIntervalMs) * i;
      std::string_view none;
      while (Clock::now() < due) {
        peer.Exchange(
            none, [](std::string_view) { return false; }, due);
      }
      std::string_view line = request;
      const auto sent = Clock::now();
      // A reply held back by the send limits comes within the 31 s window.
      const auto answer = peer.Exchange(line, isAnswer, sent + 40s);
      const auto got = Clock::now();
      if (!answer) {
        die("request " + std::to_string(i + 1) + " got no answer in 40 s");
      }
      latencies.push_back(
          std::chrono::duration<double, std::milli>(got - sent).count());
    }
    if (!peer.WriteAll(kShutdown, limit) || !peer.WaitForEnd(limit)) {
      die("the child did not stop at !tbdown");
    }
    child->Reap(limit);
    if (dock) pacedDockStates_ = dock->Finish();
    return latencies;
  }

  const Options& o_;
  Server server_;
  std::string dir_;
  std::string credentials_;
  std::optional<chorusdeck::testing::FakeApiServer> api_;
  std::optional<chorusdeck::testing::FakeIdentityService> identity_;
  std::string stateDir_;      // with --dock: XDG_STATE_HOME, the token in it
  int dockPort_ = 0;          // the overlay's of the current run with the dock
  long pacedDockStates_ = 0;  // the follower's in the last paced run
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The nearest-rank percentile.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t rank =
      static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

std::string machine() {
  std::string cpu = "unknown CPU";
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("model name")) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  ::uname(&u);
  return std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " x " + cpu +
         ", Linux " + u.release;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The rounds of one runner: the median of each figure, and the range of
// the times.
void printRuns(Runner runner, const std::vector<Usage>& runs, long lines) {
  const auto each = [&runs](double Usage::*figure) {
    std::vector<double> v;
    for (const Usage& u : runs) v.push_back(u.*figure);
    return v;
  };
  const std::vector<double> seconds = each(&Usage::seconds);
  std::vector<double> rss, console;
  for (const Usage& u : runs) {
    rss.push_back(mib(u.maxRssKib));
    console.push_back(static_cast<double>(u.consoleBytes) / (1 << 20));
  }
  const double time = median(seconds);
  const double perLine = 1e6 / static_cast<double>(lines);
  const bool events = runner == Runner::kBotEventSub;
  std::printf(
      "  %-26s %6.3f s (%.3f to %.3f)  %8.0f %s/s  CPU %.3f us %s "
      "(user %.3f + sys %.3f)  peak RSS %5.1f MiB",
      nameOf(runner), time, *std::min_element(seconds.begin(), seconds.end()),
      *std::max_element(seconds.begin(), seconds.end()),
      static_cast<double>(lines) / time, events ? "events" : "lines",
      median(each(&Usage::cpu)) * perLine, events ? "an event" : "a line",
      median(each(&Usage::user)) * perLine, median(each(&Usage::sys)) * perLine,
      median(rss));
  if (runs.front().consoleBytes >= 0) {
    std::printf("  console %.0f MiB", median(console));
  }
  if (runs.front().dockStates >= 0) {
    std::vector<double> states;
    for (const Usage& u : runs)
      states.push_back(static_cast<double>(u.dockStates));
    std::printf("  dock states read %.0f", median(states));
  }
  std::printf("\n");
}

// The bot's time (or another figure) over a floor's: the ratio of the
// medians, and the spread of the rounds' own ratios.
void printRatio(Runner bot, const std::vector<Usage>& bots, Runner floor,
                const std::vector<Usage>& floors, const char* note,
                double Usage::*figure = &Usage::seconds) {
  std::vector<double> botSeconds, floorSeconds, ratios;
  for (size_t r = 0; r < bots.size(); ++r) {
    botSeconds.push_back(bots[r].*figure);
    floorSeconds.push_back(floors[r].*figure);
    ratios.push_back(bots[r].*figure / floors[r].*figure);
  }
  std::printf("  %s / %s: %.2fx%s\n    rounds %.2fx to %.2fx (median %.2fx):",
              nameOf(bot), nameOf(floor),
              median(botSeconds) / median(floorSeconds), note,
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), median(ratios));
  for (const double ratio : ratios) std::printf(" %.2f", ratio);
  std::printf("\n");
}

long numberArg(std::string_view flag, const char* value) {
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  if (!value[0] || *end || n < 0) die("bad value for " + std::string(flag));
  return n;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  // By default the last two CPUs this process may use, away from CPU 0,
  // which takes most interrupts.
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 &&
      CPU_COUNT(&allowed) >= 2) {
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
    o.serverCpu = cpus[cpus.size() - 2];
    o.childCpu = cpus.back();
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--skip-floor") {
      o.skipFloor = true;
      continue;
    }
    if (flag == "--tagged") {
      o.tagged = true;
      continue;
    }
    if (flag == "--tls" || flag == "--plain") {
      o.plain = flag == "--plain";
      o.tls = flag == "--tls";
      continue;
    }
    if (flag == "--console-files") {
      o.consoleFiles = true;
      continue;
    }
    if (flag == "--eventsub") {
      o.eventsub = true;
      continue;
    }
    if (flag == "--dock") {
      o.dock = true;
      continue;
    }
    if (i + 1 >= argc)
      die("usage: see the comment at the top of throughput.cc");
    const char* value = argv[++i];
    if (flag == "--lines") {
      o.lines = numberArg(flag, value);
    } else if (flag == "--events") {
      o.events = std::max(1L, numberArg(flag, value));
    } else if (flag == "--ping-every") {
      o.pingEvery = std::max(1L, numberArg(flag, value));
    } else if (flag == "--rounds") {
      o.rounds = static_cast<int>(std::max(1L, numberArg(flag, value)));
    } else if (flag == "--big-line-mib") {
      o.bigLineMib = numberArg(flag, value);
    } else if (flag == "--cards") {
      o.cards = static_cast<int>(numberArg(flag, value));
    } else if (flag == "--card-interval-ms") {
      o.cardIntervalMs = numberArg(flag, value);
    } else if (flag == "--cpus") {
      const std::string_view v = value;
      const size_t comma = v.find(',');
      if (comma == std::string_view::npos) die("--cpus takes SERVER,CHILD");
      o.serverCpu = static_cast<int>(
          numberArg(flag, std::string(v.substr(0, comma)).c_str()));
      o.childCpu = static_cast<int>(
          numberArg(flag, std::string(v.substr(comma + 1)).c_str()));
    } else if (flag == "--bot") {
      o.bot = value;
    } else if (flag == "--floor") {
      o.strictFloor = value;
      o.strictFloorGiven = true;
    } else if (flag == "--bare-floor") {
      o.bareFloor = value;
    } else if (flag == "--data") {
      o.data = value;
    } else {
      die("unknown option " + std::string(flag));
    }
  }
  // No lines: the event path's runs alone.
  if (o.lines == 0 && !o.eventsub)
    die("--lines 0 runs nothing without --eventsub");
  // The strict floor as given stops at a tag block; for tagged lines it
  // reads through the glue that skips each line's block, as the bot does.
  if (o.tagged && !o.strictFloorGiven) {
    o.strictFloor = CHORUSDECK_STRICT_FLOOR_TAGGED_BINARY;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  if (o.serverCpu >= 0) pinTo(0, o.serverCpu);
  // Before any child starts: they inherit the environment.
  if (o.tls) chorusdeck::testing::TrustTestAuthority();
  const std::vector<std::string> sample = trafficLines(o.data, o.tagged);
  Bench bench(o);
  std::printf("machine: %s\n", machine().c_str());
  if (o.serverCpu >= 0) {
    std::printf("server on CPU %d, bot or floor on CPU %d\n", o.serverCpu,
                o.childCpu);
  }

  // The service's echo of the JOIN, which the bot waits for to say it has
  // joined: without it every line would be looked at as a possible echo.
  constexpr std::string_view kJoined =
      ":chorusdeck!chorusdeck@chorusdeck.tmi.twitch.tv JOIN #lanternhall\r\n";
  Workload w = mixedStream(sample, o.lines, o.pingEvery);
  w.stream.insert(0, kJoined);
  if (o.tagged) {
    // As the service answers the bot's CAP REQ, before the chat.
    w.stream.insert(
        0, ":tmi.twitch.tv CAP * ACK :twitch.tv/tags twitch.tv/commands\r\n");
  }
  std::vector<Runner> runners;
  if (o.lines > 0) {
    if (o.plain) runners.push_back(Runner::kBotPlain);
    if (o.dock) runners.push_back(Runner::kBotDock);
    if (o.tls) runners.push_back(Runner::kBotTls);
    if (!o.skipFloor) {
      runners.push_back(Runner::kStrictFloor);
      runners.push_back(Runner::kBareFloor);
    }
    std::printf(
        "\nthroughput: %ld chat lines%s (%.1f MiB, mean %.0f bytes a line), "
        "%ld keep-alives; consoles to %s; %d rounds of",
        w.lines, o.tagged ? " with tags" : "",
        static_cast<double>(w.stream.size()) / (1 << 20),
        static_cast<double>(w.stream.size()) / static_cast<double>(w.lines),
        w.pongs, o.consoleFiles ? "files" : "/dev/null", o.rounds);
    for (const Runner r : runners) {
      std::printf("%s %s", r == runners.front() ? "" : ",", nameOf(r));
    }
    if (o.tagged && !o.skipFloor && !o.strictFloorGiven) {
      std::printf(
          "\n  (the strict floor reads through strict_floor/tagged.c, which "
          "skips each line's tag block)");
    }
    std::printf("\n");
  }
  // The event path: the same chat messages over IRC (the sample's chat
  // lines sent to the bot's channel, keep-alives as in the flood) and as
  // EventSub notifications, in the same rounds as the flood.
  std::vector<Runner> eventRunners;
  Workload chatLines, events;
  if (o.eventsub) {
    const std::vector<SampleMessage> messages =
        chorusdeck::bench::ChatMessagesOf(
            trafficLines(o.data, /*tagged=*/false));
    if (messages.empty()) die("no chat messages among the sample lines");
    chatLines = mixedStream(ownChannelLines(messages), o.events, o.pingEvery);
    chatLines.stream.insert(0, kJoined);
    events = eventSubStream(messages, o.events);
    eventRunners = {Runner::kBotChatLines, Runner::kBotEventSub};
    std::printf(
        "\nevent path: %ld chat messages of the sample, drawn alike: over IRC "
        "(%.1f MiB, mean %.0f bytes a line, %ld keep-alives), over EventSub "
        "(%.1f MiB, mean %.0f bytes a notification in its frame, ended by a "
        "!card whose reply through the API is awaited); %d rounds\n",
        o.events, static_cast<double>(chatLines.stream.size()) / (1 << 20),
        static_cast<double>(chatLines.stream.size()) /
            static_cast<double>(o.events),
        chatLines.pongs, static_cast<double>(events.stream.size()) / (1 << 20),
        static_cast<double>(events.stream.size()) /
            static_cast<double>(o.events + 1),
        o.rounds);
  }
  std::printf("  medians (the times' range)\n");
  std::fflush(stdout);
  std::vector<std::vector<Usage>> runs(runners.size());
  std::vector<std::vector<Usage>> eventRuns(eventRunners.size());
  for (int round = 0; round < o.rounds; ++round) {
    for (size_t i = 0; i < runners.size(); ++i) {
      runs[i].push_back(bench.Run(w, runners[i], 600s));
    }
    for (size_t i = 0; i < eventRunners.size(); ++i) {
      eventRuns[i].push_back(eventRunners[i] == Runner::kBotEventSub
                                 ? bench.RunEventSub(events, 600s)
                                 : bench.Run(chatLines, eventRunners[i], 600s));
    }
  }
  for (size_t i = 0; i < runners.size(); ++i) {
    printRuns(runners[i], runs[i], w.lines);
  }
  if (!o.skipFloor && !runners.empty()) {
    const std::vector<Usage>& strict = runs[runners.size() - 2];
    const std::vector<Usage>& bare = runs[runners.size() - 1];
    for (size_t i = 0; i + 2 < runners.size(); ++i) {
      printRatio(
          runners[i], runs[i], Runner::kStrictFloor, strict,
          o.tagged ? " (target: at most 1.5x)" : " (target: at most 1.3x)");
    }
    for (size_t i = 0; i + 2 < runners.size(); ++i) {
      printRatio(runners[i], runs[i], Runner::kBareFloor, bare,
                 " (the earlier measure)");
    }
  }
  if (o.eventsub) {
    if (!runners.empty()) std::printf("\n");
    for (size_t i = 0; i < eventRunners.size(); ++i) {
      printRuns(eventRunners[i], eventRuns[i], o.events);
    }
    printRatio(Runner::kBotEventSub, eventRuns[1], Runner::kBotChatLines,
               eventRuns[0], " in time");
    printRatio(Runner::kBotEventSub, eventRuns[1], Runner::kBotChatLines,
               eventRuns[0], " in CPU time", &Usage::cpu);
  }
  std::fflush(stdout);
  const Runner bot = o.plain ? Runner::kBotPlain : Runner::kBotTls;

  if (o.bigLineMib > 0) {
    const Workload big = bigLineStream(sample, o.bigLineMib);
    const Usage u = bench.Run(big, bot, 600s);
    std::printf(
        "\nbig line: one %ld MiB chat line among 2000 others, %s\n"
        "  chorusdeck peak RSS %.1f MiB (target: under 8 MiB; %.1f MiB "
        "in the throughput rounds)\n",
        o.bigLineMib, nameOf(bot), mib(u.maxRssKib),
        mib(runs.empty() ? 0 : runs.front().front().maxRssKib));
    std::fflush(stdout);
  }

  if (o.cards > 0) {
    const std::vector<double> ms = bench.Cards(bot);
    const auto heldBack =
        std::count_if(ms.begin(), ms.end(), [](double m) { return m > 500; });
    std::printf(
        "\ncards: %d \"!card\" lines, one per %ld ms, %s\n"
        "  card-to-reply latency at the server: median %.3f ms, p99 %.3f ms, "
        "max %.3f ms (target: p99 under 1 ms)\n",
        o.cards, o.cardIntervalMs, nameOf(bot), median(ms), percentile(ms, 99),
        *std::max_element(ms.begin(), ms.end()));
    if (o.dock) {
      const std::vector<double> dockMs = bench.Cards(Runner::kBotDock);
      std::printf(
          "  %s: median %.3f ms, p99 %.3f ms, max %.3f ms (the dock read %ld "
          "states)\n",
          nameOf(Runner::kBotDock), median(dockMs), percentile(dockMs, 99),
          *std::max_element(dockMs.begin(), dockMs.end()),
          bench.PacedDockStates());
    }
    if (!o.skipFloor) {
      const std::vector<double> floorMs = bench.FloorKeepAlives();
      std::printf(
          "  bare floor, keep-alive to PONG at the same pace: median %.3f ms, "
          "p99 "
          "%.3f ms, max %.3f ms\n",
          median(floorMs), percentile(floorMs, 99),
          *std::max_element(floorMs.begin(), floorMs.end()));
    }
    if (heldBack > 0) {
      std::printf(
          "  %ld replies held back by the send limits (over 500 ms): cards "
          "come faster than one per 1.1 s or twenty per 31 s\n",
          static_cast<long>(heldBack));
    }
  }
  return 0;
}
