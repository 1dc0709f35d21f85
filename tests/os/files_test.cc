/*
 * Checks paths, file information, opening, directories, replacing, permissions and locks against
 * real files, each test in a scratch directory of its own. Results come in up to two layers: an
 * error, or a success that may still say that nothing is there. Where systems differ,
 * kPosixFileSystem picks the expected value or skips the test. Files are told apart by their id,
 * which shows whether a name leads to the same file or to a new one.
 */
#include "os/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "os/fd.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;
namespace fs = std::filesystem;

// Without `exclusive`, a file that is already there is opened rather than refused.
OpenOptions creating(Permissions permissions = 0600) {
  OpenOptions options;
  options.access = OpenOptions::kReadWrite;
  options.create = true;
  options.permissions = permissions;
  return options;
}

std::string contentOf(const std::string& path) {
  auto fd = OpenFile(path, OpenOptions{}, "open");
  // A text that no test expects as content, so a file that cannot be opened shows up as a
  // mismatch.
  if (!fd) return "(unreadable)";
  std::string content;
  char buf[4096];
  while (auto n = ReadSome(fd->get(), buf, sizeof buf, "read")) {
    // The end of the file is a successful read of 0 bytes; without this the loop would go on
    // forever.
    if (*n == 0) break;
    content.append(buf, *n);
  }
  return content;
}

// Both layers must hold: the look succeeded, and something was there. If not, the test is marked
// as failed and goes on with an empty FileInfo rather than reading a value that does not exist.
FileInfo infoOf(const std::string& path) {
  auto info = InfoOf(path, "look");
  EXPECT_TRUE(info && *info) << path;
  return info && *info ? **info : FileInfo{};
}

// What the umask takes from a new file: a file made with every permission
// shows it (on Windows all but the owner's read and write).
Permissions umaskNow(const ScratchDir& scratch) {
  const std::string path = scratch.path() + "/umask";
  (void)OpenFile(path, creating(0777), "open");
  // With a umask of 022 the file gets 0755, and 0777 & ~0755 gives 022 back.
  const Permissions mask = 0777 & ~infoOf(path).permissions;
  (void)RemoveFile(path, "remove");
  return mask;
}

// Makes a symbolic link, where this system and user may: false where not
// (Windows gives the right to few accounts).
bool makeLink(const std::string& target, const std::string& link) {
  std::error_code error;
  // The overload with an error code does not throw, so a refusal becomes a plain false.
  fs::create_symlink(target, link, error);
  return !error;
}

TEST(Paths, AreSplitAndJoinedAsThisSystemWritesThem) {
  struct Case {
    std::string path, directory, name;
    bool absolute;
    bool posix, windows;  // the systems where the case holds
  };
  // The path is cut at its last separator and nothing is tidied: "a//b" leaves "a/", and "dir/"
  // has an empty name. A root keeps its separator, as "/" would otherwise become empty. "a\\b" is
  // listed twice, because a backslash is a plain letter on POSIX systems and a separator on
  // Windows.
  const Case cases[] = {
      {"oauth.json", ".", "oauth.json", false, true, true},
      {"/oauth.json", "/", "oauth.json", true, true, true},
      {"/home/u/.twitch/oauth.json", "/home/u/.twitch", "oauth.json", true,
       true, true},
      {"a//b", "a/", "b", false, true, true},
      {"dir/", "dir", "", false, true, true},
      {"../target/oauth.json", "../target", "oauth.json", false, true, true},
      {"a\\b", ".", "a\\b", false, true, false},
      {"C:\\x", ".", "C:\\x", false, true, false},
      {"a\\b", "a", "b", false, false, true},
      {"C:\\Users\\u\\oauth.json", "C:\\Users\\u", "oauth.json", true, false,
       true},
      {"C:\\oauth.json", "C:\\", "oauth.json", true, false, true},
      {"\\oauth.json", "\\", "oauth.json", true, false, true},
      {"C:oauth.json", "C:", "oauth.json", true, false, true},
      {"C:/Users/u/oauth.json", "C:/Users/u", "oauth.json", true, false, true},
  };
  for (const Case& c : cases) {
    // Rows that do not hold on the running system are passed over: "C:\\oauth.json" is checked on
    // Windows only, "/oauth.json" on both.
    if (kPosixFileSystem ? !c.posix : !c.windows) continue;
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirectoryOf(c.path), c.directory);
    EXPECT_EQ(NameOf(c.path), c.name);
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute);
  }
  const std::string separator(1, kPathSeparator);
  EXPECT_EQ(JoinPath("/home/u", ".twitch"), "/home/u" + separator + ".twitch");
  // The separator is put in even after an empty directory, so the result is a path from the root,
  // not the bare name.
  EXPECT_EQ(JoinPath("", "x"), separator + "x");
  EXPECT_EQ(LastSeparator("a/b/c"), 3u);
  EXPECT_EQ(LastSeparator("abc"), std::string::npos);
  // Index 1 is the slash and index 3 the backslash, which counts only on Windows.
  EXPECT_EQ(LastSeparator("a/b\\c"), kPosixFileSystem ? 1u : 3u);
}

TEST(Paths, AreUtf8WhateverTheirLetters) {
  const ScratchDir scratch;
  // As a user's folder may be named: "Zoë", "Jürgen", "日本".
  const std::string name = "Zo\xc3\xab J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac";
  const std::string folder = scratch.path() + "/" + name;
  // Comparing with true asks for two things: that the call succeeded, and that it made the folder
  // rather than finding it.
  ASSERT_EQ(MakeDirectory(folder, 0700, "mkdir"), true);
  const std::string file = JoinPath(folder, "oauth.json");
  {
    auto fd = OpenFile(file, creating(), "open");
    ASSERT_TRUE(fd) << fd.error().message;
    ASSERT_TRUE(WriteFully(fd->get(), "{}", "write"));
  }
  EXPECT_EQ(contentOf(file), "{}");
  EXPECT_EQ(infoOf(file).kind, FileKind::kRegular);
  auto dir = OpenDirectory(folder, "open");
  ASSERT_TRUE(dir) << dir.error().message;
  auto temp = CreateUniqueFile(*dir, ".t\xc3\xa9mp.", 0600, "create");
  ASSERT_TRUE(temp) << temp.error().message;
  (void)temp->fd.Close();
  // The temporary file was closed first, since Windows may refuse to move an open one. It is
  // empty, so reading "" below shows that it took the place of the "{}" written before.
  ASSERT_TRUE(ReplaceFile(*dir, temp->name, "oauth.json", "replace"));
  EXPECT_EQ(contentOf(file), "");
  const auto real = RealPath(file, "resolve");
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_TRUE(real->ends_with(name + kPathSeparator + "oauth.json")) << *real;
  // The name on disk is the letters given, not their bytes taken one by
  // one as letters of some code page.
  std::vector<std::string> names;
  // The listing goes through the standard library, not the functions under test. A path built from
  // char8_t text is taken as UTF-8 everywhere, while one built from plain char follows the code
  // page on Windows.
  for (const auto& entry : fs::directory_iterator(fs::path(
           std::u8string(scratch.path().begin(), scratch.path().end())))) {
    const std::u8string letters = entry.path().filename().u8string();
    names.emplace_back(letters.begin(), letters.end());
  }
  EXPECT_EQ(names, std::vector<std::string>{name});
}

TEST(Folders, ComeFromTheUsersVariablesAndTheSystem) {
  const char* home = std::getenv(std::string(HomeVariable()).c_str());
  // An unset variable gives an empty string, not an error.
  EXPECT_EQ(HomeDirectory(), home ? home : "");
  EXPECT_EQ(HomeVariable(), kPosixFileSystem ? "HOME" : "USERPROFILE");
  if (kPosixFileSystem) {
    EXPECT_EQ(SystemConfigDirectory(), "/etc");
  }
  EXPECT_TRUE(IsAbsolutePath(SystemConfigDirectory()))
      << SystemConfigDirectory();

  const std::string temp = TemporaryDirectory();
  EXPECT_EQ(infoOf(temp).kind, FileKind::kDirectory) << temp;
  // The folder must not end in a separator, or joining a name to it would double it. If there is
  // no separator at all, npos + 1 wraps to 0, which differs from the size of any path that is not
  // empty.
  EXPECT_NE(LastSeparator(temp) + 1, temp.size()) << temp;

  const auto executable = ExecutablePath("where am I");
  ASSERT_TRUE(executable) << executable.error().message;
  EXPECT_TRUE(IsAbsolutePath(*executable)) << *executable;
  EXPECT_EQ(infoOf(*executable).kind, FileKind::kRegular);
}

TEST(InfoOf, SaysWhatAFileIsOrThatNothingIsThere) {
  const ScratchDir scratch;
  const std::string file = scratch.Write("file", "12345");
  const FileInfo info = infoOf(file);
  EXPECT_EQ(info.kind, FileKind::kRegular);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.links, 1u);
  EXPECT_TRUE(info.ownedByMe);
  // Only the owner's bits are compared; what group and others get depends on the umask.
  EXPECT_EQ(info.permissions & 0700, 0600u);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The two differences together keep the time within an hour of now on either side. A wrong epoch
  // would be off by years.
  EXPECT_LT(now - info.modified, 1h);
  EXPECT_LT(info.modified - now, 1h);

  const FileInfo dir = infoOf(scratch.path());
  EXPECT_EQ(dir.kind, FileKind::kDirectory);
  EXPECT_EQ(dir.permissions, 0700u);  // as MakeUniqueDirectory made it
  EXPECT_NE(dir.id, info.id);

  // Neither a missing file nor a missing directory above it is an error: the call succeeds and its
  // value is empty.
  for (const std::string& missing :
       {scratch.path() + "/missing", scratch.path() + "/missing/below"}) {
    SCOPED_TRACE(missing);
    const auto none = InfoOf(missing, "look");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);
    const auto noEntry = EntryInfoOf(missing, "look");
    ASSERT_TRUE(noEntry) << noEntry.error().message;
    EXPECT_FALSE(*noEntry);
  }

  // The same file by another name, and by its descriptor.
  std::error_code error;
  fs::create_hard_link(file, scratch.path() + "/second", error);
  ASSERT_FALSE(error) << error.message();
  // A hard link is a second name for one file, so the ids agree and the link count rises from 1 to
  // 2. The count in `info` is from before and stays 1.
  EXPECT_EQ(infoOf(scratch.path() + "/second").id, infoOf(file).id);
  EXPECT_EQ(infoOf(file).links, 2u);
  auto fd = OpenFile(file, OpenOptions{}, "open");
  ASSERT_TRUE(fd);
  const auto byFd = InfoOf(fd->get(), "look");
  ASSERT_TRUE(byFd) << byFd.error().message;
  // A look by descriptor has to give the same id as one by path, or an open file could not be
  // matched with its name.
  EXPECT_EQ(byFd->id, info.id);
  // With a descriptor, nothing being there is an error, unlike with a path.
  const auto bad = InfoOf(-1, "look at x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "look at x: Bad file descriptor");
}

// On Windows a path through a file names nothing, as a missing directory.
TEST(InfoOf, FailsForAPathThroughAFile) {
  if (!kPosixFileSystem) GTEST_SKIP() << "a path through a file is ENOTDIR";
  const ScratchDir scratch;
  const std::string file = scratch.Write("file", "");
  const auto below = InfoOf(file + "/below", "look");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message, "look: Not a directory");
}

TEST(InfoOf, SaysWhenTheFileChangedToTheTenthOfAMicrosecond) {
  const ScratchDir scratch;
  const std::string file = scratch.Write("file", "x");
  // A file written now has a time between two seconds, as good as surely:
  // a clock of whole seconds would give none.
  EXPECT_NE(infoOf(file).modified % 1s, 0ns);
  // Where the library sets times to the nanosecond.
  if (!kPosixFileSystem) return;
  const auto base = fs::file_time_type::clock::now() - 1h;
  // Each fraction is a whole number of 100 ns steps: 123456700 ns is 1234567 of them. 999999900 ns
  // is the last step before the next second, where rounding up would give 0.
  for (const auto fraction : {0ns, 123456700ns, 999999900ns}) {
    SCOPED_TRACE(fraction.count());
    const auto at = std::chrono::floor<std::chrono::seconds>(base) + fraction;
    fs::last_write_time(file, at);
    // Only the part below a second is compared, so the whole second chosen as the base does not
    // matter.
    EXPECT_EQ(infoOf(file).modified % 1s, fraction);
  }
}

// Where removal waits for the last handle to close (Windows without POSIX
// semantics, Wine), the file keeps its name until then.
TEST(InfoOf, CountsNoNameForAFileRemovedWhileOpen) {
  if (!kPosixFileSystem) GTEST_SKIP() << "the name may stay while open";
  const ScratchDir scratch;
  const std::string file = scratch.Write("file", "x");
  auto fd = OpenFile(file, OpenOptions{}, "open");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(RemoveFile(file, "remove"));
  // Asked by descriptor, as the path names nothing any more. The open descriptor keeps the file
  // itself alive, with no name left to count.
  const auto held = InfoOf(fd->get(), "look");
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(held->links, 0u);
}

TEST(OpenFile, OpensAsAskedOrSaysWhyNotWithTheCause) {
  const ScratchDir scratch;
  const std::string file = scratch.Write("file", "old");
  const std::string missing = scratch.path() + "/missing";
  struct Case {
    const char* name;
    std::string path;
    OpenOptions options;
    std::string error;  // empty: it opens
    Cause cause = Cause::kOther;
  };
  OpenOptions exclusive = creating();
  // With `exclusive` the call must make the file itself; one that is there already is an error,
  // not a file to open.
  exclusive.exclusive = true;
  OpenOptions appending;
  appending.access = OpenOptions::kWrite;
  appending.append = true;
  const Case cases[] = {
      {"reading", file, OpenOptions{}, ""},
      {"reading nothing", missing, OpenOptions{},
       "open: No such file or directory", Cause::kMissing},
      {"in no directory", missing + "/below", creating(),
       "open: No such file or directory", Cause::kMissing},
      {"making what is there", file, exclusive, "open: File exists",
       Cause::kExists},
      {"appending", file, appending, ""},
      {"appending to nothing", missing, appending,
       "open: No such file or directory", Cause::kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = OpenFile(c.path, c.options, "open");
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << fd.error().message;
      EXPECT_TRUE(fd->valid());
      // `cause` has a meaning only for a failure, so rows that open leave it at its default and
      // stop here.
      continue;
    }
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message, c.error);
    EXPECT_EQ(fd.error().cause, c.cause);
  }
  // None of the opens cut the file short, and, below, none made the missing one: the appending
  // options do not ask for creation.
  EXPECT_EQ(contentOf(file), "old");
  EXPECT_FALSE(*InfoOf(missing, "look"));
}

TEST(OpenFile, MakesAFileWithItsPermissionsLessTheUmask) {
  const ScratchDir scratch;
  // Measured before the loop, because the expected permissions on POSIX systems depend on it.
  const Permissions mask = umaskNow(scratch);
  // Windows keeps only whether the owner may write.
  const struct {
    Permissions asked, posix, windows;
  } cases[] = {{0600, 0600, 0600}, {0644, 0644, 0600}, {0400, 0400, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // The name is the permissions as a decimal number, 384 for 0600, so each row makes a file of
    // its own.
    const std::string path = scratch.path() + "/" + std::to_string(c.asked);
    auto fd = OpenFile(path, creating(c.asked), "open");
    ASSERT_TRUE(fd) << fd.error().message;
    // Asked 0644 under a umask of 077, a POSIX system gives 0600; under 022 it stays 0644.
    EXPECT_EQ(infoOf(path).permissions,
              kPosixFileSystem ? c.posix & ~mask : c.windows);
    // What is there is opened, not made again.
    auto again = OpenFile(path, creating(0600), "open");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(InfoOf(again->get(), "look")->id, infoOf(path).id);
  }
}

TEST(OpenFile, AppendsEveryWriteAtTheEnd) {
  const ScratchDir scratch;
  const std::string path = scratch.Write("log", "start\n");
  OpenOptions appending;
  appending.access = OpenOptions::kWrite;
  appending.append = true;
  auto first = OpenFile(path, appending, "open");
  auto second = OpenFile(path, appending, "open");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(WriteFully(first->get(), "one\n", "write"));
  EXPECT_TRUE(WriteFully(second->get(), "two\n", "write"));
  // Here the file has 14 bytes, while the first descriptor's own last write ended at 10. Without
  // appending, this write would land on "two".
  EXPECT_TRUE(WriteFully(first->get(), "three\n", "write"));
  EXPECT_EQ(contentOf(path), "start\none\ntwo\nthree\n");
}

TEST(OpenFile, NeverOpensALinkWhereNoneIsFollowed) {
  const ScratchDir scratch;
  const std::string target = scratch.Write("target", "target's own");
  const std::string link = scratch.path() + "/link";
  if (!makeLink(target, link)) GTEST_SKIP() << "no symbolic links here";
  OpenOptions notFollowing;
  notFollowing.followLinks = false;
  // One set of options would only open and the other would also create. Neither may follow the
  // link, nor make a file in its place.
  for (OpenOptions options : {notFollowing, creating()}) {
    options.followLinks = false;
    auto fd = OpenFile(link, options, "open");
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().cause, Cause::kLink);
    // Only the start is compared; the cause above says which failure it was, whatever words the
    // system has for it.
    EXPECT_TRUE(fd.error().message.starts_with("open: "));
  }
  auto followed = OpenFile(link, OpenOptions{}, "open");
  ASSERT_TRUE(followed) << followed.error().message;
  // The same open with links followed reaches the target, so the refusals above were due to the
  // option and not to a broken link.
  EXPECT_EQ(InfoOf(followed->get(), "look")->id, infoOf(target).id);
  EXPECT_EQ(contentOf(target), "target's own");

  const auto entry = EntryInfoOf(link, "look");
  ASSERT_TRUE(entry && *entry);
  // EntryInfoOf looks at the link itself, while infoOf, below, goes through it to the target.
  EXPECT_EQ((*entry)->kind, FileKind::kLink);
  EXPECT_EQ(infoOf(link).id, infoOf(target).id);
  const auto real = RealPath(link, "resolve");
  ASSERT_TRUE(real) << real.error().message;
  // Compared by id and not by text, as the scratch directory's own path may lead through a link
  // and resolve to other words.
  EXPECT_EQ(infoOf(*real).id, infoOf(target).id);
  EXPECT_TRUE(IsAbsolutePath(*real));
}

// FIFOs are in POSIX file systems only.
TEST(OpenFile, NeverWaitsForTheReaderOfAFifoWhenAskedNotTo) {
  const ScratchDir scratch;
  const std::string path = scratch.path() + "/fifo";
  const Status made = MakeFifo(path, 0600, "mkfifo");
  if (!kPosixFileSystem) {
    // Without FIFOs the call has to say so as an error; that is checked before the rest is
    // skipped.
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "mkfifo: Function not implemented");
    GTEST_SKIP() << "no FIFOs here";
  }
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(infoOf(path).kind, FileKind::kOther);
  OpenOptions writing;
  writing.access = OpenOptions::kWrite;
  writing.wait = false;
  // Opening a FIFO for writing normally blocks until somebody reads. With `wait` off it fails at
  // once, with a cause of its own, so a caller can tell a missing reader from a missing file.
  auto unread = OpenFile(path, writing, "open");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message, "open: No such device or address");
  EXPECT_EQ(unread.error().cause, Cause::kNoReader);
  OpenOptions reading;
  reading.wait = false;
  // A reader that does not wait opens even without a writer. It has to stay open until the writer
  // is opened below, which would otherwise fail as before.
  auto reader = OpenFile(path, reading, "open");
  ASSERT_TRUE(reader) << reader.error().message;
  auto writer = OpenFile(path, writing, "open");
  ASSERT_TRUE(writer) << writer.error().message;
}

TEST(OpenDirectory, OpensADirectoryOrSaysWhyNot) {
  const ScratchDir scratch;
  auto dir = OpenDirectory(scratch.path(), "open it");
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_TRUE(dir->fd.valid());
  EXPECT_EQ(dir->path, scratch.path());
  const auto info = InfoOf(*dir, "look");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->kind, FileKind::kDirectory);
  // The information comes from the directory held open, and its id must match the one found by
  // path.
  EXPECT_EQ(info->id, infoOf(scratch.path()).id);
  const std::string file = scratch.Write("file", "");
  for (const auto& [path, reason] :
       {std::pair{file, "Not a directory"},
        std::pair{scratch.path() + "/missing", "No such file or directory"}}) {
    SCOPED_TRACE(path);
    auto refused = OpenDirectory(path, "open it");
    ASSERT_FALSE(refused);
    // A file and a missing path are both refused, each with its own reason, so the caller can tell
    // them apart.
    EXPECT_EQ(refused.error().message, std::string("open it: ") + reason);
  }
}

TEST(Directory, OpensHoldsReplacesAndRemovesItsEntries) {
  const ScratchDir scratch;
  auto dir = OpenDirectory(scratch.path(), "open");
  ASSERT_TRUE(dir);
  scratch.Write("old", "old");
  scratch.Write("new", "new");

  auto opened = OpenIn(*dir, "old", OpenOptions{}, "open");
  ASSERT_TRUE(opened) << opened.error().message;
  (void)opened->Close();
  const auto missing = OpenIn(*dir, "missing", OpenOptions{}, "open missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cause, Cause::kMissing);

  auto held = HoldEntry(*dir, "old", "hold");
  // Three outcomes are told apart: an error, no such entry, and an entry held. The message names
  // whichever of the first two came up.
  ASSERT_TRUE(held && *held) << (held ? "none" : held.error().message);
  EXPECT_EQ((*held)->info.kind, FileKind::kRegular);
  EXPECT_EQ((*held)->info.id, infoOf(scratch.path() + "/old").id);
  const auto notALink = ReadLink(**held, "read link");
  ASSERT_FALSE(notALink);
  // The entry is held but is a regular file, so there is no link to read.
  EXPECT_EQ(notALink.error().message, "read link: Invalid argument");
  const auto none = HoldEntry(*dir, "missing", "hold");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);

  // Let go before the entry is replaced and removed, which an open handle can prevent on Windows.
  held->reset();
  // Taken now, because the name "new" is gone after the replacement. That "old" then has this id
  // shows that the file was moved, not copied.
  const FileId newId = infoOf(scratch.path() + "/new").id;
  ASSERT_TRUE(ReplaceFile(*dir, "new", "old", "replace"));
  EXPECT_EQ(contentOf(scratch.path() + "/old"), "new");
  EXPECT_EQ(infoOf(scratch.path() + "/old").id, newId);
  EXPECT_FALSE(*InfoOf(scratch.path() + "/new", "look"));
  EXPECT_TRUE(SyncDirectory(*dir, "sync"));

  const Status noSource = ReplaceFile(*dir, "missing", "old", "replace");
  ASSERT_FALSE(noSource);
  EXPECT_EQ(noSource.error().message, "replace: No such file or directory");
  // A failed replacement leaves the target as it was; the old file is not removed first.
  EXPECT_EQ(contentOf(scratch.path() + "/old"), "new");

  ASSERT_TRUE(RemoveIn(*dir, "old", "remove"));
  EXPECT_FALSE(*InfoOf(scratch.path() + "/old", "look"));
  // Removing what is not there is an error, though merely looking for it is not.
  const Status again = RemoveIn(*dir, "old", "remove");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "remove: No such file or directory");
}

// Windows replaces a file that is open only with POSIX rename semantics
// (NTFS, Windows 10 1809 and later; not Wine): elsewhere ReplaceFile waits
// a moment for the reader, then fails.
TEST(ReplaceFile, ReplacesAFileOpenForReadingWhoseReaderKeepsTheOldOne) {
  if (!kPosixFileSystem) GTEST_SKIP() << "an open file may not be replaced";
  const ScratchDir scratch;
  const std::string old = scratch.Write("old", "old");
  const std::string fresh = scratch.Write("new", "new");
  // As the bot may be reading the credentials while the login writes them.
  const auto reader = OpenFile(old, OpenOptions{}, "open");
  ASSERT_TRUE(reader) << reader.error().message;
  // The name now leads to the new file, while the reader's descriptor still belongs to the old
  // one. A reader therefore gets all of one version, never a mixture.
  ASSERT_TRUE(ReplaceFile(fresh, old, "replace"));
  EXPECT_EQ(contentOf(old), "new");
  char buf[8];
  const auto kept = ReadSome(reader->get(), buf, sizeof buf, "read");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(std::string(buf, *kept), "old");
}

TEST(Directory, HoldsALinkItselfAndReadsWhereItLeads) {
  const ScratchDir scratch;
  const std::string target = scratch.Write("target", "x");
  // The link holds a relative name, which the system resolves from the link's own directory.
  if (!makeLink("target", scratch.path() + "/link")) {
    GTEST_SKIP() << "no symbolic links here";
  }
  auto dir = OpenDirectory(scratch.path(), "open");
  ASSERT_TRUE(dir);
  auto held = HoldEntry(*dir, "link", "hold");
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->info.kind, FileKind::kLink);
  // Nothing is written through a link on Windows: none counts as the
  // user's there.
  EXPECT_EQ((*held)->info.ownedByMe, kPosixFileSystem);
  const auto text = ReadLink(**held, "read link");
  ASSERT_TRUE(text) << text.error().message;
  // The text comes back as it is stored in the link, not as a full path.
  EXPECT_EQ(*text, "target");
}

TEST(ReplaceFile, ReplacesByPathToo) {
  const ScratchDir scratch;
  const std::string from = scratch.Write("from", "from");
  const std::string to = scratch.Write("to", "to");
  ASSERT_TRUE(ReplaceFile(from, to, "replace"));
  EXPECT_EQ(contentOf(to), "from");
  // The first call moved the file away, so the same source is now missing.
  const Status gone = ReplaceFile(from, to, "replace x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "replace x: No such file or directory");
}

TEST(MakeDirectory, MakesOneOrSaysItWasThere) {
  const ScratchDir scratch;
  const std::string path = scratch.path() + "/made";
  const Permissions mask = umaskNow(scratch);
  EXPECT_EQ(MakeDirectory(path, 0750, "mkdir"), true);
  EXPECT_EQ(infoOf(path).kind, FileKind::kDirectory);
  // A POSIX system takes the umask off: 0750 stays 0750 under 022 and becomes 0700 under 077.
  EXPECT_EQ(infoOf(path).permissions, kPosixFileSystem ? 0750 & ~mask : 0700);
  EXPECT_EQ(MakeDirectory(path, 0700, "mkdir"), false);
  // false says only that the name is taken, here by a file. A caller that needs a directory has to
  // look at the kind.
  EXPECT_EQ(MakeDirectory(scratch.Write("file", ""), 0700, "mkdir"), false);
  // Only the last part of a path is made. The folder "a" above it is missing, so this is an error
  // and not false.
  const auto failed = MakeDirectory(path + "/a/b", 0700, "mkdir x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "mkdir x: No such file or directory");

  // This needs the directory to be empty, which also shows that the failed call above left nothing
  // in it.
  ASSERT_TRUE(RemoveEmptyDirectory(path, "rmdir"));
  EXPECT_FALSE(*InfoOf(path, "look"));
  const Status again = RemoveEmptyDirectory(path, "rmdir x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "rmdir x: No such file or directory");
}

TEST(MakeUniqueDirectory, MakesAPrivateOneWithAFreshNameEveryTime) {
  const ScratchDir scratch;
  std::set<std::string> made;
  for (int i = 0; i < 3; ++i) {
    auto dir = MakeUniqueDirectory(scratch.path(), "unique-", "mkdtemp");
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(DirectoryOf(*dir), scratch.path());
    EXPECT_TRUE(NameOf(*dir).starts_with("unique-"));
    // The prefix has 7 letters and the part that differs has 6.
    EXPECT_EQ(NameOf(*dir).size(), 7u + 6u);
    EXPECT_EQ(infoOf(*dir).kind, FileKind::kDirectory);
    EXPECT_EQ(infoOf(*dir).permissions, 0700u);
    made.insert(*dir);
  }
  // A set keeps equal names once, so three entries mean that no name came twice.
  EXPECT_EQ(made.size(), 3u);
  const std::string parent = scratch.path() + "/missing";
  auto failed = MakeUniqueDirectory(parent, "unique-", "mkdtemp");
  ASSERT_FALSE(failed);
  // The name tried last, and why it failed.
  const std::string& message = failed.error().message;
  EXPECT_TRUE(message.starts_with("mkdtemp " + JoinPath(parent, "unique-")))
      << message;
  EXPECT_TRUE(message.ends_with(": No such file or directory")) << message;
}

TEST(SetPermissions, SetsExactlyTheBitsAsked) {
  const ScratchDir scratch;
  const std::string path = scratch.path() + "/file";
  auto fd = OpenFile(path, creating(0644), "open");
  ASSERT_TRUE(fd);
  const struct {
    Permissions asked, posix, windows;
  } cases[] = {{0600, 0600, 0600},
               {0640, 0640, 0600},
               {0400, 0400, 0400},
               {0666, 0666, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // Unlike at creation, the umask has no part in this: 0666 stays 0666 on a POSIX system. The
    // descriptor was opened before, so it still serves after 0400 has taken the right to write
    // from the file.
    ASSERT_TRUE(SetPermissions(fd->get(), c.asked, "chmod"));
    EXPECT_EQ(infoOf(path).permissions, kPosixFileSystem ? c.posix : c.windows);
  }
  const Status bad = SetPermissions(-1, 0600, "chmod x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "chmod x: Bad file descriptor");
}

TEST(CreateUniqueFile, MakesANewFileWithAFreshNameEveryTime) {
  const ScratchDir scratch;
  auto dir = OpenDirectory(scratch.path(), "open");
  ASSERT_TRUE(dir);
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto made = CreateUniqueFile(*dir, ".temp.", 0600, "create");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(made->name.starts_with(".temp."));
    // 6 letters of prefix and 12 that differ, 18 in all.
    EXPECT_EQ(made->name.size(), 6u + 12u);
    EXPECT_TRUE(WriteFully(made->fd.get(), "x\n", "write"));
    const auto info = InfoOf(made->fd.get(), "look");
    ASSERT_TRUE(info) << info.error().message;
    // No bit outside 0600 may be set: 0640 would leave 040 here. Equality is not asked for, as a
    // umask may take away some of the owner's bits as well.
    EXPECT_EQ(info->permissions & 0777 & ~0600u, 0u);  // less the umask
    names.insert(made->name);
  }
  EXPECT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    // Read after each descriptor was closed at the end of its round; every name must still lead to
    // its own file.
    EXPECT_EQ(contentOf(scratch.path() + "/" + name), "x\n");
  }
}

// /proc is a directory in which nobody, root included, makes files.
TEST(CreateUniqueFile, SaysWhyItCannotMakeOne) {
  if (!kPosixFileSystem) GTEST_SKIP() << "no /proc here";
  const auto unwritable = OpenDirectory("/proc", "open");
  ASSERT_TRUE(unwritable);
  auto refused = CreateUniqueFile(*unwritable, ".temp.", 0600, "create");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("create: "))
      << refused.error().message;
}

TEST(LockWithin, TakesTheLockOrSaysItStayedHeld) {
  const ScratchDir scratch;
  const std::string file = scratch.Write("lock", "");
  OpenOptions both;
  both.access = OpenOptions::kReadWrite;
  // Two separate opens, because the lock belongs to the open file and not to the process. A copy
  // of the first descriptor would share its lock and never be refused.
  auto first = OpenFile(file, both, "open");
  auto second = OpenFile(file, both, "open");
  ASSERT_TRUE(first && second);
  // A wait of 0 s still makes one try, so a free lock is taken.
  EXPECT_EQ(LockWithin(first->get(), 0s, "lock"), true);
  // Held already: flock takes it again; LockFileEx waits like any other.
  EXPECT_EQ(LockWithin(first->get(), 0s, "lock"), kPosixFileSystem);
  // Another open file description, as another process has.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LockWithin(second->get(), 100ms, "lock"), false);
  // Giving up early would be wrong too: the whole 100 ms must have passed before the answer is
  // false.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  (void)first->Close();
  // Closing is enough to free the lock, with no unlock call. On POSIX systems it was taken twice,
  // but flock does not count, so one close frees it.
  EXPECT_EQ(LockWithin(second->get(), 0s, "lock"), true);
  // A lock that stays held is the answer false; only a call that could not work at all is an
  // error.
  const auto bad = LockWithin(-1, 0s, "lock x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "lock x: Bad file descriptor");
}

}  // namespace
}  // namespace chorusdeck
