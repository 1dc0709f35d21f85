// The overlay without a browser: its setting, the card feed, and the server
// over real sockets on 127.0.0.1.
#include "overlay/overlay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat/net.h"
#include "console/console.h"
#include "overlay/overlay_key.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/http_peer.h"
#include "support/overlay_bot.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::BaseEnvironment;
using testing::ConsoleCapture;
using testing::Count;
using testing::HttpPeer;
using testing::kTestOverlayKey;
using testing::Launch;
using testing::OverlayBot;
using testing::RunProcess;
using testing::ScratchDir;
using testing::WithoutColour;

Card cardOf(std::uint64_t n, std::string nick, std::string prompt) {
  using namespace std::chrono;
  Card card;
  card.n = n;
  card.at = sys_days{2026y / December / 20} + 12h + 31min + 4s;
  card.channel = "lanternhall";
  card.nick = std::move(nick);
  card.prompt = std::move(prompt);
  return card;
}

// Every line of `text` without the stamp it starts with.
std::string withoutStamps(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    const std::string line = text.substr(at, end - at);
    const size_t stamp = line.starts_with("[") ? line.find("] ") : line.npos;
    out += stamp == line.npos ? line : line.substr(stamp + 2);
    at = end;
  }
  return out;
}

// The text after the first line's stamp.
std::string afterStamp(const std::string& text) {
  const size_t end = text.find("] ");
  return end == std::string::npos ? text : text.substr(end + 2);
}

using Clock = std::chrono::steady_clock;

// The paths of the cards, with the test overlay's key.
const std::string kKeyQuery = "?key=" + std::string(kTestOverlayKey);
const std::string kEvents = "/events" + kKeyQuery;
const std::string kCard = "/card" + kKeyQuery;

// A connection from `from`, an address of the loopback network, to `port`
// of 127.0.0.1, not waited for: it may sit in the server's accept queue.
// With `receiveBuffer`, the socket's receive buffer is that small (a client
// that never reads then stalls the server's writes early).
Fd openFrom(const std::string& from, const std::string& port,
            int receiveBuffer = 0) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (receiveBuffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                 sizeof receiveBuffer);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) !=
          0 ||
      (::connect(fd.get(), reinterpret_cast<sockaddr*>(&server),
                 sizeof server) != 0 &&
       errno != EINPROGRESS)) {
    ADD_FAILURE() << "cannot connect from " << from << ": "
                  << std::strerror(errno);
    return Fd();
  }
  return fd;
}

// Sends what the socket takes of `bytes` now; false when nothing went.
bool sendNow(const Fd& fd, std::string_view bytes) {
  return ::send(fd.get(), bytes.data(), bytes.size(),
                MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
}

// Reads from `fd` until what came holds `needle`, the peer closes or
// `deadline` passes; returns what came.
std::string readUntil(const Fd& fd, std::string_view needle,
                      Clock::time_point deadline) {
  std::string got;
  while (got.find(needle) == std::string::npos) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A client that asks for the stream with the smallest receive buffer and
// reads nothing unless the test does; an empty Fd when it could not ask.
Fd silentStream(const std::string& port) {
  Fd fd = openFrom("127.0.0.1", port, /*receiveBuffer=*/1);
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 5000) != 1 ||
      !sendNow(fd, "GET " + kEvents + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                       "\r\n\r\n")) {
    return Fd();
  }
  return fd;
}

// Whether a fresh GET / from 127.0.0.1 brings the whole page by `deadline`.
bool pageLoadsBy(const std::string& port, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    const Fd fd = openFrom("127.0.0.1", port);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                "\r\nConnection: close\r\n\r\n";
    // Sent once the server's kernel has taken the connection.
    bool sent = false;
    while (!sent && Clock::now() < deadline) {
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & POLLOUT)) {
        sent = sendNow(fd, request);
        if (!sent) break;  // refused or reset: try again
      }
    }
    if (!sent) continue;
    const std::string got = readUntil(fd, "</html>\n", deadline);
    if (got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("</html>\n")) {
      return true;
    }
  }
  return false;
}

// Lets this process hold `files` descriptors, as far as its hard limit
// allows; the old limit comes back when it is destroyed.
class FileLimit {
 public:
  explicit FileLimit(rlim_t files) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur =
        std::min(std::max(files, saved_.rlim_cur), saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(ParseOverlayAddress, TakesAPortOrAHostAndPort) {
  struct Case {
    std::string_view value;
    OverlayAddress address;
  };
  const Case cases[] = {
      {"7070", {"127.0.0.1", "7070"}},
      {"1", {"127.0.0.1", "1"}},
      {"65535", {"127.0.0.1", "65535"}},
      {"127.0.0.1:7070", {"127.0.0.1", "7070"}},
      {"localhost:8080", {"localhost", "8080"}},
      {"0.0.0.0:7070", {"0.0.0.0", "7070"}},
      {"[::1]:7070", {"::1", "7070"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto address = ParseOverlayAddress(c.value);
    ASSERT_TRUE(address) << address.error().message;
    EXPECT_EQ(*address, c.address);
  }
}

TEST(ParseOverlayAddress, RefusesWhatIsNoAddress) {
  for (const std::string_view value :
       {"seventy", "0", "65536", "70700", "-1", ":7070",
        "host:", "7070:", "http://127.0.0.1:7070", "irc://127.0.0.1:7070",
        "::1:7070", "a b:7070", "127.0.0.1:70 70", "red\x1b[31m"}) {
    SCOPED_TRACE(value);
    const auto address = ParseOverlayAddress(value);
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error().message,
              "CHORUSDECK_OVERLAY: \"" + VisibleText(value) +
                  "\" is not a port or host:port; expected such as 7070 or "
                  "127.0.0.1:7070.");
  }
}

TEST(IsLoopbackHost, KnowsTheAddressesOfThisMachineAlone) {
  for (const std::string_view host :
       {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(IsLoopbackHost(host));
  }
  for (const std::string_view host :
       {"0.0.0.0", "192.168.1.20", "::", "example.com", "128.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(IsLoopbackHost(host));
  }
}

TEST(OverlayUrl, IsThePageOfTheAddressWithItsKey) {
  EXPECT_EQ(OverlayUrl({"127.0.0.1", "7070"}, "k1"),
            "http://127.0.0.1:7070/?key=k1");
  EXPECT_EQ(OverlayUrl({"::1", "7070"}, "k1"), "http://[::1]:7070/?key=k1");
}

TEST(IsOverlayHost, KnowsTheNamesOfTheOverlayAlone) {
  struct Case {
    std::string_view host;
    OverlayAddress address;
    bool named;
  };
  const OverlayAddress loopback{"127.0.0.1", "7070"};
  const Case cases[] = {
      {"127.0.0.1:7070", loopback, true},
      {"localhost:7070", loopback, true},
      {"LocalHost:7070", loopback, true},  // names in any case
      {"[::1]:7070", loopback, true},
      {"[::1]:7070", {"::1", "7070"}, true},
      {"0.0.0.0:7070", {"0.0.0.0", "7070"}, true},  // the host set
      {"192.168.1.20:7070", {"192.168.1.20", "7070"}, true},
      {"127.0.0.1:7070", {"192.168.1.20", "7070"}, true},
      {"[fe80::1]:7070", {"fe80::1", "7070"}, true},
      {"127.0.0.1", {"127.0.0.1", "80"}, true},  // HTTP's own port
      {"127.0.0.1:80", {"127.0.0.1", "80"}, true},
      {"evil.example:7070", loopback, false},
      {"127.0.0.1.evil.example:7070", loopback, false},
      {"localhost.:7070", loopback, false},
      {"127.0.0.1:7071", loopback, false},  // another port
      {"127.0.0.1:07070", loopback, false},
      {"127.0.0.1", loopback, false},  // a port of 80 meant
      {"127.0.0.1:", loopback, false},
      {"::1:7070", loopback, false},  // IPv6 without brackets
      {"[::1]", loopback, false},
      {"192.168.1.20:7070", loopback, false},
      {"0.0.0.0:7070", loopback, false},
      {"", loopback, false},
      {":7070", loopback, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsOverlayHost(c.host, c.address), c.named);
  }
}

TEST(IsOverlayHost, KnowsTheMachinesAddressesOfAnOverlayOnEveryAddress) {
  const OverlayAddress any{"0.0.0.0", "7070"};
  const std::vector<std::string> others = {"192.168.1.20", "[2001:db8::5]"};
  const std::pair<std::string_view, bool> cases[] = {
      {"192.168.1.20:7070", true},  {"[2001:db8::5]:7070", true},
      {"[2001:DB8::5]:7070", true}, {"192.168.1.20:7071", false},
      {"192.168.1.21:7070", false}, {"evil.example:7070", false},
      {"127.0.0.1:7070", true},
  };
  for (const auto& [host, named] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(IsOverlayHost(host, any, others), named);
    // Without the list only the loopback names and the host set pass.
    EXPECT_EQ(IsOverlayHost(host, any), host == "127.0.0.1:7070");
  }
}

TEST(PagePolicy, AllowsThePagesOwnStyleAndScriptAndOrigin) {
  EXPECT_EQ(PagePolicy("<p><style>a{}</style><script>x()</script>"),
            "default-src 'none'; "
            "style-src 'sha256-X1RutGBrXCt9KkSaXMK7tHftWiRscFHOhxsS8tv8hBk='; "
            "script-src 'sha256-D6IGS8VMvCoyaR/l0h9tERrBTATY01CoPS7l6xDv0kI='; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(PagePolicy("<p>"),
            "default-src 'none'; style-src 'none'; script-src 'none'; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'");
}

TEST(OverlayPage, IsOneSelfContainedDocument) {
  EXPECT_TRUE(kOverlayPage.starts_with("<!doctype html>"));
  EXPECT_TRUE(kOverlayPage.ends_with("</html>\n"));
  EXPECT_EQ(Count(kOverlayPage, "<script>"), 1);
  EXPECT_EQ(Count(kOverlayPage, "<style>"), 1);
  // Nothing is fetched from elsewhere, and viewer text is never markup.
  for (const std::string_view absent :
       {"://", "src=", "href=", "url(", "@import", "innerHTML", "outerHTML",
        "insertAdjacentHTML", "document.write", "eval("}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(kOverlayPage.find(absent), std::string_view::npos);
  }
}

TEST(CardJson, IsTheCardsObjectOnOneLine) {
  EXPECT_EQ(CardJson(cardOf(3, "alice", "Song with \"rain\" in it")),
            R"({"n":3,"nick":"alice","prompt":"Song with \"rain\" in it",)"
            R"("at":"2026-12-20T12:31:04Z"})");
  // Markup stays text for the page to show; bytes that are no UTF-8 are
  // replaced; UTF-8 is kept; nothing can break the event's one line.
  EXPECT_EQ(CardJson(cardOf(1, "bob", "<img src=x onerror=alert(1)>")),
            R"({"n":1,"nick":"bob","prompt":"<img src=x onerror=alert(1)>",)"
            R"("at":"2026-12-20T12:31:04Z"})");
  EXPECT_EQ(CardJson(cardOf(2, "c", "caf\xc3\xa9 \xe2\x80\x99 \xff")),
            "{\"n\":2,\"nick\":\"c\",\"prompt\":\"caf\xc3\xa9 \xe2\x80\x99 "
            "\xef\xbf\xbd\",\"at\":\"2026-12-20T12:31:04Z\"}");
  EXPECT_EQ(CardJson(cardOf(4, "d", "a\nb\rc")).find_first_of("\r\n"),
            std::string::npos);
}

TEST(CardFeed, KeepsTheLastCard) {
  CardFeed feed;
  EXPECT_EQ(feed.Last(), std::nullopt);
  feed.Push(cardOf(1, "a", "one"));
  feed.Push(cardOf(2, "b", "two"));
  EXPECT_EQ(feed.Last(), CardJson(cardOf(2, "b", "two")));
}

TEST(CardFeed, GivesEachStreamItsCardsInOrderAndBounded) {
  CardFeed feed;
  auto fast = feed.Join();
  auto slow = feed.Join();
  ASSERT_TRUE(fast && slow);
  feed.Push(cardOf(1, "a", "one"));
  EXPECT_EQ(fast->Next(std::chrono::steady_clock::now()),
            std::vector<std::string>{CardJson(cardOf(1, "a", "one"))});
  // The slow stream never took its cards: it keeps the newest alone.
  const size_t pushed = kMaxQueuedEvents + 10;
  for (size_t i = 2; i <= pushed; ++i) feed.Push(cardOf(i, "a", "more"));
  const auto events = slow->Next(std::chrono::steady_clock::now());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), kMaxQueuedEvents);
  EXPECT_EQ(events->front(),
            CardJson(cardOf(pushed - kMaxQueuedEvents + 1, "a", "more")));
  EXPECT_EQ(events->back(), CardJson(cardOf(pushed, "a", "more")));
  EXPECT_EQ(slow->dropped(), pushed - kMaxQueuedEvents);
  // The fast one had taken the first card: it lost one less.
  EXPECT_EQ(fast->dropped(), pushed - 1 - kMaxQueuedEvents);
  // Nothing new: the wait ends at its time with no cards.
  EXPECT_EQ(slow->Next(std::chrono::steady_clock::now() + 10ms),
            std::vector<std::string>{});
}

TEST(CardFeed, AdmitsAtMostEightStreamsAndFreesThePlaceOfOneThatEnds) {
  CardFeed feed;
  std::vector<std::unique_ptr<EventStream>> streams;
  for (size_t i = 0; i < kMaxEventClients; ++i) {
    streams.push_back(feed.Join());
    ASSERT_TRUE(streams.back());
  }
  EXPECT_EQ(feed.Join(), nullptr);
  EXPECT_EQ(feed.clients(), kMaxEventClients);
  streams.pop_back();
  EXPECT_EQ(feed.clients(), kMaxEventClients - 1);
  EXPECT_NE(feed.Join(), nullptr);
}

TEST(CardFeed, CloseEndsEveryWaitAndRefusesNewStreams) {
  CardFeed feed;
  auto stream = feed.Join();
  std::jthread waiter([&] {
    EXPECT_EQ(stream->Next(std::chrono::steady_clock::now() + 30s),
              std::nullopt);
  });
  feed.Close();
  waiter.join();
  EXPECT_EQ(feed.Join(), nullptr);
}

// An overlay on a free port of 127.0.0.1, and a client for it.
class OverlayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started =
        Overlay::Start({"127.0.0.1", "0"}, std::string(kTestOverlayKey));
    ASSERT_TRUE(started) << started.error().message;
    overlay = std::move(*started);
    client = std::make_unique<httplib::Client>(
        "127.0.0.1", std::stoi(overlay->address().port));
    client->set_read_timeout(5s);
  }
  void Push(const Card& card) { overlay->Listener()(card); }

  std::unique_ptr<Overlay> overlay;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(OverlayServerTest, ServesThePageWithAStrictPolicy) {
  const auto res = client->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kOverlayPage);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
            PagePolicy(kOverlayPage));
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  // The query holds the page's options; the server ignores it.
  const auto withOptions = client->Get("/?seconds=5&position=bottom-left");
  ASSERT_TRUE(withOptions);
  EXPECT_EQ(withOptions->status, 200);
}

TEST_F(OverlayServerTest, AnswersOtherPathsWith404AndOtherMethodsWith405) {
  for (const char* path : {"/index.html", "/card/", "/events/x", "/x"}) {
    SCOPED_TRACE(path);
    const auto res = client->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
  const auto checks = {
      client->Post("/", "x", "text/plain"), client->Put("/card", "x", "a/b"),
      client->Delete("/events"), client->Options("/"), client->Head("/")};
  for (const auto& res : checks) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->get_header_value("Allow"), "GET");
  }
}

TEST_F(OverlayServerTest, CardIs204UntilACardIsDrawnThenTheLastCard) {
  auto res = client->Get(kCard);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->body, "");
  Push(cardOf(1, "alice", "first"));
  Push(cardOf(2, "bob",
              "Chanson d\xe2\x80\x99\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xa4"));
  res = client->Get(kCard);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->body, CardJson(cardOf(2, "bob",
                                       "Chanson d\xe2\x80\x99\xc3\xa9t\xc3\xa9 "
                                       "\xf0\x9f\x8e\xa4")));
}

TEST_F(OverlayServerTest, StreamsEachCardAsAnEvent) {
  HttpPeer peer(overlay->address().port);
  ASSERT_TRUE(peer.Get(kEvents));
  ASSERT_TRUE(peer.WaitFor("retry: 2000\n\n")) << peer.received();
  const std::string& head = peer.received();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"),
            std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_EQ(overlay->feed()->clients(), 1u);
  Push(cardOf(1, "alice", "first"));
  Push(cardOf(2, "bob", "second"));
  for (const Card& card :
       {cardOf(1, "alice", "first"), cardOf(2, "bob", "second")}) {
    EXPECT_TRUE(peer.WaitFor("event: card\ndata: " + CardJson(card) + "\n\n"))
        << peer.received();
  }
  EXPECT_LT(peer.received().find("\"first\""),
            peer.received().find("\"second\""));
}

TEST_F(OverlayServerTest, KeepsAnIdleStreamOpenWithAComment) {
  HttpPeer peer(overlay->address().port);
  ASSERT_TRUE(peer.Get(kEvents));
  ASSERT_TRUE(peer.WaitFor("retry: "));
  EXPECT_TRUE(peer.WaitFor("\n: keep-alive\n\n", kEventKeepAlive + 5s))
      << peer.received();
}

TEST_F(OverlayServerTest, GivesANewStreamTheOldestsPlaceAndAFreedPlaceAtOnce) {
  std::vector<std::unique_ptr<HttpPeer>> peers;
  for (size_t i = 0; i < kMaxEventClients; ++i) {
    peers.push_back(std::make_unique<HttpPeer>(overlay->address().port));
    ASSERT_TRUE(peers.back()->Get(kEvents));
    ASSERT_TRUE(peers.back()->WaitFor("retry: ")) << i;
  }
  // Two more: each takes the place of the oldest then, the first and then
  // the second.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    peers.push_back(std::make_unique<HttpPeer>(overlay->address().port));
    ASSERT_TRUE(peers.back()->Get(kEvents));
    ASSERT_TRUE(peers.back()->WaitFor("retry: ")) << peers.back()->received();
    EXPECT_TRUE(peers.back()->received().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(peers[i]->WaitForClose()) << peers[i]->received();
  }
  EXPECT_EQ(overlay->feed()->clients(), kMaxEventClients);
  Push(cardOf(1, "alice", "first"));
  for (size_t i = 2; i < peers.size(); ++i) {
    EXPECT_TRUE(peers[i]->WaitFor("\"nick\":\"alice\"")) << i;
  }
  peers.erase(peers.begin(), peers.begin() + 2);
  // The page is still served.
  const auto page = client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // A client that goes away gives its place back within a few seconds.
  peers.front()->Close();
  bool admitted = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!admitted && std::chrono::steady_clock::now() < deadline) {
    HttpPeer next(overlay->address().port);
    ASSERT_TRUE(next.Get(kEvents));
    ASSERT_TRUE(next.WaitFor("\r\n"));
    admitted = next.received().starts_with("HTTP/1.1 200 ");
  }
  EXPECT_TRUE(admitted);
}

TEST_F(OverlayServerTest, RefusesARequestOverItsBound) {
  HttpPeer peer(overlay->address().port);
  ASSERT_TRUE(peer.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // Header lines, each short enough, without end: the server stops
  // reading at its bound and closes (answering 400, or resetting while
  // the client still sends), long before the client would stop.
  const std::string header = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  size_t sent = 0;
  bool cut = false;
  while (!cut && sent < 64 * kMaxRequestBytes) {
    cut = !peer.Send(header);
    sent += header.size();
    if (!cut && sent % (16 * header.size()) == 0) cut = peer.WaitForClose(1ms);
  }
  EXPECT_TRUE(cut || peer.WaitForClose()) << sent;
  EXPECT_EQ(peer.received().find("200 OK"), std::string::npos);
}

TEST_F(OverlayServerTest, CutsARequestThatTakesTooLong) {
  // A header line now and then: each arrives well within any read
  // timeout, but the whole head may take only kRequestHeadTime.
  HttpPeer peer(overlay->address().port);
  ASSERT_TRUE(peer.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const auto deadline =
      std::chrono::steady_clock::now() + kRequestHeadTime + 5s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    closed = !peer.Send("X-Slow: 1\r\n") || peer.WaitForClose(500ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(peer.received().find("200 OK"), std::string::npos);
}

TEST_F(OverlayServerTest, AClientThatNeverReadsHoldsUpNeitherPushNorOthers) {
  // Streams whose clients never read: the server's writes to them stall
  // once the socket buffers are full, and their queues stay bounded.
  std::vector<std::unique_ptr<HttpPeer>> stalled;
  for (size_t i = 0; i + 1 < kMaxEventClients; ++i) {
    stalled.push_back(std::make_unique<HttpPeer>(overlay->address().port));
    ASSERT_TRUE(stalled.back()->Get(kEvents));
    // Admitted, so the cards below reach its stream; it reads no further.
    ASSERT_TRUE(stalled.back()->WaitFor("retry: "));
  }
  HttpPeer reader(overlay->address().port);
  ASSERT_TRUE(reader.Get(kEvents));
  ASSERT_TRUE(reader.WaitFor("retry: "));
  const std::string prompt(500, 'p');
  for (std::uint64_t n = 1; n <= 5000; ++n) Push(cardOf(n, "v", prompt));
  EXPECT_TRUE(reader.WaitFor("\"n\":5000,", 10s));
  const auto last = client->Get(kCard);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, CardJson(cardOf(5000, "v", prompt)));
}

TEST_F(OverlayServerTest, AnswersOnlyRequestsThatNameTheOverlay) {
  const std::string port = overlay->address().port;
  Push(cardOf(1, "alice", "first"));
  struct Case {
    std::string head;  // between the request line and the blank line
    std::string_view status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", "200 OK"},
      {"Host: localhost:" + port + "\r\n", "200 OK"},
      {"Host: [::1]:" + port + "\r\n", "200 OK"},
      {"host: LOCALHOST:" + port + "\r\n", "200 OK"},
      {"Host: evil.example:" + port + "\r\n", "421 Misdirected Request"},
      {"Host: 127.0.0.1:" + std::to_string(std::stoi(port) + 1) + "\r\n",
       "421 Misdirected Request"},
      {"Host: 127.0.0.1\r\n", "421 Misdirected Request"},
      {"", "400 Bad Request"},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n",
       "400 Bad Request"},
  };
  for (const std::string& path : {std::string("/"), kCard, kEvents}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.head);
      const size_t streams = overlay->feed()->clients();
      HttpPeer peer(port);
      ASSERT_TRUE(peer.Send("GET " + std::string(path) + " HTTP/1.1\r\n" +
                            c.head + "\r\n"));
      ASSERT_TRUE(peer.WaitFor("\r\n\r\n")) << peer.received();
      EXPECT_TRUE(peer.received().starts_with("HTTP/1.1 " +
                                              std::string(c.status) + "\r\n"))
          << peer.received();
      if (c.status.starts_with("200")) continue;
      // No content, and the connection ends.
      EXPECT_TRUE(peer.WaitForClose()) << peer.received();
      EXPECT_TRUE(peer.received().ends_with("\r\n\r\n")) << peer.received();
      EXPECT_NE(peer.received().find("Content-Length: 0\r\n"),
                std::string::npos);
      // No place taken (the streams of the good cases leave meanwhile).
      EXPECT_LE(overlay->feed()->clients(), streams);
    }
  }
}

// The cards' paths are only for who has the key and, for the stream, only
// for the overlay's own page: no content otherwise, and no place taken.
TEST_F(OverlayServerTest,
       ServesTheCardsOnlyWithTheKeyAndTheStreamOnlyToItsPage) {
  const std::string port = overlay->address().port;
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string key(kTestOverlayKey);
  std::string otherKey = key;
  otherKey.back() = otherKey.back() == '0' ? '1' : '0';
  struct Case {
    std::string target;
    std::string headers;
    std::string_view status;
  };
  const Case cases[] = {
      {"/card", "", "403 Forbidden"},
      {"/card?key=", "", "403 Forbidden"},
      {"/card?key=" + otherKey, "", "403 Forbidden"},
      {"/card?key=" + key.substr(1), "", "403 Forbidden"},
      {"/card?key=" + key + "0", "", "403 Forbidden"},
      {"/card?key=" + key, "", "204 No Content"},
      {"/card?seconds=5&key=" + key, "", "204 No Content"},
      {"/events", "", "403 Forbidden"},
      {"/events?key=" + otherKey, "Sec-Fetch-Site: same-origin\r\n",
       "403 Forbidden"},
      {"/events?key=" + key, "", "200 OK"},
      {"/events?key=" + key, "Sec-Fetch-Site: same-origin\r\n", "200 OK"},
      {"/events?key=" + key, "sec-fetch-site: same-origin\r\n", "200 OK"},
      {"/events?key=" + key, "Sec-Fetch-Site: same-site\r\n", "403 Forbidden"},
      {"/events?key=" + key, "Sec-Fetch-Site: cross-site\r\n", "403 Forbidden"},
      {"/events?key=" + key, "Sec-Fetch-Site: none\r\n", "403 Forbidden"},
      {"/events?key=" + key,
       "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n",
       "403 Forbidden"},
      // The page itself needs no key: the streaming software loads it.
      {"/", "Sec-Fetch-Site: cross-site\r\n", "200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    const size_t streams = overlay->feed()->clients();
    HttpPeer peer(port);
    ASSERT_TRUE(peer.Send("GET " + c.target + " HTTP/1.1\r\n" + host +
                          c.headers + "\r\n"));
    ASSERT_TRUE(peer.WaitFor("\r\n\r\n")) << peer.received();
    EXPECT_TRUE(peer.received().starts_with("HTTP/1.1 " +
                                            std::string(c.status) + "\r\n"))
        << peer.received();
    if (!c.status.starts_with("403")) continue;
    EXPECT_TRUE(peer.WaitForClose()) << peer.received();
    EXPECT_TRUE(peer.received().ends_with("\r\n\r\n")) << peer.received();
    EXPECT_NE(peer.received().find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_LE(overlay->feed()->clients(), streams);
  }
}

TEST_F(OverlayServerTest, AnswersTwoDifferentLengthsWith400) {
  const std::string host = "Host: 127.0.0.1:" + overlay->address().port;
  struct Case {
    std::string headers;
    std::string_view status;
  };
  const Case cases[] = {
      {"Content-Length: 0\r\nContent-Length: 5\r\n", "400 Bad Request"},
      {"Content-Length: 5\r\ncontent-length: 0\r\n", "400 Bad Request"},
      {"Content-Length: 0\r\nContent-Length: 00\r\n", "400 Bad Request"},
      {"Content-Length: 0\r\nContent-Length: 0\r\n", "200 OK"},
      {"Content-Length: 0\r\n", "200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    HttpPeer peer(overlay->address().port);
    ASSERT_TRUE(peer.Send("GET / HTTP/1.1\r\n" + host + "\r\n" + c.headers +
                          "Connection: close\r\n\r\n"));
    ASSERT_TRUE(peer.WaitFor("\r\n\r\n")) << peer.received();
    EXPECT_TRUE(peer.received().starts_with("HTTP/1.1 " +
                                            std::string(c.status) + "\r\n"))
        << peer.received();
  }
}

TEST_F(OverlayServerTest, RefusesADeclaredBodyOverItsBound) {
  const std::string host = "Host: 127.0.0.1:" + overlay->address().port;
  struct Case {
    size_t length;
    std::string_view status;
  };
  const Case cases[] = {{kMaxRequestBodyBytes, "405 "},
                        {kMaxRequestBodyBytes + 1, "413 "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    HttpPeer peer(overlay->address().port);
    ASSERT_TRUE(peer.Send("POST /card HTTP/1.1\r\n" + host +
                          "\r\nContent-Length: " + std::to_string(c.length) +
                          "\r\n\r\n"));
    ASSERT_TRUE(peer.WaitFor("\r\n\r\n"));
    EXPECT_TRUE(
        peer.received().starts_with("HTTP/1.1 " + std::string(c.status)))
        << peer.received();
    // The body is never read: the connection ends after the answer.
    EXPECT_TRUE(peer.WaitForClose());
  }
}

TEST_F(OverlayServerTest, KeepsAConnectionAliveOnlyUntilItsNextHeadIsLate) {
  HttpPeer peer(overlay->address().port);
  ASSERT_TRUE(peer.Get("/"));
  ASSERT_TRUE(peer.WaitFor("</html>\n"));
  ASSERT_TRUE(peer.Get(kCard));
  ASSERT_TRUE(peer.WaitFor("HTTP/1.1 204 No Content\r\n")) << peer.received();
  // Idle from here: closed once the next head is late.
  const auto start = Clock::now();
  EXPECT_TRUE(peer.WaitForClose(kRequestHeadTime + 5s));
  EXPECT_GE(Clock::now() - start, kRequestHeadTime - 500ms);
}

TEST_F(OverlayServerTest, ServesThePageWhateverElseIsConnected) {
  const std::string port = overlay->address().port;
  const FileLimit files(4096);
  struct Case {
    std::string_view what;
    size_t clients;
    size_t addresses;   // the clients share them in turn: 127.0.0.2 on
    std::string sends;  // first thing, then nothing more
  };
  const std::string slowHead =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Slow: ";
  const Case cases[] = {
      {"slow clients, each from an address of its own", 200, 200, slowHead},
      {"idle clients from one address", 1000, 1, ""},
      {"idle clients from 500 addresses", 1000, 500, ""},
      {"slow clients from this machine's own address", 200, 0, slowHead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Fd> others;
    for (size_t i = 0; i < c.clients; ++i) {
      const size_t n = c.addresses == 0 ? 0 : 1 + i % c.addresses;
      others.push_back(openFrom("127.0." + std::to_string(n / 250) + "." +
                                    std::to_string(1 + n % 250),
                                port));
    }
    if (!c.sends.empty()) {
      const auto by = Clock::now() + 2s;
      for (const Fd& fd : others) {
        pollfd p{fd.get(), POLLOUT, 0};
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max(left.count(), 0L))) > 0) {
          (void)sendNow(fd, c.sends);  // a connection closed meanwhile
        }
      }
    }
    // Today well within a second; before, more than 30.
    EXPECT_TRUE(pageLoadsBy(port, Clock::now() + 10s));
  }
}

TEST_F(OverlayServerTest, AStreamWhoseEventsWaitGivesItsPlaceBeforeTheOldest) {
  const std::string port = overlay->address().port;
  const std::string request =
      "GET " + kEvents + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  // The oldest place held by a client that reads, every other one by a
  // client that reads the stream's head and then no more, with the
  // smallest receive buffer.
  HttpPeer reader(port);
  ASSERT_TRUE(reader.Get(kEvents));
  ASSERT_TRUE(reader.WaitFor("retry: "));
  std::vector<Fd> stalled;
  for (size_t i = 1; i < kMaxEventClients; ++i) {
    stalled.push_back(openFrom("127.0.0.1", port, /*receiveBuffer=*/1));
    pollfd p{stalled.back().get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_TRUE(sendNow(stalled.back(), request));
    const std::string head =
        readUntil(stalled.back(), "retry: ", Clock::now() + 5s);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  }
  // Far more than their sockets can hold: their queues overflow.
  const std::string prompt(500, 'p');
  for (std::uint64_t n = 1; n <= 5000; ++n) Push(cardOf(n, "v", prompt));
  ASSERT_TRUE(reader.WaitFor("\"n\":5000,"));
  HttpPeer next(port);
  ASSERT_TRUE(next.Get(kEvents));
  ASSERT_TRUE(next.WaitFor("retry: ")) << next.received();
  EXPECT_TRUE(next.received().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(overlay->feed()->clients(), kMaxEventClients);
  Push(cardOf(5001, "v", "after"));
  EXPECT_TRUE(next.WaitFor("\"n\":5001,")) << next.received();
  EXPECT_TRUE(reader.WaitFor("\"n\":5001,"));  // the oldest kept its place
  EXPECT_TRUE(pageLoadsBy(port, Clock::now() + 10s));
  // The stream that gave its place is closed: reading everything that was
  // sent to them, one of the clients finds the end.
  bool ended = false;
  const auto deadline = Clock::now() + 10s;
  while (!ended && Clock::now() < deadline) {
    for (const Fd& fd : stalled) {
      char buf[65536];
      ended = ended || ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT) == 0;
    }
  }
  EXPECT_TRUE(ended);
}

TEST_F(OverlayServerTest, AllowsEightConnectionsPerPeerBeyondItsStreams) {
  const std::string port = overlay->address().port;
  std::vector<std::unique_ptr<HttpPeer>> streams;
  for (size_t i = 0; i < kMaxEventClients; ++i) {
    streams.push_back(std::make_unique<HttpPeer>(port));
    ASSERT_TRUE(streams.back()->Get(kEvents));
    ASSERT_TRUE(streams.back()->WaitFor("retry: "));
  }
  // One more than the bound, each with the start of a head: the longest
  // waiting is closed to make room for the newest.
  std::vector<std::unique_ptr<HttpPeer>> peers;
  for (size_t i = 0; i <= kMaxConnectionsPerPeer; ++i) {
    peers.push_back(std::make_unique<HttpPeer>(port));
    ASSERT_TRUE(peers.back()->Send("GET / HTTP/1.1\r\n"));
  }
  EXPECT_TRUE(peers.front()->WaitForClose(kRequestHeadTime - 1s));
  EXPECT_EQ(peers.front()->received(), "");
  // The others are all served.
  for (size_t i = 1; i < peers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(peers[i]->Send("Host: 127.0.0.1:" + port + "\r\n\r\n"));
    EXPECT_TRUE(peers[i]->WaitFor("</html>\n")) << peers[i]->received();
  }
  // And so are the streams.
  Push(cardOf(1, "alice", "first"));
  for (const auto& stream : streams) {
    EXPECT_TRUE(stream->WaitFor("\"nick\":\"alice\""));
  }
}

TEST_F(OverlayServerTest, StopsAtOnceWhateverTheClientsDo) {
  const std::string port = overlay->address().port;
  std::vector<std::unique_ptr<HttpPeer>> clients;
  for (int i = 0; i < 6; ++i) {  // slow
    clients.push_back(std::make_unique<HttpPeer>(port));
    ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nX-Slow: "));
  }
  clients.push_back(std::make_unique<HttpPeer>(port));  // a stream
  ASSERT_TRUE(clients.back()->Get(kEvents));
  ASSERT_TRUE(clients.back()->WaitFor("retry: "));
  clients.push_back(std::make_unique<HttpPeer>(port));  // idle, kept alive
  ASSERT_TRUE(clients.back()->Get(kCard));
  ASSERT_TRUE(clients.back()->WaitFor("\r\n\r\n"));
  const Fd stalled = silentStream(port);
  ASSERT_TRUE(stalled.valid());
  for (std::uint64_t n = 1; n <= 1000; ++n) {
    Push(cardOf(n, "v", std::string(500, 'p')));
  }

  const auto start = Clock::now();
  overlay.reset();
  // Well within a second today; before, until the slow heads' time ran out.
  EXPECT_LT(Clock::now() - start, 3s);
  for (const auto& peer : clients) EXPECT_TRUE(peer->WaitForClose(1s));
}

// A client whose kernel still acknowledges (its acknowledgement bound is
// far off) but which takes none of the events waiting for it: given up once
// they have waited the bound.
TEST(OverlayServer,
     GivesUpAStreamWhoseEventsWaitUntakenWhateverItAcknowledges) {
  OverlayBounds bounds;
  bounds.eventStall = 1h;
  bounds.eventWait = 1500ms;
  auto started =
      Overlay::Start({"127.0.0.1", "0"}, std::string(kTestOverlayKey), bounds);
  ASSERT_TRUE(started) << started.error().message;
  const auto& overlay = *started;
  const std::string port = overlay->address().port;
  const Fd silent = silentStream(port);
  ASSERT_TRUE(silent.valid());
  ASSERT_TRUE(readUntil(silent, "retry: ", Clock::now() + 5s)
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  HttpPeer reader(port);
  ASSERT_TRUE(reader.Get(kEvents));
  ASSERT_TRUE(reader.WaitFor("retry: "));
  ASSERT_EQ(overlay->feed()->clients(), 2u);
  // More than the sockets between them hold, a card of the chat's longest
  // at a time.
  for (std::uint64_t n = 1; n <= 2000; ++n) {
    overlay->Listener()(cardOf(n, "v", std::string(500, 'p')));
  }
  ASSERT_TRUE(reader.WaitFor("\"n\":2000,", 10s));
  // Within the bound and the check after it, its place is freed; the
  // reader keeps its own. (Its end cannot be read from the socket: reading
  // would take the events.)
  const auto deadline = Clock::now() + 10s;
  while (overlay->feed()->clients() > 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // a look at the count, bounded
  }
  EXPECT_EQ(overlay->feed()->clients(), 1u);
  overlay->Listener()(cardOf(2001, "v", "after"));
  EXPECT_TRUE(reader.WaitFor("\"n\":2001,"));
}

TEST(OverlayServer, ServesOnTheIPv6Loopback) {
  auto started = Overlay::Start({"::1", "0"}, std::string(kTestOverlayKey));
  ASSERT_TRUE(started) << started.error().message;
  const std::string port = (*started)->address().port;
  httplib::Client client("::1", std::stoi(port));
  client.set_read_timeout(5s);
  const auto page = client.Get("/", {{"Host", "[::1]:" + port}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kOverlayPage);
}

TEST(StartOverlay, PrintsTheUrlAndTellsTheOverlayOfEachCard) {
  ScratchDir state;
  ConsoleCapture console;
  const auto overlay = StartOverlay({"127.0.0.1", "0"}, state.path());
  ASSERT_TRUE(overlay);
  const auto kept = LoadOverlayKey(state.path());
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(overlay->key(), kept->key);
  EXPECT_EQ(afterStamp(WithoutColour(console.Text())),
            "Overlay at http://127.0.0.1:" + overlay->address().port +
                "/?key=" + kept->key + " (add it as a browser source)\n");
  EXPECT_TRUE(console.Text().starts_with(std::string(kYellow) + "["));
  overlay->Listener()(cardOf(1, "alice", "first"));
  EXPECT_EQ(overlay->feed()->Last(), CardJson(cardOf(1, "alice", "first")));
}

TEST(StartOverlay, ABindFailureIsOneStampedWarningAndTheBotGoesOnWithout) {
  // A port of 127.0.0.1 that is taken.
  Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      ::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const std::string warning = "Overlay: cannot listen on 127.0.0.1:" + port +
                              ": Address already in use; the bot runs "
                              "without it.\n";
  for (const bool colours : {true, false}) {
    SCOPED_TRACE(colours);
    const bool before = SetConsoleColours(colours);
    ScratchDir state;
    ConsoleCapture console;
    EXPECT_EQ(StartOverlay({"127.0.0.1", port}, state.path()), nullptr);
    SetConsoleColours(before);
    const std::string text = console.Text();
    EXPECT_EQ(afterStamp(WithoutColour(text)), warning);
    const std::string start = colours ? std::string(kWarningStyle) : "";
    const std::string end = colours ? std::string(kColourEnd) : "";
    EXPECT_TRUE(text.starts_with(start + "[")) << text;
    EXPECT_TRUE(text.ends_with("] " + warning + end)) << text;
    EXPECT_EQ(Count(text, "\n"), 1);
  }
}

TEST(StartOverlay, WarnsOfAHostBeyondLoopback) {
  // 192.0.2.1 is kept for documentation: no machine has it, so the bind
  // fails and nothing is ever opened to the network.
  ScratchDir state;
  ConsoleCapture console;
  EXPECT_EQ(StartOverlay({"192.0.2.1", "7070"}, state.path()), nullptr);
  const std::string text = WithoutColour(console.Text());
  EXPECT_EQ(withoutStamps(text),
            "Warning the overlay listens on 192.0.2.1:7070, not on a loopback "
            "address: anyone who can reach it there can watch it.\n"
            "Overlay: cannot listen on 192.0.2.1:7070: Cannot assign "
            "requested address; the bot runs without it.\n");
  // Both are the streamer's to act on, stamped.
  EXPECT_EQ(Count(console.Text(), std::string(kWarningStyle) + "["), 2);
  EXPECT_EQ(Count(text, "\n["), 1) << text;
}

TEST(StartOverlay, OnEveryAddressListsWhereAnotherComputerCanOpenIt) {
  const auto local = LocalAddresses();
  ASSERT_TRUE(local) << local.error().message;
  struct Case {
    std::string host;
    std::string warned;  // as the warning names it
    bool v6;             // IPv6 addresses are listed too
  };
  const Case cases[] = {{"0.0.0.0", "0.0.0.0:0", false},
                        {"::", "[::]:0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ScratchDir state;
    ConsoleCapture console;
    const auto overlay = StartOverlay({c.host, "0"}, state.path());
    if (!overlay && c.v6) GTEST_SKIP() << "no IPv6 here: " << console.Text();
    ASSERT_TRUE(overlay) << console.Text();
    const std::string port = overlay->address().port;
    std::string expected =
        "Warning the overlay listens on " + c.warned +
        ", not on a loopback address: anyone who can reach it there can "
        "watch it.\nOverlay at " +
        OverlayUrl({c.host, port}, overlay->key()) +
        " (add it as a browser source)\n";
    std::vector<std::string> listed;
    for (const LocalAddress& a : *local) {
      if (a.v6 && !c.v6) continue;
      listed.push_back(a.address);
      expected += "Overlay for another computer at " +
                  OverlayUrl({a.address, port}, overlay->key()) + " (" +
                  a.interfaceName + ")\n";
    }
    // A machine without a network lists none, and says nothing more.
    const std::string text = WithoutColour(console.Text());
    EXPECT_EQ(withoutStamps(text), expected) << text;
    EXPECT_EQ(Count(console.Text(), std::string(kWarningStyle)), 1);
    EXPECT_EQ(Count(console.Text(), std::string(kYellow)),
              1 + static_cast<int>(listed.size()));
    // Each listed address serves the page.
    for (const std::string& address : listed) {
      SCOPED_TRACE(address);
      httplib::Client client(address, std::stoi(port));
      client.set_connection_timeout(5s);
      client.set_read_timeout(5s);
      const auto page = client.Get("/");
      ASSERT_TRUE(page) << httplib::to_string(page.error());
      EXPECT_EQ(page->status, 200);
    }
  }
}

TEST(StartOverlay, ListsNoOtherAddressForAHostOfItsOwn) {
  ScratchDir state;
  ConsoleCapture console;
  const auto overlay = StartOverlay({"::1", "0"}, state.path());
  if (!overlay) GTEST_SKIP() << "no IPv6 here: " << console.Text();
  EXPECT_EQ(Count(console.Text(), "another computer"), 0) << console.Text();
  EXPECT_EQ(Count(console.Text(), "\n"), 1) << console.Text();
}

TEST(OverlayWithBot, StalledClientsDelayNeitherCardsNorKeepAlive) {
  OverlayBot bot;
  ASSERT_TRUE(bot.ok());
  std::vector<std::unique_ptr<HttpPeer>> stalled;
  for (size_t i = 0; i + 1 < kMaxEventClients; ++i) {
    stalled.push_back(std::make_unique<HttpPeer>(bot.port()));
    ASSERT_TRUE(stalled.back()->Get(kEvents));
    ASSERT_TRUE(stalled.back()->WaitFor("retry: "));  // admitted
  }
  HttpPeer reader(bot.port());
  ASSERT_TRUE(reader.Get(kEvents));
  ASSERT_TRUE(reader.WaitFor("retry: "));
  // Fill the stalled streams' socket buffers and queues with big cards.
  const CardListener sink = bot.overlay().Listener();
  for (std::uint64_t n = 1; n <= 5000; ++n) {
    sink(cardOf(n, "flood", std::string(500, 'f')));
  }
  // Well inside the server's write timeout: the chat does not wait for it.
  bot.session().SendLine("PING :tmi.twitch.tv");
  bot.Say("viewer", "!card");
  EXPECT_TRUE(bot.session().WaitFor("PONG :tmi.twitch.tv\r\n", 2s));
  EXPECT_TRUE(
      bot.session().WaitFor("PRIVMSG #lanternhall :Your prompt is : ", 2s));
  // The page that reads still gets the card.
  EXPECT_TRUE(reader.WaitFor("\"nick\":\"viewer\"", 10s));
}

TEST(OverlayExecutable, AMalformedSettingGivesOneLineAndStatus2) {
  ScratchDir scratch;
  for (const std::string_view value : {"seventy", "host:0", "red\x1b[31m"}) {
    SCOPED_TRACE(value);
    Launch launch;
    launch.argv = {CHORUSDECK_BINARY};
    launch.env = BaseEnvironment(
        scratch.path(), {"CHORUSDECK_OVERLAY=" + std::string(value),
                         "TWITCH_OAUTH_JSON=" + scratch.path() + "/none.json"});
    const auto run = RunProcess(launch);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, ParseOverlayAddress(value).error().message + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(OverlayExecutable, ListsTheSettingInItsHelp) {
  Launch launch;
  launch.argv = {CHORUSDECK_BINARY, "--help"};
  const auto run = RunProcess(launch);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("\n  CHORUSDECK_OVERLAY "), std::string::npos);
}

}  // namespace
}  // namespace chorusdeck
