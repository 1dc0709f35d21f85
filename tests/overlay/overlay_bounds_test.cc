// The overlay's server over real sockets on 127.0.0.1 against clients
// that send too much, too slowly, or read nothing: its bounds.
#include <gtest/gtest.h>

#include "overlay/overlay_fixture.h"

namespace chorusdeck::overlay_test {
namespace {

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

}  // namespace
}  // namespace chorusdeck::overlay_test
