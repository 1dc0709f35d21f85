// The flags OpenFile gives a descriptor, as POSIX systems show them.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "os/files.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

TEST(OpenFile, GivesTheDescriptorTheFlagsAsked) {
  const testing::ScratchDir scratch;
  const std::string path = scratch.Write("file", "");
  struct Case {
    const char* name;
    OpenOptions options;
    int flags;  // of those looked at, the ones set
  };
  OpenOptions appending;
  appending.access = OpenOptions::kWrite;
  appending.append = true;
  OpenOptions notWaiting;
  notWaiting.access = OpenOptions::kReadWrite;
  notWaiting.wait = false;
  const Case cases[] = {
      {"reading", OpenOptions{}, O_RDONLY},
      {"appending", appending, O_WRONLY | O_APPEND},
      {"not waiting", notWaiting, O_RDWR | O_NONBLOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = OpenFile(path, c.options, "open");
    ASSERT_TRUE(fd) << fd.error().message;
    // Never inherited by a child process.
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK),
              c.flags);
  }
}

}  // namespace
}  // namespace chorusdeck
