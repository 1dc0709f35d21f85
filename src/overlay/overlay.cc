#include "overlay/overlay.h"

#include <microhttpd.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ascii/ascii.h"
#include "console/console.h"
#include "os/http_wait.h"
#include "os/os.h"
#include "overlay/overlay_key.h"
#include "settings/settings.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// How often the event streams are looked at: whether a waiting one's client
// is still there and a keep-alive comment is due, whether one has stalled.
constexpr std::chrono::seconds kStreamCheck = 1s;
// The most an event stream hands the server at once.
constexpr size_t kStreamBlockBytes = 16 * 1024;
// What the system may hold of an event stream's bytes that its client has
// not taken: some hundred cards. Beyond it the cards wait in the stream's
// queue, where kEventWait sees them wait.
constexpr int kStreamSendBuffer = 32 * 1024;

struct ResponseFree {
  void operator()(MHD_Response* response) const {
    MHD_destroy_response(response);
  }
};
// The connection keeps its own reference to a queued response.
using Response = std::unique_ptr<MHD_Response, ResponseFree>;

struct DaemonStop {
  void operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }
};
using Daemon = std::unique_ptr<MHD_Daemon, DaemonStop>;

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

// Which of this machine's addresses a socket listening on `host` takes:
// none for a host of its own, the IPv4 ones for 0.0.0.0, and all for ::
// (the server leaves IPV6_V6ONLY off, so IPv4 reaches it too).
enum class Wildcard { kNone, kIpv4, kAll };
Wildcard wildcardOf(const std::string& host) {
  const auto ip = ParseIpAddress(host);
  if (!ip || !IsUnspecified(*ip)) return Wildcard::kNone;
  return ip->v6 ? Wildcard::kAll : Wildcard::kIpv4;
}

// The addresses another computer can open the overlay at; none for an
// overlay on a host of its own.
Result<std::vector<LocalAddress>> reachableAt(const OverlayAddress& address) {
  const Wildcard wildcard = wildcardOf(address.host);
  if (wildcard == Wildcard::kNone) return std::vector<LocalAddress>();
  auto local = LocalAddresses();
  if (!local) return std::unexpected(local.error());
  std::erase_if(*local, [wildcard](const LocalAddress& a) {
    return a.v6 && wildcard == Wildcard::kIpv4;
  });
  return local;
}

// Lists the addresses another computer can open the overlay at.
void printLocalUrls(const OverlayAddress& address, std::string_view key) {
  auto local = reachableAt(address);
  if (!local) {
    printPlain("Overlay: cannot list this machine's addresses:", local.error());
    return;
  }
  for (const LocalAddress& a : *local) {
    printYellow("[%s] Overlay for another computer at %s (%s)\n", timeStamp(),
                VisibleText(OverlayUrl({a.address, address.port}, key)),
                VisibleText(a.interfaceName));
  }
}

// The peer's address without its port, the key of the per-peer bound; an
// IPv4 address mapped into IPv6 counts as the IPv4 one.
std::string peerKey(const sockaddr* addr) {
  const auto peer = SocketAddressOf(addr);
  if (!peer) return "";
  const IpAddress ip = WithoutIpv4Mapping(peer->ip);
  return std::string(reinterpret_cast<const char*>(ip.bytes.data()),
                     ip.v6 ? 16 : 4);
}

// The values of every header named `name` (in any case) the request has.
std::vector<std::string_view> headerValues(MHD_Connection* connection,
                                           std::string_view name) {
  struct Found {
    std::string_view name;
    std::vector<std::string_view> values;
  } found{name, {}};
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* into, MHD_ValueKind, const char* key, const char* value) {
        Found& f = *static_cast<Found*>(into);
        if (EqualsIgnoringAsciiCase(key, f.name)) {
          f.values.emplace_back(value != nullptr ? value : "");
        }
        return MHD_YES;
      },
      &found);
  return found.values;
}

// The browser says where a request comes from: only the page's own script
// may hold a stream's place, not another site's iframes. A client that is
// no browser sends none.
bool sameOriginOrNone(MHD_Connection* connection) {
  const auto sites = headerValues(connection, "Sec-Fetch-Site");
  return std::ranges::all_of(
      sites, [](std::string_view site) { return site == "same-origin"; });
}

// A listening socket on the first address of `address` that can be bound.
// Fails with "<cannotListen>: <reason>" for the last address tried.
Result<Socket> listenOn(const OverlayAddress& address,
                        const std::string& cannotListen) {
  auto found = ResolveStream(address.host, address.port, /*passive=*/true);
  if (!found) return Fail(cannotListen + ": " + found.error().message);
  Error reason{cannotListen + ": no address to listen on"};
  for (const addrinfo& ai : *found) {
    // A second bot on the port fails to bind it rather than share it.
    auto listening = ListenStream(ai, cannotListen);
    if (listening) return listening;
    reason = listening.error();
  }
  return std::unexpected(reason);
}

// A response with `body` and the headers every answer carries; null when
// the library could not make it (the connection is then closed).
Response makeResponse(std::string_view body, const char* type = nullptr,
                      MHD_ResponseMemoryMode memory = MHD_RESPMEM_MUST_COPY) {
  Response response(MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), memory));
  if (!response) return response;
  bool ok = MHD_add_response_header(response.get(), "Cache-Control",
                                    "no-store") == MHD_YES &&
            MHD_add_response_header(response.get(), "X-Content-Type-Options",
                                    "nosniff") == MHD_YES;
  if (type != nullptr) {
    ok = ok && MHD_add_response_header(response.get(), "Content-Type", type) ==
                   MHD_YES;
  }
  if (!ok) response.reset();
  return response;
}

// Adds a header; false when it could not.
bool addHeader(const Response& response, const char* name,
               const std::string& value) {
  return MHD_add_response_header(response.get(), name, value.c_str()) ==
         MHD_YES;
}

// A 503 (the bot not ready, its queue full) says when to ask again.
MHD_Result queue(MHD_Connection* connection, unsigned status,
                 const Response& response) {
  if (!response) return MHD_NO;
  if (status == MHD_HTTP_SERVICE_UNAVAILABLE &&
      !addHeader(response, "Retry-After", "1")) {
    return MHD_NO;
  }
  return MHD_queue_response(connection, status, response.get());
}

// An answer with no content after which the connection is closed.
MHD_Result refuse(MHD_Connection* connection, unsigned status) {
  const Response response = makeResponse("");
  if (!response || !addHeader(response, "Connection", "close")) return MHD_NO;
  return queue(connection, status, response);
}

// A POST to the dock's API: its body, gathered while the library reads it,
// then its answer.
struct PostBody {
  std::string bytes;
  std::uint64_t id = 0;  // its entry in Server::awaiting while it waits
  std::optional<DockAnswer> answer;  // given now, or later for the call
                                     // after the connection is resumed
};

}  // namespace

// The HTTP server: libmicrohttpd driven by one thread of its own, which
// runs every callback below, so the records here need no lock. Connections
// hold no thread: a slow or idle one costs a socket and a little memory, and
// the bounds below cut it off.
struct Overlay::Server {
  // One accepted connection.
  struct Conn {
    MHD_Connection* connection = nullptr;
    int fd = -1;
    std::string peer;                        // peerKey
    Clock::time_point since = Clock::now();  // opened, or its last answer
    bool waiting = true;  // for a request's head: no request under way
    bool stream = false;  // an event stream's
    bool cut = false;     // shut down here, closing
    bool seen = false;    // the library has had a round to read from it
  };

  // One event stream, alive as long as its response.
  struct Stream {
    Server* server = nullptr;
    MHD_Connection* connection = nullptr;
    std::unique_ptr<EventStream> place;  // null once given to another
    CardFeed* feed = nullptr;            // the feed that holds the place
    std::string event = "card";          // the name its events carry
    bool lastFirst = false;  // the feed's last event goes first (a state)
    std::deque<std::string> pending;  // whole events not handed over yet
    size_t offset = 0;                // of pending.front() handed over
    bool started = false;
    bool suspended = false;
    Clock::time_point lastWrite = Clock::now();
    // What the client had acknowledged at the last check, and when it last
    // acknowledged anything (or owed nothing).
    std::uint64_t acked = 0;
    Clock::time_point lastTaken = Clock::now();
  };

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the thread, which stops the daemon: every connection closes at
  // once.
  ~Server() {
    {
      std::lock_guard lock(answers->mutex);
      answers->server = nullptr;  // replies given from now on are dropped
    }
    stopping = true;
    wakeUp();
    if (loop.joinable()) loop.join();
  }

  // Serves on `listening` (an IPv6 socket when `v6`) from a thread of its
  // own. Fails with "<cannotListen>: <reason>".
  Status Start(Socket listening, bool v6, const std::string& cannotListen);
  // What the thread tells Start.
  struct Started {
    bool own = false;  // it took a table of descriptors of its own
    Status status;     // the daemon's start
  };

  void wakeUp() { wake.Signal(); }

  // The reply for the POST `id`, which hands its answer to this thread.
  DockReply replyTo(std::uint64_t id);
  // Resumes the POSTs whose answer has come, and, with `late`, those
  // waiting since before `now`.
  void answerAwaiting(Clock::time_point now);

  void run();
  void resumeStreams();
  static void cut(Conn& conn);
  void cutLateHeads(Clock::time_point now);
  std::optional<Clock::time_point> nextHeadDeadline() const;
  void givePlace(const CardFeed& from);
  void endStream(Stream& stream);
  void endStalledStreams(Clock::time_point now);
  MHD_Result answer(MHD_Connection* connection, std::string_view url,
                    std::string_view method, const char* upload,
                    size_t* uploadSize, void** request);
  MHD_Result serve(MHD_Connection* connection, std::string_view url);
  MHD_Result serveDock(MHD_Connection* connection, std::string_view url);
  MHD_Result openStream(MHD_Connection* connection, Conn* conn, CardFeed& from,
                        std::string event, bool lastFirst);
  bool authorized(MHD_Connection* connection) const;
  void enforceBounds();
  static void cutLongestWaiting(std::vector<Conn*>& held, size_t count);

  static Conn* connOf(MHD_Connection* connection);
  static bool fill(Stream& stream);
  static bool peerGone(const Stream& stream);

  // The library's callbacks; they throw nothing.
  static MHD_Result onRequest(void* cls, MHD_Connection* connection,
                              const char* url, const char* method,
                              const char* version, const char* upload,
                              size_t* uploadSize, void** request) noexcept;
  static void onConnection(void* cls, MHD_Connection* connection,
                           void** context,
                           MHD_ConnectionNotificationCode code) noexcept;
  static void onCompleted(void* cls, MHD_Connection* connection, void** request,
                          MHD_RequestTerminationCode code) noexcept;
  static ssize_t onStreamRead(void* cls, uint64_t pos, char* buf,
                              size_t max) noexcept;
  static void onStreamFree(void* cls) noexcept;

  OverlayAddress address;  // the bound port
  // This machine's addresses, as Host names, for an overlay on 0.0.0.0 or
  // ::: the URLs printed for another computer must be served.
  std::vector<std::string> otherNames;
  std::string key;  // what /card and /events require
  OverlayBounds bounds;
  std::string policy = PagePolicy(kOverlayPage);
  Wakeup wake;  // a card was pushed, or the server stops
  std::shared_ptr<CardFeed> feed;
  std::optional<DockRoutes> dock;
  std::string dockPolicy;
  std::shared_ptr<CardFeed> dockFeed;  // null without a dock
  std::atomic<bool> stopping = false;
  std::list<Conn> conns;
  std::list<Stream*> streams;
  // The answers given on other threads, until this thread takes them.
  struct Answers {
    std::mutex mutex;
    Server* server = nullptr;  // null once the server stops
    std::map<std::uint64_t, DockAnswer> given;
  };
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  // The POSTs suspended until their answer comes, by id.
  struct Awaiting {
    MHD_Connection* connection = nullptr;
    PostBody* body = nullptr;
    Clock::time_point until;  // then it gets dock->late
  };
  std::map<std::uint64_t, Awaiting> awaiting;
  std::uint64_t nextAnswer = 1;
  Clock::time_point nextCheck = Clock::now();
  // After the records: stopping the daemon tells them of every connection.
  // Made and stopped on the thread.
  Daemon daemon;
  std::thread loop;
};

Status Overlay::Server::Start(Socket listening, bool v6,
                              const std::string& cannotListen) {
  auto opened = Wakeup::Open(cannotListen);
  if (!opened) return std::unexpected(opened.error());
  wake = std::move(*opened);
  feed = std::make_shared<CardFeed>([this] { wakeUp(); });
  answers->server = this;
  if (dock) {
    dockFeed = std::make_shared<CardFeed>([this] { wakeUp(); });
    dockPolicy = PagePolicy(dock->page);
  }
  // The thread takes a table of descriptors of its own before it starts
  // the daemon, so that the chat thread's every read and write stays on the
  // kernel's path for a table of one thread (BENCHMARKS.md, "With the
  // overlay on"): it keeps the standard streams (no connection takes their
  // numbers), the listening socket, its wake-up and what the dock's handler
  // signals; the connections it accepts are its own.
  std::vector<int> keep = {0, 1, 2, listening.get(), wake.fd()};
  if (dock)
    keep.insert(keep.end(), dock->descriptors.begin(), dock->descriptors.end());
  std::promise<Started> started;
  std::future<Started> result = started.get_future();
  loop = std::thread([this, keep = std::move(keep), listen = listening.get(),
                      v6, cannotListen,
                      started = std::move(started)]() mutable {
    Started outcome;
    outcome.own = OwnDescriptorTable(keep);
    const unsigned flags = HttpServerPollFlags() | MHD_ALLOW_SUSPEND_RESUME |
                           (v6 ? MHD_USE_IPv6 : 0);
    daemon.reset(MHD_start_daemon(
        flags, 0, nullptr, nullptr, &onRequest, this, MHD_OPTION_LISTEN_SOCKET,
        static_cast<MHD_socket>(listen), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(kWriteTimeout.count()),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxRequestBytes,
        // Room for the connections cut here but not yet closed.
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(2 * kMaxConnections),
        MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,
        MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this, MHD_OPTION_END));
    if (!daemon) {
      outcome.status = Fail(cannotListen + ": the server could not start");
    }
    const bool serving = daemon != nullptr;
    started.set_value(std::move(outcome));
    if (!serving) return;
    run();
    // Here, where its descriptors are: every connection closes at once.
    daemon.reset();
  });
  Started outcome = result.get();
  if (!outcome.status) {
    loop.join();
    return outcome.status;
  }
  // With a table of its own the thread has its copy, and this one is not
  // needed here; with the one table, the daemon closes it when stopped.
  if (!outcome.own) (void)listening.Release();
  return {};
}

void Overlay::Server::run() {
  for (;;) {
    auto now = Clock::now();
    auto until = now + 1h;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(daemon.get(), &ms) == MHD_YES) {
      until = std::min(
          until, now + std::chrono::milliseconds(
                           std::min<MHD_UNSIGNED_LONG_LONG>(ms, 3'600'000)));
    }
    if (const auto deadline = nextHeadDeadline()) {
      until = std::min(until, *deadline);
    }
    if (!streams.empty()) until = std::min(until, nextCheck);
    for (const auto& [id, waiting] : awaiting) {
      until = std::min(until, waiting.until);
    }
    bool woken = false;
    if (WaitHttpServer(daemon.get(), wake.fd(), until) == Waited::kStopped) {
      woken = wake.Take();
    }
    if (stopping) {
      // No connection may stay suspended when the daemon stops: resumed,
      // each stream ends at its next read, each POST gets its late answer.
      resumeStreams();
      answerAwaiting(Clock::time_point::max());
      MHD_run(daemon.get());
      return;
    }
    now = Clock::now();
    answerAwaiting(now);
    if (now >= nextCheck) {
      endStalledStreams(now);
      nextCheck = now + kStreamCheck;
      woken = true;
    }
    if (woken) resumeStreams();
    cutLateHeads(now);
    MHD_run(daemon.get());
    enforceBounds();
  }
}

DockReply Overlay::Server::replyTo(std::uint64_t id) {
  return [answers = std::weak_ptr<Answers>(answers), id](DockAnswer answer) {
    const auto held = answers.lock();
    if (!held) return;
    std::lock_guard lock(held->mutex);
    if (held->server == nullptr) return;
    held->given.insert_or_assign(id, std::move(answer));
    held->server->wakeUp();
  };
}

void Overlay::Server::answerAwaiting(Clock::time_point now) {
  std::map<std::uint64_t, DockAnswer> given;
  {
    std::lock_guard lock(answers->mutex);
    given.swap(answers->given);
  }
  for (auto at = awaiting.begin(); at != awaiting.end();) {
    Awaiting& waiting = at->second;
    if (auto answer = given.find(at->first); answer != given.end()) {
      waiting.body->answer = std::move(answer->second);
    } else if (now >= waiting.until) {
      waiting.body->answer = dock->late;
    } else {
      ++at;
      continue;
    }
    // The library asks for the answer again, now that it is there.
    waiting.body->id = 0;
    MHD_resume_connection(waiting.connection);
    at = awaiting.erase(at);
  }
}

void Overlay::Server::resumeStreams() {
  for (Stream* stream : streams) {
    if (!stream->suspended) continue;
    stream->suspended = false;
    MHD_resume_connection(stream->connection);
  }
}

// Shuts the socket down: the library finds it closed at its next look and
// ends the connection. The descriptor is still the connection's: the
// library closes it only after it has told onConnection that it closed.
void Overlay::Server::cut(Conn& conn) {
  ShutdownBoth(conn.fd);
  conn.cut = true;
}

void Overlay::Server::cutLateHeads(Clock::time_point now) {
  for (Conn& conn : conns) {
    if (!conn.cut && conn.waiting && !conn.stream &&
        now >= conn.since + kRequestHeadTime) {
      cut(conn);
    }
  }
}

std::optional<Clock::time_point> Overlay::Server::nextHeadDeadline() const {
  std::optional<Clock::time_point> next;
  for (const Conn& conn : conns) {
    if (conn.cut || !conn.waiting || conn.stream) continue;
    const auto deadline = conn.since + kRequestHeadTime;
    if (!next || deadline < *next) next = deadline;
  }
  return next;
}

// Ends the stream whose events have waited longest untaken, else the
// oldest, for a new one to take its place: a holder never keeps it from the
// page that comes back.
void Overlay::Server::givePlace(const CardFeed& from) {
  Stream* given = nullptr;
  std::optional<Clock::time_point> waitedFrom;
  for (Stream* stream : streams) {  // in the order they opened
    if (!stream->place || stream->feed != &from) continue;
    const auto since = stream->place->waitingSince();
    if (given == nullptr || (since && (!waitedFrom || *since < *waitedFrom))) {
      given = stream;
      if (since) waitedFrom = since;
    }
  }
  if (given != nullptr) endStream(*given);
}

// Frees the stream's place now and closes its connection: the library finds
// the socket shut down (or, for a suspended stream, nothing more to send).
void Overlay::Server::endStream(Stream& stream) {
  stream.place.reset();
  if (Conn* conn = connOf(stream.connection)) cut(*conn);
  if (stream.suspended) {
    stream.suspended = false;
    MHD_resume_connection(stream.connection);
  }
}

// Ends every stream that has taken none of the events waiting for it for
// bounds.eventWait, and every one whose client has acknowledged none of
// the bytes sent to it for bounds.eventStall. The kernel takes what the
// server writes long before the client does (its buffers hold megabytes),
// so the measure is the client's acknowledgements, not the server's writes.
void Overlay::Server::endStalledStreams(Clock::time_point now) {
  for (Stream* stream : streams) {
    if (!stream->place) continue;
    if (const auto since = stream->place->waitingSince();
        since && now >= *since + bounds.eventWait) {
      endStream(*stream);
      continue;
    }
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(
        stream->connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (fd == nullptr) continue;
    // Where the system cannot tell, the feed's bound on each stream's queue
    // is the one left.
    const auto progress = SendProgressOf(static_cast<int>(fd->connect_fd));
    if (!progress) continue;
    if (!progress->owing || progress->acknowledged != stream->acked) {
      stream->acked = progress->acknowledged;
      stream->lastTaken = now;
    } else if (now >= stream->lastTaken + bounds.eventStall) {
      endStream(*stream);
    }
  }
}

Overlay::Server::Conn* Overlay::Server::connOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Conn*>(info->socket_context) : nullptr;
}

// Cuts, for each peer beyond kMaxConnectionsPerPeer and for all beyond
// kMaxConnections, the longest-waiting connections with no request under
// way. Only connections the library has had a round to read from count as
// waiting: a new client's head, sent with its connection, is read first.
void Overlay::Server::enforceBounds() {
  if (conns.size() > kMaxConnectionsPerPeer) {
    std::map<std::string_view, std::vector<Conn*>> byPeer;
    for (Conn& conn : conns) {
      if (!conn.cut && !conn.stream) byPeer[conn.peer].push_back(&conn);
    }
    for (auto& [peer, held] : byPeer) {
      if (held.size() > kMaxConnectionsPerPeer) {
        cutLongestWaiting(held, held.size() - kMaxConnectionsPerPeer);
      }
    }
  }
  if (conns.size() > kMaxConnections) {
    std::vector<Conn*> held;
    for (Conn& conn : conns) {
      if (!conn.cut) held.push_back(&conn);
    }
    if (held.size() > kMaxConnections) {
      cutLongestWaiting(held, held.size() - kMaxConnections);
    }
  }
  for (Conn& conn : conns) conn.seen = true;
}

// Cuts up to `count` of `held` that wait for a head, longest first.
void Overlay::Server::cutLongestWaiting(std::vector<Conn*>& held,
                                        size_t count) {
  std::erase_if(held, [](const Conn* conn) {
    return !conn->seen || !conn->waiting || conn->stream;
  });
  std::ranges::sort(held, {}, &Conn::since);
  for (size_t i = 0; i < std::min(count, held.size()); ++i) cut(*held[i]);
}

MHD_Result Overlay::Server::answer(MHD_Connection* connection,
                                   std::string_view url,
                                   std::string_view method, const char* upload,
                                   size_t* uploadSize, void** request) {
  if (*request != nullptr && *request != this) {
    PostBody& body = *static_cast<PostBody*>(*request);
    if (*uploadSize > 0) {
      // The declared length, at most kMaxRequestBodyBytes, bounds it.
      const size_t room = kMaxRequestBodyBytes - body.bytes.size();
      body.bytes.append(upload, std::min(*uploadSize, room));
      *uploadSize = 0;
      return MHD_YES;
    }
    if (!body.answer) {
      const std::uint64_t id = nextAnswer++;
      body.answer = dock->post(url.substr(std::string_view("/api/").size()),
                               body.bytes, replyTo(id));
      if (!body.answer) {
        // Out of the library's loop until the answer comes or is late
        // (Server::run resumes it).
        body.id = id;
        awaiting[id] = {connection, &body, Clock::now() + kDockAnswerTime};
        MHD_suspend_connection(connection);
        return MHD_YES;
      }
    }
    const DockAnswer& answered = *body.answer;
    const bool json = answered.body.starts_with('{');
    return queue(
        connection, answered.status,
        makeResponse(answered.body, json ? "application/json" : "text/plain"));
  }
  if (*request != nullptr) return serve(connection, url);
  // The first call, once the head is whole: refusals go out at once, and
  // the library closes the connection after them rather than read on.
  Conn* conn = connOf(connection);
  if (conn != nullptr) conn->waiting = false;
  // Exactly one Host, naming this overlay: a page on another name (DNS
  // rebinding) gets nothing.
  const auto hosts = headerValues(connection, MHD_HTTP_HEADER_HOST);
  if (hosts.size() != 1) return refuse(connection, MHD_HTTP_BAD_REQUEST);
  if (!IsOverlayHost(hosts.front(), address, otherNames)) {
    return refuse(connection, MHD_HTTP_MISDIRECTED_REQUEST);
  }
  // Two lengths that differ leave the body's end in doubt: a proxy before
  // the overlay may have taken the other one.
  const auto lengths = headerValues(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (std::ranges::any_of(lengths, [&](std::string_view length) {
        return length != lengths.front();
      })) {
    return refuse(connection, MHD_HTTP_BAD_REQUEST);
  }
  size_t bodyBytes = 0;
  if (!lengths.empty()) {
    const std::string_view text = lengths.front();
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), bodyBytes);
    if (error != std::errc() || end != text.data() + text.size() ||
        bodyBytes > kMaxRequestBodyBytes) {
      return refuse(connection, MHD_HTTP_CONTENT_TOO_LARGE);
    }
  }
  if (dock && method == MHD_HTTP_METHOD_POST && url.starts_with("/api/")) {
    if (!authorized(connection))
      return refuse(connection, MHD_HTTP_UNAUTHORIZED);
    // application/json, which a page of another origin cannot send without
    // asking first (a preflight this server never answers yes).
    const char* type = MHD_lookup_connection_value(
        connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    std::string_view media = type != nullptr ? type : "";
    media = media.substr(0, media.find(';'));
    while (media.ends_with(' ')) media.remove_suffix(1);
    if (!EqualsIgnoringAsciiCase(media, "application/json")) {
      return refuse(connection, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE);
    }
    // Only a declared length bounds the body before it is read.
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                    MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
      return refuse(connection, MHD_HTTP_LENGTH_REQUIRED);
    }
    *request = new PostBody;
    return MHD_YES;
  }
  if (method != MHD_HTTP_METHOD_GET) {
    const Response response =
        makeResponse("Only GET is served here.\n", "text/plain");
    if (!response || !addHeader(response, "Allow", "GET")) return MHD_NO;
    return queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response);
  }
  // A GET with a body is answered without reading it, and closed.
  if (bodyBytes > 0 ||
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                  MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
    return serve(connection, url);
  }
  // Answered at the next call, when the library holds the request complete:
  // an answer now would close the connection after it.
  *request = this;
  return MHD_YES;
}

MHD_Result Overlay::Server::serve(MHD_Connection* connection,
                                  std::string_view url) {
  if (url == "/") {
    const Response response = makeResponse(
        kOverlayPage, "text/html; charset=utf-8", MHD_RESPMEM_PERSISTENT);
    if (!response || !addHeader(response, "Content-Security-Policy", policy)) {
      return MHD_NO;
    }
    return queue(connection, MHD_HTTP_OK, response);
  }
  if (dock && (url == "/dock" || url.starts_with("/api/"))) {
    return serveDock(connection, url);
  }
  if (url != "/card" && url != "/events") {
    return queue(connection, MHD_HTTP_NOT_FOUND, makeResponse(""));
  }
  const char* given =
      MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "key");
  if (given == nullptr || !SameOverlayKey(given, key)) {
    return refuse(connection, MHD_HTTP_FORBIDDEN);
  }
  if (url == "/card") {
    const auto last = feed->Last();
    if (!last) return queue(connection, MHD_HTTP_NO_CONTENT, makeResponse(""));
    return queue(connection, MHD_HTTP_OK,
                 makeResponse(*last, "application/json"));
  }
  if (!sameOriginOrNone(connection)) {
    return refuse(connection, MHD_HTTP_FORBIDDEN);
  }
  return openStream(connection, connOf(connection), *feed, "card", false);
}

bool Overlay::Server::authorized(MHD_Connection* connection) const {
  const auto given = headerValues(connection, MHD_HTTP_HEADER_AUTHORIZATION);
  constexpr std::string_view kScheme = "Bearer ";
  return given.size() == 1 && given.front().starts_with(kScheme) &&
         SameOverlayKey(given.front().substr(kScheme.size()), dock->token);
}

MHD_Result Overlay::Server::serveDock(MHD_Connection* connection,
                                      std::string_view url) {
  if (url == "/dock") {
    const Response response = makeResponse(
        dock->page, "text/html; charset=utf-8", MHD_RESPMEM_PERSISTENT);
    if (!response ||
        !addHeader(response, "Content-Security-Policy", dockPolicy)) {
      return MHD_NO;
    }
    return queue(connection, MHD_HTTP_OK, response);
  }
  if (!authorized(connection)) return refuse(connection, MHD_HTTP_UNAUTHORIZED);
  if (url == "/api/state") {
    const auto last = dockFeed->Last();
    if (!last) {
      return queue(connection, MHD_HTTP_SERVICE_UNAVAILABLE, makeResponse(""));
    }
    return queue(connection, MHD_HTTP_OK,
                 makeResponse(*last, "application/json"));
  }
  if (url == "/api/events") {
    if (!sameOriginOrNone(connection)) {
      return refuse(connection, MHD_HTTP_FORBIDDEN);
    }
    return openStream(connection, connOf(connection), *dockFeed, "state", true);
  }
  const Response response =
      makeResponse("Only POST is served here.\n", "text/plain");
  if (!response || !addHeader(response, "Allow", "POST")) return MHD_NO;
  return queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response);
}

MHD_Result Overlay::Server::openStream(MHD_Connection* connection, Conn* conn,
                                       CardFeed& from, std::string event,
                                       bool lastFirst) {
  std::unique_ptr<EventStream> place = from.Join();
  if (!place) {
    givePlace(from);
    place = from.Join();
  }
  if (!place) {
    const Response response =
        makeResponse("The overlay serves at most " +
                         std::to_string(kMaxEventClients) + " pages at once.\n",
                     "text/plain");
    if (!response || !addHeader(response, "Retry-After", "10")) return MHD_NO;
    return queue(connection, MHD_HTTP_SERVICE_UNAVAILABLE, response);
  }
  auto stream = std::make_unique<Stream>();
  stream->server = this;
  stream->connection = connection;
  stream->place = std::move(place);
  stream->feed = &from;
  stream->event = std::move(event);
  stream->lastFirst = lastFirst;
  const Response response(MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, kStreamBlockBytes, &onStreamRead, stream.get(),
      &onStreamFree));
  if (!response) return MHD_NO;
  // From here the response owns the stream: onStreamFree deletes it.
  streams.push_back(stream.release());
  if (!addHeader(response, "Content-Type", "text/event-stream") ||
      !addHeader(response, "Cache-Control", "no-store") ||
      !addHeader(response, "X-Content-Type-Options", "nosniff")) {
    return MHD_NO;
  }
  if (conn != nullptr) LimitSendBuffer(conn->fd, kStreamSendBuffer);
  // Its time is kept by endStalledStreams, not by the library's time-out.
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
  if (conn != nullptr) conn->stream = true;
  return queue(connection, MHD_HTTP_OK, response);
}

// Takes what the feed has for the stream: the reconnect delay first, then
// each card as a `card` event, or a comment after kEventKeepAlive of
// silence. False once the feed is closed.
bool Overlay::Server::fill(Stream& stream) {
  const auto now = Clock::now();
  if (!stream.started) {
    stream.started = true;
    stream.pending.push_back(
        "retry: " + std::to_string(kReconnectAfter.count()) + "\n\n");
    if (stream.lastFirst) {
      if (const auto last = stream.feed->Last()) {
        stream.pending.push_back("event: " + stream.event + "\ndata: " + *last +
                                 "\n\n");
      }
    }
  } else {
    const auto events = stream.place->Next(now);
    if (!events) return false;
    for (const std::string& event : *events) {
      stream.pending.push_back("event: " + stream.event + "\ndata: " + event +
                               "\n\n");
    }
    if (stream.pending.empty() && now >= stream.lastWrite + kEventKeepAlive) {
      stream.pending.push_back(": keep-alive\n\n");
    }
  }
  if (!stream.pending.empty()) stream.lastWrite = now;
  return true;
}

// True when the stream's client has closed its side or the socket failed.
bool Overlay::Server::peerGone(const Stream& stream) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(
      stream.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return true;
  return PeerHasClosed(static_cast<int>(info->connect_fd));
}

MHD_Result Overlay::Server::onRequest(void* cls, MHD_Connection* connection,
                                      const char* url, const char* method,
                                      const char*, const char* upload,
                                      size_t* uploadSize,
                                      void** request) noexcept {
  try {
    return static_cast<Server*>(cls)->answer(connection, url, method, upload,
                                             uploadSize, request);
  } catch (...) {
    return MHD_NO;
  }
}

void Overlay::Server::onConnection(
    void* cls, MHD_Connection* connection, void** context,
    MHD_ConnectionNotificationCode code) noexcept {
  Server& server = *static_cast<Server*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    const Conn* conn = static_cast<Conn*>(*context);
    server.conns.remove_if([&](const Conn& c) { return &c == conn; });
    return;
  }
  *context = nullptr;
  const MHD_ConnectionInfo* fd =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  const MHD_ConnectionInfo* peer =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (fd == nullptr || peer == nullptr) return;
  try {
    Conn& conn = server.conns.emplace_back();
    conn.connection = connection;
    conn.fd = static_cast<int>(fd->connect_fd);
    conn.peer = peerKey(peer->client_addr);
    *context = &conn;
  } catch (...) {
    // Untracked, it is still bound by the library's own time-out.
  }
}

void Overlay::Server::onCompleted(void* cls, MHD_Connection* connection,
                                  void** request,
                                  MHD_RequestTerminationCode) noexcept {
  if (*request != nullptr && *request != cls) {
    auto* body = static_cast<PostBody*>(*request);
    static_cast<Server*>(cls)->awaiting.erase(body->id);
    delete body;
    *request = nullptr;
  }
  if (Conn* conn = connOf(connection)) {
    conn->waiting = true;
    conn->stream = false;
    conn->since = Clock::now();
  }
}

ssize_t Overlay::Server::onStreamRead(void* cls, uint64_t, char* buf,
                                      size_t max) noexcept {
  Stream& stream = *static_cast<Stream*>(cls);
  try {
    if (!stream.place || stream.server->stopping) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    if (stream.pending.empty() && !fill(stream)) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (stream.pending.empty()) {
      if (peerGone(stream)) return MHD_CONTENT_READER_END_WITH_ERROR;
      // Nothing to send: out of the library's loop until a card comes or
      // the next check (Server::run resumes it).
      MHD_suspend_connection(stream.connection);
      stream.suspended = true;
      return 0;
    }
    // Whole events only, so that a chunk never ends inside one, unless one
    // alone is larger than the chunk.
    size_t n = 0;
    while (!stream.pending.empty()) {
      const std::string& event = stream.pending.front();
      const size_t left = event.size() - stream.offset;
      if (left > max - n) {
        if (n == 0) {
          std::memcpy(buf, event.data() + stream.offset, max);
          stream.offset += max;
          n = max;
        }
        break;
      }
      std::memcpy(buf + n, event.data() + stream.offset, left);
      n += left;
      stream.offset = 0;
      stream.pending.pop_front();
    }
    return static_cast<ssize_t>(n);
  } catch (...) {
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
}

void Overlay::Server::onStreamFree(void* cls) noexcept {
  Stream* stream = static_cast<Stream*>(cls);
  stream->server->streams.remove(stream);
  delete stream;
}

std::string PagePolicy(std::string_view page) {
  return "default-src 'none'; style-src " + sourceHash(page, "style") +
         "; script-src " + sourceHash(page, "script") +
         "; connect-src 'self'; base-uri 'none'; form-action 'none'";
}

Overlay::Overlay(OverlayAddress address, std::string key,
                 std::unique_ptr<Server> server)
    : address_(std::move(address)),
      key_(std::move(key)),
      server_(std::move(server)),
      feed_(server_->feed),
      dockFeed_(server_->dockFeed) {}

Result<std::unique_ptr<Overlay>> Overlay::Start(
    const OverlayAddress& address, std::string key, const OverlayBounds& bounds,
    std::optional<DockRoutes> dock) {
  if (!IsOverlayKey(key)) {
    return Fail("Overlay: its key is not 32 hexadecimal digits");
  }
  const std::string cannotListen =
      "Overlay: cannot listen on " + HostPort(address);
  auto listening = listenOn(address, cannotListen);
  if (!listening) return std::unexpected(listening.error());
  const auto at = BoundAddress(listening->get(), cannotListen);
  if (!at) return std::unexpected(at.error());
  OverlayAddress bound = address;
  bound.port = std::to_string(at->port);  // port 0: any free port, for tests
  auto server = std::make_unique<Server>();
  server->address = bound;
  server->key = key;
  server->bounds = bounds;
  if (dock && !IsOverlayKey(dock->token)) {
    return Fail("Overlay: the dock's token is not 32 hexadecimal digits");
  }
  server->dock = std::move(dock);
  if (auto local = reachableAt(bound)) {
    for (const LocalAddress& a : *local) {
      server->otherNames.push_back(a.v6 ? "[" + a.address + "]" : a.address);
    }
  }
  if (auto started =
          server->Start(std::move(*listening), at->ip.v6, cannotListen);
      !started) {
    return std::unexpected(started.error());
  }
  return std::unique_ptr<Overlay>(
      new Overlay(bound, std::move(key), std::move(server)));
}

Overlay::~Overlay() {
  // First: no push reaches the server any more, and every stream ends.
  feed_->Close();
  if (dockFeed_) dockFeed_->Close();
  server_.reset();
}

CardListener Overlay::Listener() const {
  return [feed = feed_](const Card& card) { feed->Push(card); };
}

std::unique_ptr<Overlay> StartOverlay(const OverlayAddress& address,
                                      std::string_view stateFolder,
                                      std::optional<DockRoutes> dock) {
  if (!IsLoopbackHost(address.host)) {
    printWarning(
        "[%s] Warning the overlay listens on %s, not on a loopback address: "
        "anyone who can reach it there can watch it.\n",
        timeStamp(), VisibleText(HostPort(address)));
  }
  auto overlay = Overlay::Start(
      address, KeptKey(stateFolder, kOverlayKeyFile, kOverlayKeyWords), {},
      std::move(dock));
  if (!overlay) {
    printWarning("[%s] %s; the bot runs without it.\n", timeStamp(),
                 Visible(overlay.error().message));
    return nullptr;
  }
  printYellow("[%s] Overlay at %s (add it as a browser source)\n", timeStamp(),
              VisibleText((*overlay)->url()));
  printLocalUrls((*overlay)->address(), (*overlay)->key());
  return std::move(*overlay);
}

}  // namespace chorusdeck
