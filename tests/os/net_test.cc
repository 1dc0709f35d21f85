#include "os/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/fd.h"
#include "os/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two ends of a socket pair, neither owned yet.
std::pair<int, int> rawPair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  return {ends[0], ends[1]};
}

TEST(ResolveStream, GivesTheAddressesOrTheResolversWords) {
  auto loopback = ResolveStream("127.0.0.1", "6667", /*passive=*/false);
  ASSERT_TRUE(loopback) << loopback.error().message;
  ASSERT_NE(loopback->get(), nullptr);
  EXPECT_EQ(loopback->get()->ai_family, AF_INET);
  EXPECT_EQ(loopback->get()->ai_socktype, SOCK_STREAM);

  const auto bad = ResolveStream("127.0.0.1", "no-such-service", false);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message.empty());
}

// The flags of the interface `name`, asked of the kernel apart from
// getifaddrs; 0 when it cannot be asked.
unsigned interfaceFlags(const std::string& name) {
  const Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  name.copy(request.ifr_name, IFNAMSIZ - 1);
  if (!probe.valid() || ::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) {
    return 0;
  }
  return static_cast<unsigned short>(request.ifr_flags);
}

// This machine's reachable addresses as the kernel's other interfaces tell
// them: IPv4 from SIOCGIFCONF, IPv6 from /proc/net/if_inet6 (global scope).
std::set<std::pair<std::string, std::string>> addressesByOtherMeans() {
  std::set<std::pair<std::string, std::string>> found;
  const auto reachable = [](const std::string& name) {
    const unsigned flags = interfaceFlags(name);
    return (flags & IFF_UP) != 0 && (flags & IFF_LOOPBACK) == 0;
  };
  const Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<ifreq> entries(256);
  ifconf conf{};
  conf.ifc_len = static_cast<int>(entries.size() * sizeof(ifreq));
  conf.ifc_req = entries.data();
  if (probe.valid() && ::ioctl(probe.get(), SIOCGIFCONF, &conf) == 0) {
    for (size_t i = 0; i < conf.ifc_len / sizeof(ifreq); ++i) {
      const auto* in =
          reinterpret_cast<const sockaddr_in*>(&entries[i].ifr_addr);
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      const std::string name = entries[i].ifr_name;
      if (reachable(name) && !std::string_view(text).starts_with("127.")) {
        found.insert({name, text});
      }
    }
  }
  std::ifstream inet6("/proc/net/if_inet6");
  std::string hex, index, prefix, scope, flags, name;
  while (inet6 >> hex >> index >> prefix >> scope >> flags >> name) {
    if (scope != "00" || hex.size() != 32 || !reachable(name)) continue;
    in6_addr address{};
    for (size_t i = 0; i < 16; ++i) {
      address.s6_addr[i] = static_cast<unsigned char>(
          std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    found.insert({name, text});
  }
  return found;
}

TEST(LocalAddresses, AreThoseOfTheInterfacesThatAreUpButLoopback) {
  const auto local = LocalAddresses();
  ASSERT_TRUE(local) << local.error().message;
  std::set<std::pair<std::string, std::string>> listed;
  for (const LocalAddress& a : *local) {
    SCOPED_TRACE(a.interface + " " + a.address);
    EXPECT_FALSE(a.interface.empty());
    unsigned char bytes[sizeof(in6_addr)];
    EXPECT_EQ(::inet_pton(a.v6 ? AF_INET6 : AF_INET, a.address.c_str(), bytes),
              1);
    EXPECT_EQ(a.address.find('%'), std::string::npos);  // no zone
    EXPECT_TRUE(listed.insert({a.interface, a.address}).second);
  }
  // A machine without a network has none: nothing more to compare.
  EXPECT_EQ(listed, addressesByOtherMeans());
}

// A socket pair whose first end stands for a stop descriptor, as
// StopSignals makes it.
struct StopStandIn {
  Fd read;
  Fd write;
  StopStandIn() {
    auto [a, b] = rawPair();
    read = Fd(a);
    write = Fd(b);
  }
  void Request(int signo) {
    const auto byte = static_cast<unsigned char>(signo);
    ASSERT_EQ(::send(write.get(), &byte, 1, MSG_NOSIGNAL), 1);
  }
};

TEST(WaitReady, SaysWhichCameFirstAndTheStopWinsATie) {
  struct Case {
    const char* name;
    bool dataWaits;   // the watched descriptor is readable
    bool stop;        // a stop was requested
    bool senderGone;  // and its sender closed (StopSignals' thread does)
    bool watchStop;   // false: the stop descriptor is -1
    Waited expected;
  };
  const Case cases[] = {
      {"nothing comes", false, false, false, true, Waited::kDeadline},
      {"the descriptor is ready", true, false, false, true, Waited::kReady},
      {"a stop request", false, true, false, true, Waited::kStopped},
      {"both: the stop first", true, true, false, true, Waited::kStopped},
      {"a stop whose sender has gone", false, true, true, true,
       Waited::kStopped},
      {"no stop descriptor watched", false, true, false, false,
       Waited::kDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [raw, peer] = rawPair();
    const Fd watched(raw), other(peer);
    if (c.dataWaits) {
      ASSERT_EQ(::write(other.get(), "x", 1), 1);
    }
    StopStandIn stop;
    if (c.stop) stop.Request(SIGTERM);
    if (c.senderGone) (void)stop.write.Close();
    EXPECT_EQ(
        WaitReady(watched.get(), POLLIN, c.watchStop ? stop.read.get() : -1,
                  Clock::now() + 20ms),
        c.expected);
    // Looked at, never taken: the request stays for every later wait.
    EXPECT_EQ(StopSignalOf(stop.read.get()), c.stop ? SIGTERM : 0);
    EXPECT_EQ(StopSignalOf(stop.read.get()), c.stop ? SIGTERM : 0);
    EXPECT_EQ(StopRequested(stop.read.get()), c.stop);
  }
}

TEST(Pause, AStopRequestEndsItAndNoneLetsItPass) {
  StopStandIn stop;
  EXPECT_TRUE(Pause(stop.read.get(), 1ms));
  EXPECT_TRUE(Pause(-1, 1ms));
  EXPECT_FALSE(StopRequested(stop.read.get()));
  std::jthread requester([&stop] { stop.Request(SIGINT); });
  // An hour, unless the stop ends it (a wait that did not end would show as
  // the test's time limit).
  EXPECT_FALSE(Pause(stop.read.get(), 1h));
  EXPECT_TRUE(StopRequested(stop.read.get()));
  EXPECT_FALSE(StopRequested(-1));
}

}  // namespace
}  // namespace chorusdeck
