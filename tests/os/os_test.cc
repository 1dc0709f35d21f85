#include "os/os.h"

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

#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two ends of a socket pair, neither owned yet.
std::pair<int, int> rawPair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  return {ends[0], ends[1]};
}

TEST(Fd, ClosesWhatItOwnsOnceInEveryWayItCanLetGo) {
  struct Case {
    const char* what;
    void (*act)(Fd& held, int raw);  // `raw` is the descriptor held
    bool rawStaysOpen;
    bool heldAfterwards;
  };
  const Case cases[] = {
      {"destroyed", [](Fd& held, int) { Fd gone = std::move(held); }, false,
       false},
      {"closed", [](Fd& held, int) { EXPECT_EQ(held.Close(), 0); }, false,
       false},
      {"closed twice",
       [](Fd& held, int) {
         EXPECT_EQ(held.Close(), 0);
         EXPECT_EQ(held.Close(), 0);  // empty now: nothing to close
       },
       false, false},
      {"released", [](Fd& held, int raw) { EXPECT_EQ(held.Release(), raw); },
       true, false},
      {"moved from",
       [](Fd& held, int raw) {
         Fd other(std::move(held));
         EXPECT_EQ(other.get(), raw);
         (void)other.Release();
       },
       true, false},
      {"assigned to itself",
       [](Fd& held, int) {
         Fd& same = held;
         held = std::move(same);
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [raw, peer] = rawPair();
    const Fd peerEnd(peer);
    Fd held(raw);
    c.act(held, raw);
    EXPECT_EQ(isOpen(raw), c.rawStaysOpen);
    EXPECT_EQ(held.valid(), c.heldAfterwards);
    EXPECT_EQ(held.get(), c.heldAfterwards ? raw : -1);
    if (c.rawStaysOpen && !c.heldAfterwards) ::close(raw);
  }
}

TEST(Fd, MoveAssignmentClosesTheOneHeldBefore) {
  auto [a, aPeer] = rawPair();
  auto [b, bPeer] = rawPair();
  const Fd aPeerEnd(aPeer), bPeerEnd(bPeer);
  Fd held(a);
  held = Fd(b);
  EXPECT_FALSE(isOpen(a));
  EXPECT_TRUE(isOpen(b));
  EXPECT_EQ(held.get(), b);
}

TEST(Fd, CloseReportsWhatCloseSaid) {
  auto [raw, peer] = rawPair();
  const Fd peerEnd(peer);
  Fd held(raw);
  ASSERT_EQ(::close(raw), 0);  // behind its back: close must now fail
  errno = 0;
  EXPECT_EQ(held.Close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(held.valid());
}

TEST(NoCoreDumps, MakesTheProcessNotDumpable) {
  // In a child of its own: the test binary stays as it was. The child says
  // what it saw in its exit status: 0 when dumpable before and not after.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int before = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    NoCoreDumps();
    const int after = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    ::_exit(before == 1 && after == 0 ? 0 : 10 + before * 2 + after);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + 2 * before + after";
}

TEST(ErrnoError, NamesTheOperationFirstThenTheSystemsWords) {
  EXPECT_EQ(ErrnoError("open /nowhere", ENOENT).message,
            "open /nowhere: No such file or directory");
  errno = EACCES;
  EXPECT_EQ(ErrnoError("lock x").message, "lock x: Permission denied");
}

TEST(WriteFully, WritesEverythingOrNamesTheWriteThatFailed) {
  auto [raw, peer] = rawPair();
  Fd writer(raw);
  Fd reader(peer);
  const std::string bytes(100'000, 'x');  // more than one write takes
  std::string got;
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) got.append(buf, n);
  });
  EXPECT_TRUE(WriteFully(writer.get(), bytes, "write to the peer"));
  (void)writer.Close();
  drain.join();
  EXPECT_EQ(got, bytes);

  auto [raw2, peer2] = rawPair();
  Fd lonely(raw2);
  ::close(peer2);  // nobody reads: EPIPE, SIGPIPE being ignored
  const Status failed = WriteFully(lonely.get(), "x", "write to the peer");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "write to the peer: Broken pipe");
}

TEST(OpenDirectory, OpensADirectoryOrSaysWhyNot) {
  const testing::ScratchDir scratch;
  auto dir = OpenDirectory(scratch.path(), "open it");
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_TRUE(dir->fd.valid());
  EXPECT_EQ(dir->path, scratch.path());
  const std::string file = scratch.Write("file", "");
  for (const auto& [path, reason] :
       {std::pair{file, "Not a directory"},
        std::pair{scratch.path() + "/missing", "No such file or directory"}}) {
    SCOPED_TRACE(path);
    auto refused = OpenDirectory(path, "open it");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, std::string("open it: ") + reason);
  }
}

TEST(CreateUniqueFile, MakesANewFileWithAFreshNameEveryTime) {
  const testing::ScratchDir scratch;
  auto dir = OpenDirectory(scratch.path(), "open");
  ASSERT_TRUE(dir);
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto made = CreateUniqueFile(*dir, ".temp.", 0600, "create");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(made->name.starts_with(".temp."));
    EXPECT_EQ(made->name.size(), 6u + 12u);
    EXPECT_TRUE(WriteFully(made->fd.get(), "x", "write"));
    struct stat st;
    ASSERT_EQ(::fstat(made->fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0600u, 0u);  // the mode, less the umask
    names.insert(made->name);
  }
  EXPECT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    std::ifstream in(scratch.path() + "/" + name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
  }

  // Nobody, root included, makes files there.
  const auto unwritable = OpenDirectory("/proc", "open");
  ASSERT_TRUE(unwritable);
  auto refused = CreateUniqueFile(*unwritable, ".temp.", 0600, "create");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("create: "))
      << refused.error().message;
}

TEST(LockWithin, TakesTheLockOrSaysItStayedHeld) {
  using namespace std::chrono_literals;
  const testing::ScratchDir scratch;
  const std::string file = scratch.Write("lock", "");
  Fd first(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  Fd second(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(first.valid() && second.valid());
  EXPECT_EQ(LockWithin(first.get(), 0s, "lock"), true);
  EXPECT_EQ(LockWithin(first.get(), 0s, "lock"), true);  // held already
  // Another open file description, as another process has.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LockWithin(second.get(), 100ms, "lock"), false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  (void)first.Close();
  EXPECT_EQ(LockWithin(second.get(), 0s, "lock"), true);
  const auto bad = LockWithin(-1, 0s, "lock x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "lock x: Bad file descriptor");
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

bool blockedHere(int signo) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

// Waits for the stop descriptor; false after 5 s.
bool stopArrives(int fd) {
  return WaitReady(-1, 0, fd, Clock::now() + 5s) == Waited::kStopped;
}

// This test process has no thread of its own before StopSignals starts
// (ctest runs each test alone), so a signal to the process reaches the
// thread that takes it and kills nothing.
TEST(StopSignals, TheFirstSignalIsAStopRequestThatStays) {
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(SignalName(signo));
    ASSERT_FALSE(blockedHere(signo));
    {
      auto stops = StopSignals::Start();
      ASSERT_TRUE(stops) << stops.error().message;
      bool blockedInALaterThread = false;
      std::thread([&] { blockedInALaterThread = blockedHere(signo); }).join();
      EXPECT_TRUE(blockedInALaterThread);
      EXPECT_FALSE(StopRequested(stops->fd()));
      EXPECT_EQ(StopSignalOf(stops->fd()), 0);

      ASSERT_EQ(::kill(::getpid(), signo), 0);
      ASSERT_TRUE(stopArrives(stops->fd()));
      // Readable from the first moment, with the number: asked now, or
      // again later, it is all there.
      EXPECT_EQ(StopSignalOf(stops->fd()), signo);
      EXPECT_EQ(StopSignalOf(stops->fd()), signo);
      EXPECT_TRUE(StopRequested(stops->fd()));
    }
    EXPECT_FALSE(blockedHere(signo));  // the mask from before, back
  }
}

TEST(StopSignals, ItsThreadKeepsNoneOfTheProgramsDescriptorsOpen) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  Fd reader(ends[0]);
  Fd writer(ends[1]);
  auto stops = StopSignals::Start();
  ASSERT_TRUE(stops) << stops.error().message;
  // Closed here, the pipe's write end is closed for good: its reader sees
  // the end, which a copy held by the thread would withhold.
  ASSERT_EQ(writer.Close(), 0);
  char byte;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);
  // And the thread still has what it needs.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(stopArrives(stops->fd()));
  EXPECT_EQ(StopSignalOf(stops->fd()), SIGTERM);
}

TEST(StopSignals, ASecondSignalEndsTheProcessAtOnce) {
  struct Case {
    int first;
    int second;
  };
  const Case cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGHUP, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(SignalName(c.first) + " then " + SignalName(c.second));
    EXPECT_EXIT(
        {
          auto stops = StopSignals::Start();
          if (!stops) ::_exit(1);
          ::kill(::getpid(), c.first);
          // Only once the first was taken: two of a kind pending are one.
          if (!stopArrives(stops->fd())) ::_exit(2);
          ::kill(::getpid(), c.second);
          ::poll(nullptr, 0, 10'000);
          ::_exit(3);
        },
        ::testing::ExitedWithCode(128 + c.second), "");
  }
}

TEST(SignalName, NamesTheSignalOrItsNumber) {
  const std::pair<int, std::string_view> cases[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},
      {0, "signal 0"},    {200, "signal 200"},
  };
  for (const auto& [signo, name] : cases) {
    SCOPED_TRACE(signo);
    EXPECT_EQ(SignalName(signo), name);
  }
}

}  // namespace
}  // namespace chorusdeck
