// The card history and the links at its path: another user's link is never
// followed, at the start nor when the file is opened again.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "console/console.h"
#include "history/history.h"
#include "jsonfile/jsonfile.h"
#include "os/files.h"
#include "support/console_capture.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono;
using testing::ConsoleCapture;
using testing::Count;
using testing::kNobody;
using testing::ScratchDir;

constexpr std::string_view kRefusal =
    ", which is not a file of this user's in a directory only this user may "
    "write; no card is written there.";

Card cardOf(std::uint64_t n) {
  Card card;
  card.n = n;
  card.at = sys_days{2026y / December / 20} + 21h;
  card.channel = "lanternhall";
  card.login = card.nick = "viewer";
  card.prompt = "Rock";
  return card;
}

// Runs `attack` on the directory open at `dirFd` as the user nobody, in a
// forked child that makes only system calls (no exec: nothing to be read
// from a folder nobody may enter). True when every call succeeded.
template <typename Attack>
bool asNobody(int dirFd, Attack attack) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                    ::setuid(kNobody) == 0 && attack(dirFd);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The streamer's own file that the link points at, and the shared folder
// with the history in it: 0777, or 01777 as /tmp is. The check is the
// program's own: it holds whatever fs.protected_symlinks says, which
// applies to the sticky folder only and is no setting a test may change.
struct Stage {
  ScratchDir scratch;
  std::string victim;  // ~/.bashrc
  std::string shared;
  std::string path;  // the history
  Fd sharedFd;

  explicit Stage(mode_t sharedMode) {
    const std::string home = scratch.path() + "/home";
    EXPECT_EQ(MakeDirectory(home, 0755, "mkdir"), true);
    victim = scratch.Write("home/.bashrc", "echo hi\n");
    shared = scratch.path() + "/shared";
    EXPECT_EQ(MakeDirectory(shared, 0755, "mkdir"), true);
    EXPECT_EQ(::chmod(shared.c_str(), sharedMode), 0);
    path = shared + "/cards.jsonl";
    sharedFd = Fd(::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // The other user's link at the history's name, to the victim.
  bool plant() const {
    const std::string target = victim;
    return asNobody(sharedFd.get(), [&target](int dir) {
      return ::symlinkat(target.c_str(), dir, "cards.jsonl") == 0;
    });
  }
  bool victimUntouched() const {
    return ReadWholeFile(victim).value_or("") == "echo hi\n";
  }
};

TEST(CardHistory, NeverFollowsALinkAnotherUserPlantedAtItsPath) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to act as a second user (nobody)";
  }
  enum class When { kBeforeTheStart, kAfterARotation, kAfterASwap };
  struct Case {
    const char* name;
    mode_t sharedMode;
    When when;
  };
  const Case cases[] = {
      {"before the start, 0777", 0777, When::kBeforeTheStart},
      {"before the start, sticky", 01777, When::kBeforeTheStart},
      {"after a rotation, 0777", 0777, When::kAfterARotation},
      {"after a rotation, sticky", 01777, When::kAfterARotation},
      // In a folder without the sticky bit the other user may move the
      // bot's file away itself.
      {"after a swap, 0777", 0777, When::kAfterASwap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stage stage(c.sharedMode);
    ASSERT_TRUE(stage.sharedFd.valid());
    const std::string refusal =
        stage.path + " is a link to " + stage.victim + std::string(kRefusal);
    if (c.when == When::kBeforeTheStart) {
      ASSERT_TRUE(stage.plant());
      const auto history = OpenHistory(stage.path);
      ASSERT_FALSE(history);
      EXPECT_EQ(history.error().message,
                "CHORUSDECK_HISTORY: \"" + stage.path +
                    "\" cannot be opened for appending: " + refusal);
      EXPECT_TRUE(stage.victimUntouched());
      continue;
    }
    auto history = OpenHistory(stage.path);
    ASSERT_TRUE(history) << history.error().message;
    const ConsoleCapture console;
    AppendCard(*history, cardOf(1));
    if (c.when == When::kAfterARotation) {
      ASSERT_TRUE(ReplaceFile(stage.path, stage.path + ".1", "mv"));
    } else {
      ASSERT_TRUE(asNobody(stage.sharedFd.get(), [](int dir) {
        return ::renameat(dir, "cards.jsonl", dir, "moved") == 0;
      }));
    }
    ASSERT_TRUE(stage.plant());
    AppendCard(*history, cardOf(2));
    AppendCard(*history, cardOf(3));
    EXPECT_TRUE(stage.victimUntouched());
    EXPECT_EQ(console.Text(),
              "Card history: could not append card 2 to " + stage.path +
                  " (moved or removed; opening it again): " + refusal + "\n");
  }
}

// The streamer's own links: followed to a file of theirs in a folder only
// they may write, at the start and when the file is opened again; refused
// otherwise, with the same line.
TEST(CardHistory, FollowsOnlyTheUsersOwnLinkToAFileInAPrivateFolder) {
  struct Case {
    const char* name;
    mode_t targetDirMode;
    bool fifo;  // the target is a FIFO, with its reader
    bool followed;
  };
  const Case cases[] = {
      {"a private folder", 0755, false, true},
      {"a FIFO in a private folder", 0755, true, true},
      {"a folder others may write", 0777, false, false},
      {"a folder the group may write", 0775, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const std::string logs = scratch.path() + "/logs";
    ASSERT_EQ(MakeDirectory(logs, 0755, "mkdir"), true);
    ASSERT_EQ(::chmod(logs.c_str(), c.targetDirMode), 0);
    const std::string target = c.fifo ? scratch.MakeFifo("logs/cards.fifo")
                                      : scratch.Write("logs/cards.jsonl", "");
    Fd reader;
    if (c.fifo) {
      reader = Fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader.valid());
    }
    const std::string path = scratch.path() + "/cards.jsonl";
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    auto history = OpenHistory(path);
    if (!c.followed) {
      ASSERT_FALSE(history);
      EXPECT_EQ(history.error().message,
                "CHORUSDECK_HISTORY: \"" + path +
                    "\" cannot be opened for appending: " + path +
                    " is a link to " + target + std::string(kRefusal));
      continue;
    }
    ASSERT_TRUE(history) << history.error().message;
    const ConsoleCapture console;
    AppendCard(*history, cardOf(1));
    if (c.fifo) {
      std::string got(4096, '\0');
      const auto n = ReadSome(reader.get(), got.data(), got.size(), "read");
      ASSERT_TRUE(n) << n.error().message;
      got.resize(*n);
      EXPECT_EQ(got, HistoryLine(cardOf(1)));
      EXPECT_EQ(console.Text(), "");
      continue;
    }
    // Rotated: the link now leads to a new file, in a folder that others
    // may write by then, and is refused.
    ASSERT_TRUE(ReplaceFile(target, target + ".1", "mv"));
    AppendCard(*history, cardOf(2));
    EXPECT_EQ(ReadWholeFile(target).value_or(""), HistoryLine(cardOf(2)));
    ASSERT_TRUE(ReplaceFile(target, target + ".2", "mv"));
    ASSERT_EQ(::chmod(logs.c_str(), 0777), 0);
    AppendCard(*history, cardOf(3));
    EXPECT_EQ(ReadWholeFile(target + ".1").value_or(""),
              HistoryLine(cardOf(1)));
    EXPECT_FALSE(InfoOf(target, "look").value_or(std::nullopt));
    EXPECT_EQ(Count(console.Text(), "was moved or removed; writing to a new"),
              1);
    EXPECT_EQ(Count(console.Text(), "could not append card 3 to " + path +
                                        " (moved or removed; opening it "
                                        "again): " +
                                        path + " is a link to " + target +
                                        std::string(kRefusal) + "\n"),
              1)
        << console.Text();
  }
}

}  // namespace
}  // namespace chorusdeck
