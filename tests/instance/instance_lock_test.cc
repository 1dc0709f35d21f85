// The lock of one bot per account, channel and server: the names and texts
// as tables, the lock itself between this process and a test child.
#include "instance/instance_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "os/os.h"
#include "os/process_child.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::ReadText;
using testing::ReadUntil;
using testing::ScratchDir;
using testing::TestChild;

// Checks the lock that keeps a second bot with the same nick, channel and server from starting.
// The table tests cover the text side: the lock's file name, the folder it goes in, the record of
// its holder and the line shown to a bot that is refused. The later tests call TakeInstanceLock on
// real folders, where a lock file and a ".pid" record beside it stand for the running bot. The
// lock lives as long as the object returned, so the scopes in these tests decide when it is free
// again.
const std::string kFolder(kWindows ? "Chorusdeck" : "chorusdeck");

// A plain nick and channel stay readable in the name, in lower case. A nick or channel that could
// form a path is replaced by sixteen hex digits.
TEST(LockFileName, KeysNickChannelAndServerInNamesThatStayInTheFolder) {
  struct Case {
    std::string_view nick;
    std::string_view channel;
    std::string_view server;
    std::string_view name;
  };
  // The first row's server adds no part to the name: "Chorusdeck" in "lanternhall" gives
  // chorusdeck.lanternhall.lock. With port 6667 instead of 6697 the server becomes a third part of
  // sixteen hex digits, so bots on different servers do not block each other.
  const Case cases[] = {
      {"Chorusdeck", "lanternhall", "irc.chat.twitch.tv:6697",
       "chorusdeck.lanternhall.lock"},
      // The server's name in any letter case is the same server.
      {"my_bot", "chan", "IRC.Chat.Twitch.TV:6697", "my_bot.chan.lock"},
      // Any other server, a port of its own included, is told apart.
      {"a", "b", "irc.chat.twitch.tv:6667", "a.b.f0c519d661e1e29b.lock"},
      {"a", "b", "127.0.0.1:6667", "a.b.bd2707e0d6c81517.lock"},
      {"a", "b", "127.0.0.1:6668", "a.b.bd26fce0d6c80266.lock"},
      // Names no Twitch login has become digits, never a path.
      {"../x", "b", "irc.chat.twitch.tv:6697", "7132eda6838c62fa.b.lock"},
      {"a", "c/d", "irc.chat.twitch.tv:6697", "a.f6deeb190dbafdb9.lock"},
      {"", "b", "irc.chat.twitch.tv:6697", "cbf29ce484222325.b.lock"},
      {"a\\b", "b", "irc.chat.twitch.tv:6697", "e6b9b11904eabd96.b.lock"},
      {"a.b", "c", "irc.chat.twitch.tv:6697", "e61d99190466522c.c.lock"},
      {std::string_view("a\0b", 3), "c", "irc.chat.twitch.tv:6697",
       "e5d29919042666b2.c.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nick) + " " + std::string(c.channel) + " " +
                 std::string(c.server));
    const std::string name = LockFileName(c.nick, c.channel, c.server);
    EXPECT_EQ(name, c.name);
    // The length 4 is needed: built from the bare literal, the view would end at the NUL and
    // search for the two slashes alone, missing both the NUL and the colon.
    EXPECT_EQ(name.find_first_of(std::string_view("/\\\0:", 4)),
              std::string::npos);
  }
  // Two accounts, two channels: two locks.
  EXPECT_NE(LockFileName("a", "b", "s:1"), LockFileName("a", "c", "s:1"));
  EXPECT_NE(LockFileName("a", "b", "s:1"), LockFileName("b", "b", "s:1"));
}

// The folder is chosen from plain arguments, so the test needs neither environment variables nor
// real directories.
TEST(LockFolder, PrefersAUsableRuntimeFolderThenTheStateFolder) {
  struct Case {
    std::string_view runtime;
    bool usable;
    std::string_view state;
    std::optional<std::string> folder;
  };
  // The runtime folder is taken when it is both named and usable. The third row shows that the
  // flag alone is not enough: an empty name marked usable still falls back to the state folder.
  // With no state folder either, the answer is nullopt, not a relative path.
  const Case cases[] = {
      {"/run/user/1000", true, "/home/u/.local/state",
       JoinPath("/run/user/1000", kFolder)},
      {"/run/user/1000", false, "/home/u/.local/state",
       JoinPath("/home/u/.local/state", kFolder)},
      {"", true, "/home/u/.local/state",
       JoinPath("/home/u/.local/state", kFolder)},
      {"/run/user/1000", false, "", std::nullopt},
      {"", false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.runtime) + (c.usable ? " usable " : " ") +
                 std::string(c.state));
    EXPECT_EQ(LockFolder(c.runtime, c.usable, c.state), c.folder);
  }
}

TEST(ParseHolder, ReadsWhatHolderTextWritesAndNothingElse) {
  // The round trip ties the writer to the reader: a change to the record's format in one of them
  // alone fails here.
  for (const LockHolder holder :
       {LockHolder{1, false}, LockHolder{4194304, true}}) {
    SCOPED_TRACE(holder.pid);
    EXPECT_EQ(ParseHolder(HolderText(holder)), holder);
  }
  // The exact bytes matter because another process reads them: the pid on a line of its own, then
  // a second line for a service.
  EXPECT_EQ(HolderText({1234, false}), "1234\n");
  EXPECT_EQ(HolderText({1234, true}), "1234\nservice\n");
  struct Case {
    std::string_view text;
    LockHolder holder;
  };
  // The pid counts only when its line is ended, so a record read while half written is not
  // mistaken for a shorter pid: "1234" without the line break gives the empty holder. A faulty
  // second line costs just the service flag: "77\nservice" still yields pid 77, with the flag
  // false.
  const Case cases[] = {
      {"", {}},  // taken, not written yet
      {"1234", {}},
      {"-5\n", {}},
      {"0\n", {}},
      {"+5\n", {}},
      {"12a\n", {}},
      {" 12\n", {}},
      {"99999999999999999999999\n", {}},
      {"77\nservice", {77, false}},
      {"77\nServices\n", {77, false}},
      {"77\nservice\nmore", {77, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHolder(c.text), c.holder);
  }
}

TEST(RefusalLine, NamesTheRunningBotAndHowToStopIt) {
  struct Case {
    LockHolder holder;
    bool windows;
    std::string_view line;
  };
  // The beginning that all the rows share; the table holds what follows it.
  const std::string start =
      "Another chorusdeck already runs as MyBot in #chan on this machine";
  // On Windows the service flag changes nothing, so both of those rows expect the same text. A pid
  // of 0 stands for an unknown holder and wins over the flag: the last row names no process and
  // offers no command, since "kill 0" would signal the caller's own process group.
  const Case cases[] = {
      {{1234, false}, false, ": process 1234; stop it with kill 1234"},
      {{1234, true},
       false,
       ": the user service, process 1234; stop it with systemctl --user stop "
       "chorusdeck"},
      {{1234, false},
       true,
       ": process 1234; close its window, or stop it with taskkill /PID 1234"},
      {{1234, true},
       true,
       ": process 1234; close its window, or stop it with taskkill /PID 1234"},
      {{0, true}, false, "; stop it before starting this one."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RefusalLine("MyBot", "chan", c.holder, c.windows),
              start + std::string(c.line));
  }
  // Never a control byte from a name.
  EXPECT_EQ(RefusalLine("a\x1b[31m", "b", {1, false}, false).find('\x1b'),
            std::string::npos);
}

// Reads in binary mode so that line breaks are compared as they are on disk. A file that cannot be
// opened gives an empty string, which fails the comparisons below.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TakeInstanceLock, MakesItsFolderTakesTheLockAndRemovesItsFilesAtTheEnd) {
  const ScratchDir scratch;
  // Two levels that the test does not make itself, so TakeInstanceLock has to create both.
  const std::string folder = JoinPath(JoinPath(scratch.path(), "state"), "cd");
  const std::string lock = JoinPath(folder, "a.b.lock");
  {
    auto taken = TakeInstanceLock(folder, "a.b.lock", {42, true});
    ASSERT_TRUE(taken) << taken.error().message;
    ASSERT_TRUE(taken->lock);
    EXPECT_EQ(taken->lock->path(), lock);
    EXPECT_EQ(fileText(lock + ".pid"), "42\nservice\n");
    const auto info = InfoOf(folder, "");
    ASSERT_TRUE(info && *info);
    // The nine permission bits must be exactly the owner's, whatever the umask of the test run.
    EXPECT_EQ((*info)->permissions & 0777, 0700u);
    // Another open file description finds it taken, and who holds it.
    auto again = TakeInstanceLock(folder, "a.b.lock", {43, false});
    // A lock that is already held is not an error: the result has a value whose lock is empty and
    // whose holder comes from the record. A caller must therefore check both.
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->lock);
    EXPECT_EQ(again->holder, (LockHolder{42, true}));
    // Another key is another lock.
    auto other = TakeInstanceLock(folder, "a.c.lock", {44, false});
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_TRUE(other->lock);
  }
  // Leaving the scope destroyed the lock object, which must take both files with it.
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_FALSE(std::filesystem::exists(lock + ".pid"));
  auto after = TakeInstanceLock(folder, "a.b.lock", {45, false});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->lock);
}

TEST(TakeInstanceLock,
     IsRefusedWhileAnotherProcessHoldsItAndFreeOnceItIsKilled) {
  const ScratchDir scratch;
  const std::string folder = JoinPath(scratch.path(), "locks");
  // What a crash leaves: a record longer than the next holder's.
  ASSERT_TRUE(MakeDirectory(folder, 0700, "mkdir"));
  // Written over without being cut first, this record would leave its tail: "1234\n" on top of it
  // would read "1234\n6789\nservice\n". The exact comparison at the end of the test would show
  // that.
  scratch.Write("locks/a.b.lock.pid", "123456789\nservice\n");
  auto child = ChildProcess::Start(TestChild({"lock", folder, "a.b.lock"}));
  ASSERT_TRUE(child) << child.error().message;
  auto output = PolledReader::Start(std::move(child->output()));
  ASSERT_TRUE(output) << output.error().message;
  ReadText got;
  // Waits until the child reports the lock as taken. Without this the parent could get there first
  // and take the lock itself.
  ReadUntil(*output, got, "\n");
  ASSERT_EQ(got.text, "locked\n");

  auto refused = TakeInstanceLock(folder, "a.b.lock", {ProcessId(), false});
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_FALSE(refused->lock);
  // The child's own pid, not the 123456789 left in the record, shows that a new holder replaces
  // the old text.
  EXPECT_EQ(refused->holder, (LockHolder{child->id(), false}));

  // However the holder ends, the system releases its lock.
  child->Kill();
  // The kill only sends the signal, and the lock is free once the process has ended, so the exit
  // is awaited before the next try. The status is 128 plus signal 9, that is 137.
  EXPECT_EQ(child->Wait(std::chrono::steady_clock::now() + 30s), 128 + 9);
  auto taken = TakeInstanceLock(folder, "a.b.lock", {ProcessId(), false});
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_TRUE(taken->lock);
  EXPECT_EQ(fileText(JoinPath(folder, "a.b.lock.pid")),
            std::to_string(ProcessId()) + "\n");
}

TEST(TakeInstanceLock, RefusesLinksAndFoldersOthersMayChange) {
  if (!kPosixFileSystem) GTEST_SKIP() << "no symbolic links to make here";
  const ScratchDir scratch;
  namespace fs = std::filesystem;
  const std::string target = JoinPath(scratch.path(), "target");
  fs::create_directories(target);
  // Mode 0700 makes the target acceptable in itself, so that "linked" can be refused for no other
  // reason than being a link.
  fs::permissions(target, fs::perms::owner_all);
  const std::string linked = JoinPath(scratch.path(), "linked");
  fs::create_directory_symlink(target, linked);
  const std::string shared = JoinPath(scratch.path(), "shared");
  fs::create_directories(shared);
  // Set explicitly, because the umask would normally take the write bits for others from a new
  // directory.
  fs::permissions(shared, fs::perms::all);
  const std::string own = JoinPath(scratch.path(), "own");
  fs::create_directories(own);
  fs::permissions(own, fs::perms::owner_all);
  // Neither "x" nor "y" exists. Opening a link for creation would make its target, which the check
  // for an empty folder at the end would find. The second link stands at the record's name alone,
  // so c.d.lock gets past its lock file and is refused at the ".pid".
  fs::create_symlink(JoinPath(target, "x"), JoinPath(own, "a.b.lock"));
  fs::create_symlink(JoinPath(target, "y"), JoinPath(own, "c.d.lock.pid"));
  struct Case {
    std::string folder;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {linked, "a.b.lock",
       "lock " + linked + "/a.b.lock: " + linked +
           " is not a folder of this user's alone (a symbolic link, another "
           "user's, or one others may write)"},
      {shared, "a.b.lock",
       "lock " + shared + "/a.b.lock: " + shared +
           " is not a folder of this user's alone (a symbolic link, another "
           "user's, or one others may write)"},
      {own, "a.b.lock",
       "lock " + own +
           "/a.b.lock: it is a symbolic link, which is never followed; "
           "nothing was written."},
      {own, "c.d.lock",
       "lock " + own +
           "/c.d.lock.pid: it is a symbolic link, which is never followed; "
           "nothing was written."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.name);
    const auto taken = TakeInstanceLock(c.folder, c.name, {1, false});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, c.error);
  }
  EXPECT_TRUE(fs::is_empty(target));  // nothing went through a link
}

}  // namespace
}  // namespace chorusdeck
