// What the credentials store does on every system, Windows included; the
// links, modes, FIFOs and owners of POSIX systems are in store_test.cc.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "auth/store.h"
#include "jsonfile/jsonfile.h"
#include "os/fd.h"
#include "os/files.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

// All five fields are filled, so a default OAuthCred, as value_or gives below when loading fails,
// cannot pass for it.
const OAuthCred kFresh{"oauth:fresh-access-7Qx", "client-9",
                       "fresh-refresh-7Qx", "singer", "2026-12-20T16:31:04Z"};

// The mask drops the file type and keeps the permission bits. A failed lookup and a missing file
// both give 0, which fails a comparison with 0600.
Permissions modeOf(const std::string& path) {
  const auto info = InfoOf(path, "look");
  return info && *info ? (*info)->permissions & 07777 : 0;
}

// Counts files and directories directly in `dir`, without descending; the iterator leaves out "."
// and "..".
size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(dir)) {
    ++n;
  }
  return n;
}

// Returns void because ASSERT needs that. A failed ASSERT leaves just this helper, and the caller
// goes on.
void makeReadOnly(const std::string& path) {
  OpenOptions options;
  options.access = OpenOptions::kWrite;
  auto fd = OpenFile(path, options, "open");
  ASSERT_TRUE(fd) << fd.error().message;
  ASSERT_TRUE(SetPermissions(fd->get(), 0400, "chmod"));
}

TEST(WriteCredentialsFile, WritesAPrivateFileInPlaceOfTheOldOrLeavesItBe) {
  struct Case {
    const char* name;
    // Puts the old file in `scratch`; returns the path to write.
    std::function<std::string(const ScratchDir& scratch)> prepare;
    // An empty error also selects the checks further down: content and mode for a success, an
    // untouched old file for a refusal.
    std::string error;  // after "WriteCredentials: " and the path; empty: ok
    std::string kept = "";  // a member of the old file that stays
  };
  const Case cases[] = {
      {"no file yet",
       [](const ScratchDir& scratch) { return scratch.path() + "/oauth.json"; },
       ""},
      {"an old file",
       [](const ScratchDir& scratch) {
         return scratch.Write("oauth.json",
                              R"({"Password": "oauth:old", "notes": "x"})");
       },
       "", "notes"},
      {"not an object",
       [](const ScratchDir& scratch) {
         // Valid JSON, so it is the kind of value that is refused and not its syntax.
         return scratch.Write("oauth.json", "[1, 2]");
       },
       " does not hold a JSON object; nothing was written (mend the file or "
       "move it away)."},
      {"read-only",
       [](const ScratchDir& scratch) {
         // An empty object would be accepted, which leaves the missing write permission as the one
         // reason to refuse.
         const std::string path = scratch.Write("oauth.json", "{}");
         makeReadOnly(path);
         return path;
       },
       " is read-only"},
      {"a directory",
       [](const ScratchDir& scratch) {
         const std::string path = scratch.path() + "/oauth.json";
         // EXPECT and not ASSERT, since the lambda returns a value.
         EXPECT_EQ(MakeDirectory(path, 0700, "mkdir"), true);
         return path;
       },
       " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const std::string path = c.prepare(scratch);
    // Kept as a result, error included: there may be no file yet, or a directory in its place. A
    // refused write must leave the path reading the same as before.
    const auto before = ReadWholeFile(path);
    const Status status = WriteCredentialsFile(path, kFresh);
    // Holds for success and refusal alike. Any leftover beside oauth.json, a temporary or a lock
    // file, would make it 2.
    EXPECT_EQ(entriesIn(scratch.path()), 1u);  // no temporary file
    if (!c.error.empty()) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, "WriteCredentials: " + path + c.error);
      EXPECT_EQ(ReadWholeFile(path), before);
      continue;
    }
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(modeOf(path), 0600u);
    const auto content = ReadWholeFile(path);
    ASSERT_TRUE(content) << content.error().message;
    const auto decoded = DecodeCredentials(*content);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == kFresh);
    if (!c.kept.empty()) {
      EXPECT_TRUE(nlohmann::json::parse(*content).contains(c.kept));
    }
  }
  const ScratchDir scratch;
  // The missing folder is not created. The message names the folder and not the file, since the
  // step that fails is creating a new file in it.
  const std::string folder = scratch.path() + "/missing";
  const Status status = WriteCredentialsFile(folder + "/oauth.json", kFresh);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "WriteCredentials: create a file in " +
                                        folder + ": No such file or directory");
}

TEST(WriteCredentialsFile, EveryWriteIsANewFileTheBotSeesHasChanged) {
  const ScratchDir scratch;
  const std::string path = scratch.Write("oauth.json", "{}");
  std::optional<FileStamp> last = StampOf(path);
  ASSERT_TRUE(last);
  // The same credentials go in each time, so from the second write on neither content nor length
  // can tell two files apart, and the clock may not either. The stamp has to differ all the same.
  for (int write = 0; write < 3; ++write) {  // in one second, as good as surely
    SCOPED_TRACE(write);
    ASSERT_TRUE(WriteCredentialsFile(path, kFresh));
    const auto stamp = StampOf(path);
    ASSERT_TRUE(stamp);
    EXPECT_NE(*stamp, *last);
    EXPECT_TRUE(stamp->regular);
    last = stamp;
  }
  // With no write in between the stamp must stay equal, or a reader that compares stamps would see
  // changes that never happened.
  EXPECT_EQ(StampOf(path), last);
  EXPECT_EQ(entriesIn(scratch.path()), 1u);
}

TEST(CredentialsLock, KeepsEveryOtherOpenOfTheLockFileWaiting) {
  const ScratchDir scratch;
  const std::string path = scratch.Write("oauth.json", "{}");
  const std::string lockPath = path + ".lock";
  // Another open of the file stands for another process.
  const auto lockedElsewhere = [&] {
    OpenOptions options;
    options.access = OpenOptions::kReadWrite;
    auto fd = OpenFile(lockPath, options, "open");
    if (!fd) return false;
    return LockWithin(fd->get(), 0s, "lock") == false;
  };
  {
    // Two layers again: the outer one fails on an error, the inner one is empty when the lock is
    // still held elsewhere after the wait.
    auto lock = CredentialsLock::Take(path, 0s);
    ASSERT_TRUE(lock) << lock.error().message;
    ASSERT_TRUE(*lock);
    EXPECT_TRUE(lockedElsewhere());
    EXPECT_EQ(modeOf(lockPath), 0600u);
    const auto start = std::chrono::steady_clock::now();
    // The second Take runs in the same process and must still wait, so the lock has to belong to
    // the open file and not to the process.
    auto second = CredentialsLock::Take(path, 100ms);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(*second);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // it tried on
  }
  // The lock went with the end of the block. The probe gives back what it takes, or the Take
  // below, which does not wait, would come back empty.
  EXPECT_FALSE(lockedElsewhere());
  auto free = CredentialsLock::Take(path, 0s);
  ASSERT_TRUE(free) << free.error().message;
  EXPECT_TRUE(*free);
}

TEST(WriteCredentialsFile, WritesThroughALinkOnlyWhereItCanVouchForIt) {
  const ScratchDir scratch;
  std::filesystem::create_directory(scratch.path() + "/real");
  const std::string target = scratch.Write("real/oauth.json", R"({"keep": 1})");
  // The link's target is relative and so resolves from the link's own directory, the scratch one.
  const std::string link = scratch.path() + "/oauth.json";
  std::error_code error;
  // With the error_code a system that refuses links skips the test instead of throwing.
  std::filesystem::create_symlink("real/oauth.json", link, error);
  if (error) GTEST_SKIP() << "no symbolic links here";
  const Status status = WriteCredentialsFile(link, kFresh);
  if (kPosixFileSystem) {
    // A private file of this user's, in a directory only the user may write.
    ASSERT_TRUE(status) << status.error().message;
    // Read by the target's own path, to show that the new content landed there.
    EXPECT_TRUE(LoadCredentials(target).value_or(OAuthCred{}) == kFresh);
  } else {
    // A reparse point: nothing vouches for where it leads.
    ASSERT_FALSE(status);
    const std::string& message = status.error().message;
    EXPECT_TRUE(
        message.starts_with("WriteCredentials: " + link + " is a link to "))
        << message;
    EXPECT_TRUE(message.ends_with(
        ", which is not a private file of this user; nothing was written."))
        << message;
    EXPECT_EQ(ReadWholeFile(target).value_or(""), R"({"keep": 1})");
  }
  // Checked on both branches: the link itself must survive. A write that renamed its new file over
  // the link would leave a regular file here, and read_symlink would throw.
  EXPECT_EQ(std::filesystem::read_symlink(link), "real/oauth.json");
}

}  // namespace
}  // namespace chorusdeck
