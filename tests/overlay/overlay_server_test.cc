// The overlay's server over real sockets on 127.0.0.1: its page, the key
// its card paths ask for, and the streams of events.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "os/fd.h"
#include "overlay/overlay_fixture.h"

namespace chorusdeck::overlay_test {
namespace {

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

// The threads of this process whose table of descriptors lacks `fd`.
size_t threadsWithout(int fd) {
  size_t without = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    std::error_code ec;
    if (!std::filesystem::exists(task.path() / "fd" / std::to_string(fd), ec)) {
      ++without;
    }
  }
  return without;
}

// The overlay's thread keeps a table of descriptors of its own, so that the
// chat thread's reads and writes stay on the kernel's path for one thread:
// it holds no copy of the process's other descriptors, and what it owns
// leaves with it.
TEST(OverlayServer, HoldsNoneOfTheProcesssOtherDescriptors) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  Fd mine(ends[0]);
  const Fd peer(ends[1]);
  ASSERT_EQ(threadsWithout(mine.get()), 0u);
  auto started =
      Overlay::Start({"127.0.0.1", "0"}, std::string(kTestOverlayKey));
  ASSERT_TRUE(started) << started.error().message;
  const std::string port = (*started)->address().port;
  EXPECT_EQ(threadsWithout(mine.get()), 1u);  // the overlay's
  // Closed here, the socket is closed: its peer reads the end at once.
  ASSERT_EQ(mine.Close(), 0);
  pollfd p{peer.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::read(peer.get(), &byte, 1), 0);
  // It serves as before; once it is gone, nothing listens on its port.
  HttpPeer client(port);
  ASSERT_TRUE(client.Get("/"));
  EXPECT_TRUE(client.WaitFor("</html>\n"));
  started->reset();
  EXPECT_FALSE(HttpPeer(port).connected());
}

// The dock's routes of a test: "now" answered at once, "busy" 503 at once,
// any other action answered later through the reply it hands over.
struct LaterRoutes {
  std::mutex mutex;
  std::condition_variable handed;
  std::vector<DockReply> replies;

  DockRoutes Routes() {
    DockRoutes routes;
    routes.token = std::string(testing::kTestDockToken);
    routes.page = "<!doctype html><title>dock</title>";
    routes.post = [this](std::string_view action, std::string_view,
                         DockReply reply) -> std::optional<DockAnswer> {
      if (action == "now") return DockAnswer{200, "now\n"};
      if (action == "busy") return DockAnswer{503, "busy\n"};
      std::lock_guard lock(mutex);
      replies.push_back(std::move(reply));
      handed.notify_all();
      return std::nullopt;
    };
    routes.late = {202, "late\n"};
    return routes;
  }
  // An overlay on a free port of 127.0.0.1 with these routes.
  Result<std::unique_ptr<Overlay>> Start() {
    return Overlay::Start({"127.0.0.1", "0"}, std::string(kTestOverlayKey), {},
                          Routes());
  }
  // The reply of the `n`th answer given later, once the server handed it.
  DockReply Reply(size_t n) {
    std::unique_lock lock(mutex);
    if (!handed.wait_for(lock, 5s, [&] { return replies.size() > n; })) {
      return {};
    }
    return replies[n];
  }
};

httplib::Result postTo(const std::string& port, const std::string& action) {
  httplib::Client client("127.0.0.1", std::stoi(port));
  client.set_read_timeout(10s);
  return client.Post(
      "/api/" + action,
      {{"Authorization", "Bearer " + std::string(testing::kTestDockToken)}},
      "{}", "application/json");
}

// A POST whose answer comes later waits for it holding no thread: the
// server goes on serving, the answer given on another thread reaches the
// caller, one never given gets the late answer after kDockAnswerTime, and a
// reply given after the overlay is gone does nothing.
TEST(OverlayDock, AnswersAPostWhenItsAnswerComesAndLateWhenNone) {
  LaterRoutes later;
  auto started = later.Start();
  ASSERT_TRUE(started) << started.error().message;
  const std::string port = (*started)->address().port;

  const auto now = postTo(port, "now");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, 200);
  EXPECT_EQ(now->body, "now\n");
  EXPECT_FALSE(now->has_header("Retry-After"));

  std::optional<httplib::Result> answered;
  std::thread caller([&] { answered = postTo(port, "pause"); });
  const DockReply reply = later.Reply(0);
  ASSERT_TRUE(reply);
  // Meanwhile the server serves as ever.
  HttpPeer page(port);
  ASSERT_TRUE(page.Get("/dock"));
  EXPECT_TRUE(page.WaitFor("<title>dock</title>"));
  std::thread([&reply] { reply(DockAnswer{409, "no\n"}); }).join();
  caller.join();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->status, 409);
  EXPECT_EQ((*answered)->body, "no\n");
  reply(DockAnswer{200, "twice\n"});  // that connection had its answer

  const auto start = Clock::now();
  const auto none = postTo(port, "resume");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 202);
  EXPECT_EQ(none->body, "late\n");
  EXPECT_GE(Clock::now() - start, kDockAnswerTime - 100ms);

  const DockReply unanswered = later.Reply(1);
  ASSERT_TRUE(unanswered);
  started->reset();
  unanswered(DockAnswer{200, "gone\n"});
}

TEST(OverlayDock, Every503SaysWhenToAskAgain) {
  LaterRoutes later;
  auto started = later.Start();
  ASSERT_TRUE(started) << started.error().message;
  const std::string port = (*started)->address().port;
  const auto busy = postTo(port, "busy");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "busy\n");
  EXPECT_EQ(busy->get_header_value("Retry-After"), "1");
  // No state yet: the bot is not ready.
  httplib::Client client("127.0.0.1", std::stoi(port));
  client.set_read_timeout(5s);
  const auto state = client.Get(
      "/api/state",
      {{"Authorization", "Bearer " + std::string(testing::kTestDockToken)}});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 503);
  EXPECT_EQ(state->get_header_value("Retry-After"), "1");
}

}  // namespace
}  // namespace chorusdeck::overlay_test
