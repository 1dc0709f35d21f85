#include "os/fd.h"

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

}  // namespace
}  // namespace chorusdeck
