// Writes to descriptors that take less than they are given: sockets, which
// are descriptors only on POSIX systems.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace chorusdeck
