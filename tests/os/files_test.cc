#include "os/files.h"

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

}  // namespace
}  // namespace chorusdeck
