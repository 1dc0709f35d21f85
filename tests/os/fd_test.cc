/*
 * Checks who owns a descriptor and when it is closed, and that reads, writes and syncs either do
 * their work or return an error led by the caller's own words. Files are made in a scratch
 * directory and handed over as raw numbers, so that a test can look at a descriptor after its Fd
 * has let it go. What was written is read back through a second, separate open. The descriptor -1
 * serves as the one on which the calls must fail.
 */
#include "os/fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

#include "os/files.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using testing::ScratchDir;

// Any failure to look counts as closed. The system gives freed numbers out again, so this must be
// asked before anything else is opened.
bool isOpen(int fd) { return InfoOf(fd, "look").has_value(); }

// A descriptor of a new file in `scratch`, not owned yet.
int rawFile(const ScratchDir& scratch, const std::string& name,
            OpenOptions::Access access = OpenOptions::kReadWrite) {
  OpenOptions options;
  options.access = access;
  options.create = true;
  auto fd = OpenFile(scratch.path() + "/" + name, options, "open");
  EXPECT_TRUE(fd) << fd.error().message;
  // Release leaves the descriptor open without an owner: the caller has to put it in an Fd or
  // close it.
  return fd ? fd->Release() : -1;
}

std::string contentOf(const std::string& path) {
  auto fd = OpenFile(path, OpenOptions{}, "open");
  if (!fd) return "(unreadable)";
  std::string content;
  char buf[4096];
  // A failed read ends the loop as the end of the file does, and the caller then sees a shorter
  // content.
  while (auto n = ReadSome(fd->get(), buf, sizeof buf, "read")) {
    // A read of 0 bytes is a success, so the loop's condition alone would never stop at the end of
    // the file.
    if (*n == 0) break;
    content.append(buf, *n);
  }
  return content;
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
         // Closing an empty Fd counts as success, not as EBADF.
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
         // An assignment that closed the held descriptor before taking the other's would lose it
         // here, where both are the same.
         Fd& same = held;
         held = std::move(same);
       },
       true, true},
  };
  const ScratchDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int raw = rawFile(scratch, "file");
    Fd held(raw);
    c.act(held, raw);
    // Asked while `held` still lives, since its destructor closes whatever it has kept.
    EXPECT_EQ(isOpen(raw), c.rawStaysOpen);
    EXPECT_EQ(held.valid(), c.heldAfterwards);
    EXPECT_EQ(held.get(), c.heldAfterwards ? raw : -1);
    // After a release or a move nobody owns the descriptor, so a temporary Fd closes it; in the
    // self-assignment case `held` still does.
    if (c.rawStaysOpen && !c.heldAfterwards) (void)Fd(raw).Close();
  }
}

TEST(Fd, MoveAssignmentClosesTheOneHeldBefore) {
  const ScratchDir scratch;
  const int a = rawFile(scratch, "a");
  const int b = rawFile(scratch, "b");
  Fd held(a);
  held = Fd(b);
  // Nothing was opened since the assignment, so the number of `a` cannot have been given to
  // another file.
  EXPECT_FALSE(isOpen(a));
  EXPECT_TRUE(isOpen(b));
  EXPECT_EQ(held.get(), b);
}

TEST(Fd, CloseReportsWhatCloseSaid) {
  const ScratchDir scratch;
  const int raw = rawFile(scratch, "file");
  Fd held(raw);
  ASSERT_EQ(Fd(raw).Close(), 0);  // behind its back: close must now fail
  // Cleared, so that the EBADF below can only come from the close under test.
  errno = 0;
  EXPECT_EQ(held.Close(), -1);
  EXPECT_EQ(errno, EBADF);
  // A failed close empties the Fd too: a second try could hit a file that has since been given the
  // same number.
  EXPECT_FALSE(held.valid());
}

TEST(ErrnoError, NamesTheOperationFirstThenTheSystemsWords) {
  EXPECT_EQ(ErrnoError("open /nowhere", ENOENT).message,
            "open /nowhere: No such file or directory");
  // Without a code the error is taken from errno, so no other call may come between the failure
  // and this one.
  errno = EACCES;
  EXPECT_EQ(ErrnoError("lock x").message, "lock x: Permission denied");
}

TEST(ReadSome, ReadsWhatThereIsThenTheEnd) {
  const ScratchDir scratch;
  const std::string path = scratch.Write("file", "abcdef");
  auto fd = OpenFile(path, OpenOptions{}, "open");
  ASSERT_TRUE(fd) << fd.error().message;
  char buf[4];
  const struct {
    std::size_t size;
    std::string got;
  } reads[] = {{4, "abcd"}, {4, "ef"}, {4, ""}, {0, ""}};
  // Six bytes through a buffer of four come as 4, 2 and then 0. The last row asks for 0 bytes,
  // which is a success as well.
  for (const auto& [size, got] : reads) {
    SCOPED_TRACE(got);
    auto n = ReadSome(fd->get(), buf, size, "read");
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(std::string(buf, *n), got);
  }
  const auto bad = ReadSome(-1, buf, sizeof buf, "read x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "read x: Bad file descriptor");
}

TEST(WriteOnce, WritesWithOneCallOrSaysWhyNot) {
  const ScratchDir scratch;
  const int raw = rawFile(scratch, "file", OpenOptions::kWrite);
  const Fd fd(raw);
  for (const std::string& bytes :
       {std::string("line\n"), std::string(), std::string("\0\r\n", 3)}) {
    auto n = WriteOnce(fd.get(), bytes, "write");
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, bytes.size());  // a file takes everything at once
  }
  // 5 + 0 + 3 = 8 bytes. The length is given because the text holds a zero byte, at which a plain
  // literal would end.
  EXPECT_EQ(contentOf(scratch.path() + "/file"),
            std::string("line\n\0\r\n", 8));  // bytes as they are, no CRLF
  const auto bad = WriteOnce(-1, "x", "write x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "write x: Bad file descriptor");
  EXPECT_EQ(bad.error().cause, Cause::kOther);
}

TEST(WriteFully, WritesEverythingToAFileOrNamesTheWriteThatFailed) {
  const ScratchDir scratch;
  std::string bytes;
  // As 7 is odd, i * 7 runs through all 256 byte values before it repeats, zero, CR and LF among
  // them.
  for (int i = 0; i < 300'000; ++i) bytes.push_back(static_cast<char>(i * 7));
  {
    // The inner block closes the file before it is read back.
    const Fd fd(rawFile(scratch, "file", OpenOptions::kWrite));
    EXPECT_TRUE(WriteFully(fd.get(), bytes, "write"));
    EXPECT_TRUE(SyncFile(fd.get(), "sync"));
  }
  EXPECT_EQ(contentOf(scratch.path() + "/file"), bytes);
  const Status failed = WriteFully(-1, "x", "write to the file");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "write to the file: Bad file descriptor");
}

TEST(SyncFile, NamesTheDescriptorThatCannotBeSynced) {
  const Status failed = SyncFile(-1, "fsync x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "fsync x: Bad file descriptor");
}

TEST(IsTerminal, SaysNoForAFileAndForNoDescriptor) {
  const ScratchDir scratch;
  const Fd fd(rawFile(scratch, "file"));
  EXPECT_FALSE(IsTerminal(fd.get()));
  EXPECT_FALSE(IsTerminal(-1));
}

}  // namespace
}  // namespace chorusdeck
