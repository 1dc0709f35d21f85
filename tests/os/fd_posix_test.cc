// Writes to descriptors that take less than they are given: sockets, which
// are descriptors only on POSIX systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <utility>

#include "os/fd.h"

namespace chorusdeck {
namespace {

// Two ends of a socket pair, neither owned yet.
std::pair<int, int> rawPair(int flags = 0) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0, ends),
            0);
  return {ends[0], ends[1]};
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

TEST(WriteOnce, SaysWhenADescriptorThatDoesNotWaitIsFull) {
  auto [raw, peer] = rawPair(SOCK_NONBLOCK);
  const Fd writer(raw), reader(peer);
  const std::string chunk(65536, 'x');
  std::size_t taken = 0;
  for (;;) {
    auto n = WriteOnce(writer.get(), chunk, "write to the peer");
    if (!n) {
      EXPECT_EQ(n.error().cause, Cause::kWouldBlock);
      EXPECT_EQ(n.error().message,
                "write to the peer: Resource temporarily unavailable");
      break;
    }
    ASSERT_GT(*n, 0u);
    taken += *n;
  }
  EXPECT_GT(taken, 0u);
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(OwnDescriptorTable, KeepsWhatItIsGivenAndHoldsNothingElseOpen) {
  auto [keptEnd, keptPeerEnd] = rawPair();
  auto [otherEnd, otherPeerEnd] = rawPair();
  const Fd kept(keptEnd), keptPeer(keptPeerEnd), otherPeer(otherPeerEnd);
  Fd other(otherEnd);
  struct Seen {
    bool own = false;
    bool keptOpen = false;
    bool otherOpen = true;
  };
  std::promise<Seen> seen;
  std::promise<void> done;
  std::thread helper([&, done = done.get_future()] {
    const int keep[] = {-1, kept.get()};
    Seen s;
    s.own = OwnDescriptorTable(keep);
    s.keptOpen = isOpen(kept.get());
    s.otherOpen = isOpen(other.get());
    (void)!::write(kept.get(), "k", 1);
    seen.set_value(s);
    done.wait();  // alive, with its table, while the other end is closed
  });
  const Seen s = seen.get_future().get();
  EXPECT_TRUE(s.own);
  EXPECT_TRUE(s.keptOpen);
  EXPECT_FALSE(s.otherOpen);
  // The process's table still holds both.
  EXPECT_TRUE(isOpen(kept.get()));
  EXPECT_TRUE(isOpen(other.get()));
  // What the helper wrote on its copy came through the same socket.
  char byte = 0;
  EXPECT_EQ(::read(keptPeer.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'k');
  // Closed here, the other socket is closed for good: the helper holds no
  // copy that would keep it open, and its peer reads the end at once.
  EXPECT_EQ(other.Close(), 0);
  pollfd p{otherPeer.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::read(otherPeer.get(), &byte, 1), 0);
  done.set_value();
  helper.join();
  EXPECT_TRUE(isOpen(kept.get()));  // the helper's table went with it
}

}  // namespace
}  // namespace chorusdeck
