// The network's edge of the system over real sockets on loopback, with the
// os functions and the standard library alone: these hold on every system.
// (net_linux_test.cc compares with what Linux tells by other means.)
#include "os/net.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/scoped_variable.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Leaves `v6` as a fresh IpAddress has it, so the comparisons below count on the IPv4 form being
// the default.
IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes = {a, b, c, d};
  return ip;
}

// Takes the bytes in network order, the first one given first. The copy checks no bound, so the
// list must not be longer than `bytes`; a shorter one fills the front alone and leaves the rest as
// a fresh IpAddress has it, which is how v6({}) comes to stand for "::".
IpAddress v6(std::initializer_list<std::uint8_t> bytes) {
  IpAddress ip;
  ip.v6 = true;
  std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
  return ip;
}

// ::ffff:a.b.c.d
IpAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                 std::uint8_t d) {
  // Ten zero bytes, two of 0xff and the four IPv4 bytes make up the sixteen.
  return v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

TEST(ParseIpAddress, ReadsTheNumericFormsAndFormatIpAddressWritesThemBack) {
  struct Case {
    std::string text;
    std::optional<IpAddress> ip;
    std::string written;  // FormatIpAddress's, when it differs from `text`
  };
  // The rows without an address each break the form in one way: nothing at all, a name, three
  // parts instead of four, a part over 255, a trailing space, a prefix length, a zone, brackets,
  // and "::" used twice.
  const Case cases[] = {
      {"127.0.0.1", v4(127, 0, 0, 1), ""},
      {"192.168.1.20", v4(192, 168, 1, 20), ""},
      {"0.0.0.0", v4(0, 0, 0, 0), ""},
      {"255.255.255.255", v4(255, 255, 255, 255), ""},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), ""},
      {"::", v6({}), ""},
      {"fd00::2", v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), ""},
      {"FE80::1", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "fe80::1"},
      {"::ffff:10.0.0.1", mapped(10, 0, 0, 1), ""},
      {"", std::nullopt, ""},
      {"localhost", std::nullopt, ""},
      {"1.2.3", std::nullopt, ""},
      {"256.1.1.1", std::nullopt, ""},
      {"1.2.3.4 ", std::nullopt, ""},
      {"10.0.0.0/8", std::nullopt, ""},
      {"fe80::1%eth0", std::nullopt, ""},
      {"[::1]", std::nullopt, ""},
      {"1::2::3", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = ParseIpAddress(c.text);
    // Compared as optionals, so the one line checks both that a bad text is refused and that a
    // good one gives the right address.
    EXPECT_EQ(ip, c.ip);
    if (ip) {
      // An empty `written` asks for the text itself back: "fd00::2" must return unchanged, while
      // "FE80::1" names its lower-case form, "fe80::1".
      EXPECT_EQ(FormatIpAddress(*ip), c.written.empty() ? c.text : c.written);
    }
  }
}

TEST(IpAddress, KnowsLoopbackUnspecifiedLinkLocalAndMappedAddresses) {
  struct Case {
    IpAddress ip;
    bool loopback, unspecified, linkLocal;
    IpAddress unmapped;
  };
  const IpAddress linkLocal =
      v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // Link-local is fe80::/10, settled by the first ten bits. The second byte 0x80 starts with the
  // bits 10 and 0xc0 with 11, so fec0::1 differs in the tenth bit and falls just outside.
  const IpAddress notLinkLocal =
      v6({0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const IpAddress loopback6 =
      v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const Case cases[] = {
      {v4(127, 0, 0, 1), true, false, false, v4(127, 0, 0, 1)},
      {v4(127, 9, 8, 7), true, false, false, v4(127, 9, 8, 7)},
      {v4(128, 0, 0, 1), false, false, false, v4(128, 0, 0, 1)},
      {v4(0, 0, 0, 0), false, true, false, v4(0, 0, 0, 0)},
      {loopback6, true, false, false, loopback6},
      {v6({}), false, true, false, v6({})},
      {linkLocal, false, false, true, linkLocal},
      {notLinkLocal, false, false, false, notLinkLocal},
      // A mapped address is none of these as it stands, only once unmapped.
      {mapped(127, 0, 0, 1), false, false, false, v4(127, 0, 0, 1)},
      {mapped(192, 0, 2, 7), false, false, false, v4(192, 0, 2, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatIpAddress(c.ip));
    EXPECT_EQ(IsLoopback(c.ip), c.loopback);
    EXPECT_EQ(IsUnspecified(c.ip), c.unspecified);
    EXPECT_EQ(IsLinkLocal(c.ip), c.linkLocal);
    // An address that is not mapped must come back as it was, so those rows repeat their own
    // address as `unmapped`.
    EXPECT_EQ(WithoutIpv4Mapping(c.ip), c.unmapped);
  }
  // A null address gives nullopt instead of being read. The cast makes the argument a sockaddr
  // pointer; the ResolveStream test hands the same function name an addrinfo.
  EXPECT_EQ(SocketAddressOf(static_cast<const sockaddr*>(nullptr)),
            std::nullopt);
}

TEST(ResolveStream, GivesTheAddressesOrTheResolversWords) {
  struct Case {
    std::string host, port;
    std::optional<SocketAddress> first;  // nullopt: fails
  };
  // The hosts are numeric, so no name server is needed. The port is text and may be a service's
  // name, which is why the last row fails on an unknown service and not on a malformed number.
  const Case cases[] = {
      {"127.0.0.1", "6667", SocketAddress{v4(127, 0, 0, 1), 6667}},
      {"::1", "443", SocketAddress{*ParseIpAddress("::1"), 443}},
      {"127.0.0.1", "no-such-service", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    const auto list = ResolveStream(c.host, c.port, /*passive=*/false);
    if (!c.first) {
      ASSERT_FALSE(list);
      EXPECT_FALSE(list.error().message.empty());
      continue;
    }
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_FALSE(list->empty());
    EXPECT_EQ(SocketAddressOf(*list->begin()), c.first);
    // Counted by walking the list, which shows that iteration reaches its end. The resolver may
    // give one address in several entries, so the count has only a lower bound.
    size_t entries = 0;
    for (const addrinfo& entry : *list) {
      EXPECT_EQ(SocketAddressOf(entry), c.first);  // a numeric host's alone
      ++entries;
    }
    EXPECT_GE(entries, 1u);
  }
}

// One end of a connection, read until `size` bytes came or the stream
// ended.
std::string receiveAll(const Socket& s, size_t size) {
  // A stream may hand over its bytes in pieces, so one read is not enough. Each read takes up to
  // 4096 bytes whatever `size` is, so bytes beyond `size` are returned too and the caller's
  // comparison shows them.
  std::string got;
  char buf[4096];
  while (got.size() < size) {
    const long n = ReceiveSome(s.get(), buf, sizeof buf);
    // Zero is the end of the stream and a negative count a failure, which includes a non-blocking
    // socket with nothing to read. Either way the caller gets the short string and its comparison
    // fails.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(MakeSocketPair, CarriesBytesBothWaysAndTellsTheEnd) {
  auto pair = MakeSocketPair("pair");
  ASSERT_TRUE(pair) << pair.error().message;
  ASSERT_TRUE(pair->first.valid());
  ASSERT_TRUE(pair->second.valid());
  ASSERT_EQ(SendSome(pair->first.get(), "ping", 4), 4);
  EXPECT_EQ(receiveAll(pair->second, 4), "ping");
  ASSERT_EQ(SendSome(pair->second.get(), "pong!", 5), 5);
  EXPECT_EQ(receiveAll(pair->first, 5), "pong!");
  (void)pair->second.Close();
  char byte;
  // Exactly 0, the orderly end of the stream; a negative count would be an error.
  EXPECT_EQ(ReceiveSome(pair->first.get(), &byte, 1), 0);
  // A send to the end that has gone fails (after the first, where the
  // pair is a TCP connection), and raises no signal: the test lives on.
  const auto deadline = Clock::now() + 10s;
  long n = 0;
  while (n >= 0 && Clock::now() < deadline) {
    n = SendSome(pair->first.get(), "x", 1);
    if (n >= 0) Pause(-1, 1ms);  // the peer's reset is on its way
  }
  ASSERT_LT(n, 0);
  // SocketError is given only the prefix, so the cause has to come from what the failed send left
  // behind. Keep other socket calls from getting between the two.
  const Error error = SocketError("send");
  EXPECT_TRUE(error.message.starts_with("send: ")) << error.message;
  // "send: " is 6 characters long, so a longer message has the system's words after the prefix.
  EXPECT_GT(error.message.size(), 6u);
}

// A listener on 127.0.0.1 and a client connected to it, made with the os
// functions alone, and the accepted end.
struct Loopback {
  Socket listener;
  Socket client;
  Socket server;
  std::uint16_t port = 0;
};

// Reports failures with EXPECT, because ASSERT returns without a value and cannot stand in a
// function that returns one. After a failure it hands back what it has so far, with the remaining
// sockets not set, so callers must check valid() before they use an end.
Loopback connectedLoopback() {
  Loopback l;
  // Port 0 lets the system choose a free port, so tests running side by side do not collide;
  // BoundAddress then tells which one it was.
  auto listener = ListenLoopback(0, 4);
  EXPECT_TRUE(listener) << listener.error().message;
  if (!listener) return l;
  l.listener = std::move(*listener);
  const auto bound = BoundAddress(l.listener.get(), "getsockname");
  EXPECT_TRUE(bound) << bound.error().message;
  if (!bound) return l;
  EXPECT_EQ(bound->ip, v4(127, 0, 0, 1));
  EXPECT_NE(bound->port, 0);
  l.port = bound->port;
  const auto list =
      ResolveStream("127.0.0.1", std::to_string(l.port), /*passive=*/false);
  EXPECT_TRUE(list && !list->empty());
  if (!list || list->empty()) return l;
  const addrinfo& entry = *list->begin();
  auto client = OpenStreamSocket(entry, "dial");
  EXPECT_TRUE(client) << client.error().message;
  if (!client) return l;
  auto started = StartConnect(client->get(), entry, "dial");
  EXPECT_TRUE(started) << started.error().message;
  // StartConnect has three outcomes: an error, true for a connection already made, and false for
  // one still under way. In the last case the socket turns writable once the attempt is over, and
  // ConnectResult tells how it ended.
  if (started && !*started) {
    EXPECT_EQ(WaitReady(client->get(), kWritable, -1, Clock::now() + 10s),
              Waited::kReady);
    const auto result = ConnectResult(client->get(), "dial");
    EXPECT_TRUE(result) << result.error().message;
  }
  l.client = std::move(*client);
  auto server = AcceptConnection(l.listener.get(), "accept");
  EXPECT_TRUE(server) << server.error().message;
  if (server) l.server = std::move(*server);
  return l;
}

TEST(StartConnect, ReachesAListenerAndTheAcceptedEndTalksBack) {
  Loopback l = connectedLoopback();
  ASSERT_TRUE(l.client.valid());
  ASSERT_TRUE(l.server.valid());
  const auto client = BoundAddress(l.client.get(), "getsockname");
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->ip, v4(127, 0, 0, 1));

  // Both ends are non-blocking: a read with nothing there says so.
  char byte;
  EXPECT_LT(ReceiveSome(l.server.get(), &byte, 1), 0);
  // Asks about the failure just before it, so it has to follow that ReceiveSome directly.
  EXPECT_TRUE(SocketWouldBlock());
  EXPECT_FALSE(PeerHasClosed(l.server.get()));

  ASSERT_EQ(SendSome(l.client.get(), "hello", 5), 5);
  ASSERT_EQ(WaitReady(l.server.get(), kReadable, -1, Clock::now() + 10s),
            Waited::kReady);
  // Looking takes nothing.
  EXPECT_FALSE(PeerHasClosed(l.server.get()));
  // Takes one byte of the five, so that 'h' proves PeerHasClosed left the stream untouched and
  // "ello" stays behind for the reads after the shutdown.
  EXPECT_EQ(ReceiveSome(l.server.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'h');

  // Shut down, the client's end tells the server the stream has ended,
  // after what it had sent.
  ShutdownBoth(l.client.get());
  ASSERT_EQ(WaitReady(l.server.get(), kReadable, -1, Clock::now() + 10s),
            Waited::kReady);
  char rest[8];
  // The 4 bytes are the "ello" left over. The buffer has room for 8, so anything more than was
  // sent would show in the count.
  EXPECT_EQ(ReceiveSome(l.server.get(), rest, sizeof rest), 4);
  EXPECT_TRUE(PeerHasClosed(l.server.get()));
  EXPECT_EQ(ReceiveSome(l.server.get(), rest, sizeof rest), 0);
}

TEST(StartConnect, ToAPortNobodyListensOnFailsWithTheSystemsWords) {
  std::uint16_t port = 0;
  {
    // Borrows a port the system has just found free; leaving the block destroys the listener and
    // gives the port up.
    auto listener = ListenLoopback(0, 1);
    ASSERT_TRUE(listener) << listener.error().message;
    const auto bound = BoundAddress(listener->get(), "getsockname");
    ASSERT_TRUE(bound);
    port = bound->port;
  }  // closed: nothing listens there now
  const auto list =
      ResolveStream("127.0.0.1", std::to_string(port), /*passive=*/false);
  ASSERT_TRUE(list && !list->empty());
  const addrinfo& entry = *list->begin();
  auto client = OpenStreamSocket(entry, "dial");
  ASSERT_TRUE(client) << client.error().message;
  auto started = StartConnect(client->get(), entry, "dial");
  // A refusal may come at once from StartConnect or later from ConnectResult, depending on the
  // system. Both paths end in `outcome`, so the checks below hold for either.
  Status outcome;
  if (!started) {
    outcome = std::unexpected(started.error());
  } else {
    ASSERT_FALSE(*started);
    // A connect that failed makes the socket ready just as one that succeeded does, so kReady says
    // only that the attempt is over.
    ASSERT_EQ(WaitReady(client->get(), kWritable, -1, Clock::now() + 30s),
              Waited::kReady);
    outcome = ConnectResult(client->get(), "dial");
  }
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().message.starts_with("dial: "))
      << outcome.error().message;
  EXPECT_GT(outcome.error().message.size(), 6u);
}

TEST(ListenStream, ListensOnEachAddressAndHoldsThePortAgainstASecond) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const auto list = ResolveStream(host, "0", /*passive=*/true);
    ASSERT_TRUE(list && !list->empty());
    auto listener = ListenStream(*list->begin(), "listen");
    if (!listener && host == "::1") {
      GTEST_SKIP() << "no IPv6 here: " << listener.error().message;
    }
    ASSERT_TRUE(listener) << listener.error().message;
    const auto bound = BoundAddress(listener->get(), "getsockname");
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(bound->ip, ParseIpAddress(host));
    // Non-blocking: with nobody waiting, an accept says so at once.
    const auto none = AcceptConnection(listener->get(), "accept");
    ASSERT_FALSE(none);
    EXPECT_TRUE(SocketWouldBlock()) << none.error().message;

    // The same host with the port the first listener was given. That listener is still in scope
    // and open, so the second attempt must be turned down.
    const auto again =
        ResolveStream(host, std::to_string(bound->port), /*passive=*/true);
    ASSERT_TRUE(again && !again->empty());
    const auto second = ListenStream(*again->begin(), "listen again");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message.starts_with("listen again: "))
        << second.error().message;
  }
}

TEST(ListenStream, OnEveryIpv6AddressTakesIpv4Too) {
  const auto list = ResolveStream("::", "0", /*passive=*/true);
  ASSERT_TRUE(list && !list->empty());
  auto listener = ListenStream(*list->begin(), "listen");
  if (!listener) GTEST_SKIP() << "no IPv6 here: " << listener.error().message;
  const auto bound = BoundAddress(listener->get(), "getsockname");
  ASSERT_TRUE(bound);
  // Dials the IPv4 loopback address at the port bound on "::". This can connect only if the
  // listener is not restricted to IPv6.
  const auto to =
      ResolveStream("127.0.0.1", std::to_string(bound->port), false);
  ASSERT_TRUE(to && !to->empty());
  auto client = OpenStreamSocket(*to->begin(), "dial");
  ASSERT_TRUE(client);
  auto started = StartConnect(client->get(), *to->begin(), "dial");
  ASSERT_TRUE(started) << started.error().message;
  if (!*started) {
    ASSERT_EQ(WaitReady(client->get(), kWritable, -1, Clock::now() + 10s),
              Waited::kReady);
    const auto result = ConnectResult(client->get(), "dial");
    ASSERT_TRUE(result) << result.error().message;
  }
  // The listener turns readable when a connection waits to be accepted. Without this wait the
  // non-blocking accept could find nothing yet.
  ASSERT_EQ(WaitReady(listener->get(), kReadable, -1, Clock::now() + 10s),
            Waited::kReady);
  EXPECT_TRUE(AcceptConnection(listener->get(), "accept"));
}

TEST(SendProgressOf, CountsWhatThePeerAcknowledged) {
  Loopback l = connectedLoopback();
  ASSERT_TRUE(l.server.valid());
  // The baseline for what follows. The count need not start at zero on a new connection, so the
  // checks look at the growth of 1000 and not at a total.
  const auto before = SendProgressOf(l.server.get());
  if (!before) GTEST_SKIP() << "this system does not tell";
  EXPECT_FALSE(before->owing);
  const std::string bytes(1000, 'x');
  ASSERT_EQ(SendSome(l.server.get(), bytes.data(), bytes.size()), 1000);
  // Acknowledged by the kernel of the peer, read or not; no event tells
  // when, so it is looked at until then.
  const auto deadline = Clock::now() + 10s;
  std::optional<SendProgress> after;
  // Goes on while bytes are owing or the count is short of the 1000. Pause stands last in the
  // condition, so it sleeps only when another look is needed; with no stop descriptor it returns
  // true and the loop continues.
  do {
    after = SendProgressOf(l.server.get());
    ASSERT_TRUE(after);
  } while (
      (after->owing || after->acknowledged < before->acknowledged + 1000) &&
      Clock::now() < deadline && Pause(-1, 1ms));
  EXPECT_FALSE(after->owing);
  EXPECT_EQ(after->acknowledged, before->acknowledged + 1000);
  // No socket: nothing to tell.
  EXPECT_EQ(SendProgressOf(-1), std::nullopt);
}

// A socket pair whose first end stands for a stop descriptor, as
// StopSignals makes it: a byte on it is a stop request.
struct StopStandIn {
  Socket read;
  Socket write;
  // A constructor cannot use ASSERT, so a failure is reported with EXPECT and leaves both sockets
  // unset.
  StopStandIn() {
    auto pair = MakeSocketPair("stop");
    EXPECT_TRUE(pair) << pair.error().message;
    if (!pair) return;
    read = std::move(pair->first);
    write = std::move(pair->second);
  }
  void Request() { ASSERT_EQ(SendSome(write.get(), "\x0f", 1), 1); }
};

TEST(WaitReady, SaysWhichCameFirstAndTheStopWinsATie) {
  struct Case {
    const char* name;
    bool dataWaits;   // the watched socket is readable
    bool stop;        // a stop was requested
    bool senderGone;  // and its sender closed (StopSignals' thread does)
    bool watchStop;   // false: the stop descriptor is -1
    Waited expected;
  };
  const Case cases[] = {
      {"nothing comes", false, false, false, true, Waited::kDeadline},
      {"the socket is ready", true, false, false, true, Waited::kReady},
      {"a stop request", false, true, false, true, Waited::kStopped},
      {"both: the stop first", true, true, false, true, Waited::kStopped},
      {"a stop whose sender has gone", false, true, true, true,
       Waited::kStopped},
      {"no stop descriptor watched", false, true, false, false,
       Waited::kDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = MakeSocketPair("watched");
    ASSERT_TRUE(pair);
    StopStandIn stop;
    if (c.stop) stop.Request();
    if (c.senderGone) (void)stop.write.Close();
    if (c.dataWaits) {
      ASSERT_EQ(SendSome(pair->second.get(), "x", 1), 1);
      // A TCP pair carries the byte a moment later: wait for it alone.
      ASSERT_EQ(WaitReady(pair->first.get(), kReadable, -1, Clock::now() + 10s),
                Waited::kReady);
    }
    if (c.stop) {
      // With -1 for the socket this waits for the request alone. The byte has then surely arrived
      // before the wait under test, so the row with both is a real tie and not a race between two
      // arrivals.
      ASSERT_EQ(WaitReady(-1, 0, stop.read.get(), Clock::now() + 10s),
                Waited::kStopped);
    }
    // The two rows that expect kDeadline sit out the whole 20ms; in the others something is ready
    // beforehand and the wait returns at once.
    EXPECT_EQ(
        WaitReady(pair->first.get(), kReadable,
                  c.watchStop ? stop.read.get() : -1, Clock::now() + 20ms),
        c.expected);
    // Looked at, never taken: the request stays for every later wait.
    EXPECT_EQ(StopRequested(stop.read.get()), c.stop);
    EXPECT_EQ(StopRequested(stop.read.get()), c.stop);
    if (c.stop) {
      char byte = 0;
      // The byte is still there after the wait and both looks, even in the row where its sender
      // has closed.
      EXPECT_EQ(ReceiveSome(stop.read.get(), &byte, 1), 1);
      EXPECT_EQ(byte, '\x0f');
    }
  }
}

TEST(WaitReady, WithNothingToWatchWaitsOutItsDeadline) {
  const auto start = Clock::now();
  // The deadline is counted from `start`, taken before the call, so the next line catches a wait
  // that comes back early.
  EXPECT_EQ(WaitReady(-1, 0, -1, start + 5ms), Waited::kDeadline);
  EXPECT_GE(Clock::now(), start + 5ms);
}

TEST(Pause, AStopRequestEndsItAndNoneLetsItPass) {
  StopStandIn stop;
  // True means the time ran out undisturbed, false that a stop request cut it short.
  EXPECT_TRUE(Pause(stop.read.get(), 1ms));
  EXPECT_TRUE(Pause(-1, 1ms));
  EXPECT_FALSE(StopRequested(stop.read.get()));
  // Declared after `stop`, so it is destroyed, and thereby joined, first: the thread cannot
  // outlive the sockets it refers to.
  std::jthread requester([&stop] { stop.Request(); });
  // An hour, unless the stop ends it (a wait that did not end would show as
  // the test's time limit).
  EXPECT_FALSE(Pause(stop.read.get(), 1h));
  EXPECT_TRUE(StopRequested(stop.read.get()));
  EXPECT_FALSE(StopRequested(-1));
}

TEST(Wakeup, IsReadableFromASignalUntilItIsTaken) {
  auto wake = Wakeup::Open("wake-up");
  ASSERT_TRUE(wake) << wake.error().message;
  ASSERT_TRUE(wake->valid());
  EXPECT_FALSE(wake->Take());
  // A deadline of now makes the wait a mere look. The wake-up's descriptor is passed in the stop's
  // place, so a signal shows as kStopped and none as kDeadline.
  EXPECT_EQ(WaitReady(-1, 0, wake->fd(), Clock::now()), Waited::kDeadline);
  // Many signals are one wake-up.
  for (int i = 0; i < 1000; ++i) wake->Signal();
  EXPECT_EQ(WaitReady(-1, 0, wake->fd(), Clock::now() + 10s), Waited::kStopped);
  EXPECT_TRUE(wake->Take());
  // One Take clears all thousand signals, so a second finds nothing.
  EXPECT_FALSE(wake->Take());
  EXPECT_EQ(WaitReady(-1, 0, wake->fd(), Clock::now()), Waited::kDeadline);
  // From another thread, it ends a wait with no other end.
  std::jthread signaller([&wake] { wake->Signal(); });
  EXPECT_EQ(WaitReady(-1, 0, wake->fd(), Clock::now() + 1h), Waited::kStopped);
  EXPECT_TRUE(wake->Take());
}

TEST(WaitReady, EndsAtAWakeUpAsAtItsDeadlineAndAStopStillWins) {
  auto wake = Wakeup::Open("wake-up");
  ASSERT_TRUE(wake) << wake.error().message;
  auto stop = Wakeup::Open("stop");
  ASSERT_TRUE(stop) << stop.error().message;
  auto pair = MakeSocketPair("pair");
  ASSERT_TRUE(pair) << pair.error().message;
  const int quiet = pair->first.get();  // nothing arrives on it
  EXPECT_EQ(WaitReady(quiet, kReadable, stop->fd(), wake->fd(), Clock::now()),
            Waited::kDeadline);
  // From another thread, it ends a wait whose deadline is far off.
  std::jthread signaller([&wake] { wake->Signal(); });
  // The deadline is the clock's last moment, which will not come, so kDeadline here can only be
  // the wake-up's doing.
  EXPECT_EQ(WaitReady(quiet, kReadable, stop->fd(), wake->fd(),
                      Clock::time_point::max()),
            Waited::kDeadline);
  signaller.join();
  // Data to read, and a stop, come before it.
  ASSERT_EQ(SendSome(pair->second.get(), "x", 1), 1);
  // Nobody has taken the wake-up yet, so it is still pending here and in the wait after the stop.
  // These two waits therefore show the order: a stop before data, data before a wake-up.
  EXPECT_EQ(WaitReady(quiet, kReadable, stop->fd(), wake->fd(),
                      Clock::time_point::max()),
            Waited::kReady);
  stop->Signal();
  EXPECT_EQ(WaitReady(quiet, kReadable, stop->fd(), wake->fd(),
                      Clock::time_point::max()),
            Waited::kStopped);
  // Still there after three waits that saw it pending: waiting does not use a wake-up up, only
  // Take does.
  EXPECT_TRUE(wake->Take());
}

TEST(SocketTimedOut, SaysTheWaitRanOut) {
  // No socket call comes before this, so the words must come from the function itself and not from
  // a last error.
  const Error error = SocketTimedOut("dial tcp 192.0.2.1:6697");
  EXPECT_TRUE(error.message.starts_with("dial tcp 192.0.2.1:6697: "))
      << error.message;
  EXPECT_GT(error.message.size(),
            std::string("dial tcp 192.0.2.1:6697: ").size());
}

// A certificate of its own authority for `name`, and its key.
struct SelfSigned {
  // The deleters are plain function pointers, which have to be given even while there is nothing
  // to free.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr,
                                                          EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};
SelfSigned selfSigned(const char* name) {
  SelfSigned made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.cert.reset(X509_new());
  X509* x = made.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour before now to an hour after, so the certificate's dates cannot be what
  // decides the checks.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  // Points into the certificate, which keeps ownership: the entry added below changes the
  // certificate itself, and nothing here may free the name.
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1,
                             -1, 0);
  // Issuer and subject being the same name, signed with its own key, is what makes the certificate
  // its own authority.
  X509_set_issuer_name(x, subject);
  X509_set_pubkey(x, made.key.get());
  // Signed last, because the signature covers the fields set above and a later change would
  // invalidate it.
  X509_sign(x, made.key.get(), EVP_sha256());
  return made;
}

// The check of `cert` against what `ctx` trusts: X509_V_OK or the reason.
int verify(SSL_CTX* ctx, X509* cert) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(
      X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // The store still belongs to `ctx`. No further certificates are supplied, so the chain can be
  // completed only from what the store trusts.
  X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(ctx), cert, nullptr);
  X509_verify_cert(check.get());
  return X509_STORE_CTX_get_error(check.get());
}

TEST(TrustSystemRoots, TrustsTheFileSslCertFileNamesBesideTheSystemsRoots) {
  const SelfSigned authority = selfSigned("Chorusdeck test authority");
  ASSERT_TRUE(authority.cert);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("chorusdeck-roots-" +
       std::to_string(Clock::now().time_since_epoch().count()) + ".pem");
  {
    // Freeing the BIO at the end of the block closes the file, so the whole certificate is written
    // out before TrustSystemRoots reads it.
    std::unique_ptr<BIO, decltype(&BIO_free)> out(
        BIO_new_file(file.string().c_str(), "w"), BIO_free);
    ASSERT_TRUE(out);
    ASSERT_EQ(PEM_write_bio_X509(out.get(), authority.cert.get()), 1);
  }
  struct Case {
    const char* name;
    std::optional<std::string> certFile;
    int expected;
  };
  // The error expected is the one for a self-signed certificate that is itself the whole chain and
  // is not trusted, so these rows show that the test authority was not loaded.
  const Case cases[] = {
      {"named", file.string(), X509_V_OK},
      {"not named", std::nullopt, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"empty", "", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      // Left out, as OpenSSL does with a default file it cannot read.
      {"missing", file.string() + ".none",
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedVariable variable("SSL_CERT_FILE", c.certFile);
    // A new context for each row: one shared by all would still trust the authority from the first
    // row and make the others pass the check.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(
        SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    const auto trusted = TrustSystemRoots(ctx.get());
    // Succeeds in every row, the missing file included; only the verification after it tells the
    // rows apart.
    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(verify(ctx.get(), authority.cert.get()), c.expected);
  }
  std::filesystem::remove(file);
}

TEST(LocalAddresses, AreNumericReachableAndEachListedOnce) {
  const auto local = LocalAddresses();
  ASSERT_TRUE(local) << local.error().message;
  std::set<std::pair<std::string, std::string>> listed;
  for (const LocalAddress& a : *local) {
    SCOPED_TRACE(a.interfaceName + " " + a.address);
    EXPECT_FALSE(a.interfaceName.empty());
    const auto ip = ParseIpAddress(a.address);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->v6, a.v6);
    EXPECT_FALSE(IsLoopback(*ip));
    EXPECT_FALSE(IsLinkLocal(*ip));
    EXPECT_EQ(a.address.find('%'), std::string::npos);  // no zone
    // `second` is false when the pair was there before. The interface is part of the key, so one
    // address on two interfaces, or two addresses on one, are not duplicates.
    EXPECT_TRUE(listed.insert({a.interfaceName, a.address}).second);
  }
}

}  // namespace
}  // namespace chorusdeck
