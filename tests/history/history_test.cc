#include "history/history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "console/console.h"
#include "jsonfile/jsonfile.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono;
using testing::ConsoleCapture;
using testing::Count;
using testing::ScratchDir;

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

Card cardOf(std::uint64_t n, std::string nick, std::string prompt) {
  Card card;
  card.n = n;
  card.at = sys_days{2026y / December / 20} + 21h + 5min + 9s + 250ms;
  card.channel = "lanternhall";
  card.login = nick;
  card.nick = std::move(nick);
  card.prompt = std::move(prompt);
  return card;
}

TEST(HistoryLine, IsOneJsonObjectPerLineWithThePromptAsSent) {
  const std::string prompts[] = {
      "Rock",
      "Artist begins with \xe2\x80\x98The\xe2\x80\x99",
      R"(Quotes " and \ backslash)",
      "Control \x1b[2J and a\nline break",
      "100% %s",
  };
  for (const std::string& prompt : prompts) {
    SCOPED_TRACE(prompt);
    const std::string line = HistoryLine(cardOf(12, "viewer1", prompt));
    ASSERT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(Count(line, "\n"), 1);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_TRUE(line.starts_with(R"({"n":12,"at":"2026-12-20T21:05:09Z",)"))
        << line;
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed.size(), 6u);
    EXPECT_EQ(parsed["n"], 12);
    EXPECT_EQ(parsed["at"], "2026-12-20T21:05:09Z");
    EXPECT_EQ(parsed["channel"], "lanternhall");
    EXPECT_EQ(parsed["nick"], "viewer1");
    EXPECT_EQ(parsed["login"], "viewer1");
    EXPECT_EQ(parsed["prompt"], prompt);
  }
}

TEST(HistoryLine, NamesTheViewerByDisplayNameAndByLogin) {
  Card card = cardOf(3, "\xe3\x83\x8f\xe3\x83\xb3\xe3\x82\xaf B", "Rock");
  card.login = "hank_b";
  EXPECT_EQ(HistoryLine(card),
            R"({"n":3,"at":"2026-12-20T21:05:09Z","channel":"lanternhall",)"
            "\"nick\":\"\xe3\x83\x8f\xe3\x83\xb3\xe3\x82\xaf B\","
            R"("login":"hank_b","prompt":"Rock"})"
            "\n");
}

TEST(HistoryLine, ReplacesBytesThatAreNotUtf8) {
  const std::string line = HistoryLine(cardOf(1, "v", "bad \xff\xfe bytes"));
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["prompt"], "bad \xef\xbf\xbd\xef\xbf\xbd bytes");
}

TEST(CardHistory, AppendsWholeLinesFromSeveralWriters) {
  const ScratchDir scratch;
  const std::string path = scratch.path() + "/cards.jsonl";
  const mode_t umaskWas = ::umask(022);
  auto first = OpenHistory(path);
  ::umask(umaskWas);
  ASSERT_TRUE(first) << first.error().message;
  auto second = OpenHistory(path);  // a second bot on the same file
  ASSERT_TRUE(second);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(::fcntl(first->file.get(), F_GETFD) & FD_CLOEXEC, 0);

  const ConsoleCapture console;
  AppendCard(*first, cardOf(1, "alice", "Rock"));
  AppendCard(*second, cardOf(1, "bob", "Pop"));
  AppendCard(*first, cardOf(2, "alice", "Folk"));
  const auto content = ReadWholeFile(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, HistoryLine(cardOf(1, "alice", "Rock")) +
                          HistoryLine(cardOf(1, "bob", "Pop")) +
                          HistoryLine(cardOf(2, "alice", "Folk")));
  EXPECT_EQ(console.Text(), "");

  // Reopened later, the file grows; nothing is overwritten.
  first = OpenHistory(path);
  ASSERT_TRUE(first);
  AppendCard(*first, cardOf(1, "carol", "Soul"));
  EXPECT_EQ(Count(*ReadWholeFile(path), "\n"), 4);
}

TEST(CardHistory, AFullDeviceGivesOnePlainLineAndTheBotGoesOn) {
  auto history = OpenHistory("/dev/full");
  ASSERT_TRUE(history) << history.error().message;
  const ConsoleCapture console;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    AppendCard(*history, cardOf(n, "viewer", "Rock"));
  }
  EXPECT_EQ(console.Text(),
            "Card history: could not append card 1 to /dev/full: No space "
            "left on device\n");

  // A write that works ends the streak: the next failure is told again.
  // (The path goes with the file: a file that is not the one at the path
  // would be taken for one moved away.)
  const ScratchDir scratch;
  history->path = scratch.path() + "/cards.jsonl";
  history->file =
      Fd(::open(history->path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  AppendCard(*history, cardOf(4, "viewer", "Rock"));
  history->path = "/dev/full";
  history->file = Fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  AppendCard(*history, cardOf(5, "viewer", "Rock"));
  AppendCard(*history, cardOf(6, "viewer", "Rock"));
  EXPECT_EQ(Count(console.Text(), "Card history: could not append"), 2);
  EXPECT_EQ(Count(console.Text(), "could not append card 5 to"), 1);
}

TEST(CardHistory, AFifoWhoseReaderStoppedCostsCardsButNeverWaits) {
  const ScratchDir scratch;
  const std::string path = scratch.MakeFifo("cards.fifo");
  Fd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  auto history = OpenHistory(path);
  ASSERT_TRUE(history) << history.error().message;
  // Else the appends below would wait for the reader for ever.
  ASSERT_NE(::fcntl(history->file.get(), F_GETFL) & O_NONBLOCK, 0);
  // The reader reads nothing more: fill the pipe to the last byte.
  const auto fill = [&] {
    Fd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    const std::string chunk(4096, 'x');
    for (size_t size : {chunk.size(), size_t{1}}) {
      while (::write(writer.get(), chunk.data(), size) > 0) {
      }
      ASSERT_EQ(errno, EAGAIN);
    }
  };
  const auto drain = [&] {
    char buf[4096];
    while (::read(reader.get(), buf, sizeof buf) > 0) {
    }
  };
  fill();
  const ConsoleCapture console;
  // Each append returns at once (a blocking one would hang the test).
  for (std::uint64_t n = 1; n <= 3; ++n) {
    AppendCard(*history, cardOf(n, "viewer", "Rock"));
  }
  EXPECT_EQ(console.Text(),
            "Card history: could not append card 1 to " + path +
                ": the pipe is full (its reader stopped reading); cards are "
                "dropped until it reads again\n");

  // Read again, the pipe takes the next card whole and ends the streak.
  drain();
  AppendCard(*history, cardOf(4, "viewer", "Rock"));
  std::string got(4096, '\0');
  const ssize_t n = ::read(reader.get(), got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, HistoryLine(cardOf(4, "viewer", "Rock")));
  fill();
  AppendCard(*history, cardOf(5, "viewer", "Rock"));
  AppendCard(*history, cardOf(6, "viewer", "Rock"));
  EXPECT_EQ(Count(console.Text(), "Card history: could not append"), 2);
  EXPECT_EQ(Count(console.Text(), "could not append card 5 to"), 1);
}

TEST(CardHistory, AFileMovedAwayIsMadeAgainAtItsPath) {
  struct Case {
    const char* name;
    void (*move)(const std::string& path);
  };
  const Case cases[] = {
      {"removed", [](const std::string& path) { ::unlink(path.c_str()); }},
      {"renamed",
       [](const std::string& path) {
         ::rename(path.c_str(), (path + ".old").c_str());
       }},
      {"replaced",  // another file renamed over it, as an editor saves
       [](const std::string& path) {
         std::ofstream(path + ".new") << "kept\n";
         ::rename((path + ".new").c_str(), path.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const std::string path = scratch.path() + "/cards.jsonl";
    auto history = OpenHistory(path);
    ASSERT_TRUE(history) << history.error().message;
    const ConsoleCapture console;
    AppendCard(*history, cardOf(1, "alice", "Rock"));
    c.move(path);
    const std::string before = ReadWholeFile(path).value_or("");
    AppendCard(*history, cardOf(2, "bob", "Pop"));
    AppendCard(*history, cardOf(3, "carol", "Folk"));
    EXPECT_EQ(ReadWholeFile(path).value_or(""),
              before + HistoryLine(cardOf(2, "bob", "Pop")) +
                  HistoryLine(cardOf(3, "carol", "Folk")));
    const std::string text = console.Text();
    EXPECT_EQ(Count(text, "\n"), 1) << text;
    EXPECT_TRUE(text.starts_with(std::string(kYellow) + "[")) << text;
    EXPECT_TRUE(text.ends_with("] The card history file " + path +
                               " was moved or removed; writing to a new one "
                               "there.\n" +
                               std::string(kColourEnd)))
        << text;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~currentUmask());
  }
}

TEST(CardHistory, APathThatCannotBeMadeAgainCostsCardsUntilItCan) {
  const ScratchDir scratch;
  const std::string dir = scratch.path() + "/history";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/cards.jsonl";
  auto history = OpenHistory(path);
  ASSERT_TRUE(history) << history.error().message;
  const ConsoleCapture console;
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  AppendCard(*history, cardOf(1, "alice", "Rock"));
  AppendCard(*history, cardOf(2, "alice", "Rock"));
  EXPECT_EQ(console.Text(),
            "Card history: could not append card 1 to " + path +
                " (moved or removed; opening it again): No such file or "
                "directory\n");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  AppendCard(*history, cardOf(3, "alice", "Rock"));
  EXPECT_EQ(ReadWholeFile(path).value_or(""),
            HistoryLine(cardOf(3, "alice", "Rock")));
  EXPECT_EQ(Count(console.Text(), "was moved or removed; writing to a new one"),
            1);
}

TEST(OpenHistory, NamesTheSettingAndThePathWhenItCannotOpen) {
  const ScratchDir scratch;
  const std::string path = scratch.path() + "/no such dir/cards.jsonl";
  const auto history = OpenHistory(path);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().message,
            "CHORUSDECK_HISTORY: \"" + path +
                "\" cannot be opened for appending: No such file or directory");
  const auto controls = OpenHistory(scratch.path() + "/\x1b[2J/x");
  ASSERT_FALSE(controls);
  EXPECT_EQ(controls.error().message.find('\x1b'), std::string::npos);
  // A FIFO that no process reads fails at once instead of waiting for one.
  const std::string fifo = scratch.MakeFifo("cards.fifo");
  const auto unread = OpenHistory(fifo);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message,
            "CHORUSDECK_HISTORY: \"" + fifo +
                "\" cannot be opened for appending: No such device or address "
                "(a FIFO needs its reader first)");
}

}  // namespace
}  // namespace chorusdeck
