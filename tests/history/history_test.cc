/*
 * Runs the card history against real files, FIFOs and a device, and compares both the bytes that
 * arrive and what the console says. A card from cardOf goes through HistoryLine in the format
 * tests, or through OpenHistory and then AppendCard in the file tests, where HistoryLine also
 * supplies the expected bytes. AppendCard tells of a failure on the console and not to its caller,
 * so a ConsoleCapture has to exist before the appends whose messages are checked. The failure
 * tests follow one streak: the first lost card is told, later ones are silent, and an append that
 * works lets the next failure be told again.
 */
#include "history/history.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "console/console.h"
#include "jsonfile/jsonfile.h"
#include "os/fd.h"
#include "os/files.h"
#include "support/console_capture.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono;
using testing::ConsoleCapture;
using testing::Count;
using testing::ScratchDir;

// The permissions of a file the history made: 0644 less the umask (on
// Windows 0600, all it tells).
Permissions historyMode(const ScratchDir& scratch) {
  // The umask is not asked for; a file made in the same scratch directory shows what is left of
  // 0644. It must not exist before, since permissions count only when a file is created.
  const std::string probe = scratch.path() + "/probe";
  OpenOptions options;
  options.access = OpenOptions::kWrite;
  options.create = true;
  options.permissions = 0644;
  (void)OpenFile(probe, options, "open");
  // Two layers are checked: whether the look itself worked, and whether it found a file. 0 stands
  // for either one missing.
  const auto info = InfoOf(probe, "look");
  (void)RemoveFile(probe, "remove");
  return info && *info ? (*info)->permissions : 0;
}

Permissions modeOf(const std::string& path) {
  const auto info = InfoOf(path, "look");
  // A failed look is recorded with its path but does not end the test; the caller then compares
  // with 0.
  EXPECT_TRUE(info && *info) << path;
  return info && *info ? (*info)->permissions : 0;
}

// With wait false, a full FIFO answers a write with kWouldBlock instead of holding the writer; the
// FIFO test fills its pipe that way.
OsResult<Fd> openToWrite(const std::string& path, bool wait = true) {
  OpenOptions options;
  options.access = OpenOptions::kWrite;
  options.create = true;
  options.permissions = 0644;
  options.wait = wait;
  return OpenFile(path, options, "open " + path);
}

Card cardOf(std::uint64_t n, std::string nick, std::string prompt) {
  Card card;
  card.n = n;
  // The 250 ms show that the written time is cut to whole seconds: 21:05:09.250 becomes 21:05:09Z
  // in the expected lines.
  card.at = sys_days{2026y / December / 20} + 21h + 5min + 9s + 250ms;
  card.channel = "lanternhall";
  // The copy has to come before the next line moves nick away; in the other order login would get
  // a moved-from string.
  card.login = nick;
  card.nick = std::move(nick);
  card.prompt = std::move(prompt);
  return card;
}

TEST(HistoryLine, IsOneJsonObjectPerLineWithThePromptAsSent) {
  // Each prompt strains the format in another way: plain text, UTF-8 quotes, JSON's own quote and
  // backslash, control characters with a line break, and a percent sign that a printf-style writer
  // would expand.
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
    // The only newline is the one that ends the line, so the prompt's own line break was escaped
    // and a reader can split the file at newlines.
    EXPECT_EQ(Count(line, "\n"), 1);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_TRUE(line.starts_with(R"({"n":12,"at":"2026-12-20T21:05:09Z",)"))
        << line;
    const auto parsed = nlohmann::json::parse(line);
    // Six members are the whole record; a member added to the format has to be counted here.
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
  // Neither 0xff nor 0xfe can occur in UTF-8. Each becomes a U+FFFD of its own (ef bf bd), so two
  // bad bytes give two replacements and the line still parses.
  const std::string line = HistoryLine(cardOf(1, "v", "bad \xff\xfe bytes"));
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["prompt"], "bad \xef\xbf\xbd\xef\xbf\xbd bytes");
}

TEST(CardHistory, AppendsWholeLinesFromSeveralWriters) {
  const ScratchDir scratch;
  const std::string path = scratch.path() + "/cards.jsonl";
  auto first = OpenHistory(path);
  ASSERT_TRUE(first) << first.error().message;
  auto second = OpenHistory(path);  // a second bot on the same file
  ASSERT_TRUE(second);
  // The probe file is made under the same umask, so the comparison holds on a machine whose umask
  // is not 022.
  EXPECT_EQ(modeOf(path), historyMode(scratch));

  const ConsoleCapture console;
  // The two writers take turns. If each kept its own write position, bob's line would land on top
  // of alice's first one; all three lines in call order show that an append goes to the current
  // end.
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
  // The three lines from before and carol's make 4; an open that truncated would leave 1.
  EXPECT_EQ(Count(*ReadWholeFile(path), "\n"), 4);
}

// /dev/full is a device of POSIX systems.
TEST(CardHistory, AFullDeviceGivesOnePlainLineAndTheBotGoesOn) {
  if (!kPosixFileSystem) GTEST_SKIP() << "no /dev/full here";
  // Opening this device works and only writing to it fails, with ENOSPC, so the error is met in
  // AppendCard and not in OpenHistory.
  auto history = OpenHistory("/dev/full");
  ASSERT_TRUE(history) << history.error().message;
  const ConsoleCapture console;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    AppendCard(*history, cardOf(n, "viewer", "Rock"));
  }
  // Three cards are lost but only card 1 is told; 2 and 3 belong to the same streak.
  EXPECT_EQ(console.Text(),
            "Card history: could not append card 1 to /dev/full: No space "
            "left on device\n");

  // A write that works ends the streak: the next failure is told again.
  // (The path goes with the file: a file that is not the one at the path
  // would be taken for one moved away.)
  const ScratchDir scratch;
  // The file is exchanged inside the same history object, which carries the streak along. A fresh
  // one from OpenHistory would have no streak to end.
  history->path = scratch.path() + "/cards.jsonl";
  history->file = std::move(openToWrite(history->path).value());
  AppendCard(*history, cardOf(4, "viewer", "Rock"));
  history->path = "/dev/full";
  history->file = std::move(openToWrite("/dev/full").value());
  AppendCard(*history, cardOf(5, "viewer", "Rock"));
  AppendCard(*history, cardOf(6, "viewer", "Rock"));
  // The capture holds the text since its start: cards 1 and 5 make 2. Card 4 was written, and card
  // 6 falls into the streak that card 5 began.
  EXPECT_EQ(Count(console.Text(), "Card history: could not append"), 2);
  EXPECT_EQ(Count(console.Text(), "could not append card 5 to"), 1);
}

// FIFOs are in POSIX file systems only.
TEST(CardHistory, AFifoWhoseReaderStoppedCostsCardsButNeverWaits) {
  if (!kPosixFileSystem) GTEST_SKIP() << "no FIFOs here";
  const ScratchDir scratch;
  const std::string path = scratch.MakeFifo("cards.fifo");
  OpenOptions reading;
  // The reader comes first, because OpenHistory refuses a FIFO without one, and it must not wait,
  // because opening a FIFO for reading otherwise blocks until a writer comes.
  reading.wait = false;
  auto reader = OpenFile(path, reading, "open");
  ASSERT_TRUE(reader) << reader.error().message;
  // It does not wait (OpenFile's own tests see to it), else the appends
  // below would wait for the reader for ever.
  auto history = OpenHistory(path);
  ASSERT_TRUE(history) << history.error().message;
  // The reader reads nothing more: fill the pipe to the last byte.
  const auto fill = [&] {
    auto writer = openToWrite(path, false);
    ASSERT_TRUE(writer) << writer.error().message;
    const std::string chunk(4096, 'x');
    // A write of up to PIPE_BUF bytes goes in whole or not at all, so the 4096-byte chunks can
    // stop while there is still room for a short card. Single bytes then take up that rest.
    for (size_t size : {chunk.size(), size_t{1}}) {
      OsResult<std::size_t> n;
      do {
        n = WriteOnce(writer->get(), std::string_view(chunk).substr(0, size),
                      "write");
      } while (n && *n > 0);
      ASSERT_FALSE(n);
      // Only this cause means a full pipe; with another error the appends below would fail for a
      // different reason than the one tested.
      ASSERT_EQ(n.error().cause, Cause::kWouldBlock);
    }
  };
  const auto drain = [&] {
    char buf[4096];
    // The history keeps its writing end open, so a read from the emptied pipe gives an error,
    // which ends the loop; 0 would mean that no writer is left.
    while (auto n = ReadSome(reader->get(), buf, sizeof buf, "read")) {
      if (*n == 0) break;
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
  const auto n = ReadSome(reader->get(), got.data(), got.size(), "read");
  ASSERT_TRUE(n) << n.error().message;
  got.resize(*n);
  // Cards 1 to 3 were dropped, not kept for later: had they been queued, their lines would stand
  // before this one.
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
    // An ASSERT that fails in a move leaves only that function, not the test around it.
    void (*move)(const std::string& path);
    // Windows without POSIX semantics (Wine) keeps a removed file's name
    // while it is open, and replaces no file that is open.
    bool windows;
  };
  const Case cases[] = {
      {"removed",
       [](const std::string& path) { ASSERT_TRUE(RemoveFile(path, "rm")); },
       false},
      {"renamed",
       [](const std::string& path) {
         ASSERT_TRUE(ReplaceFile(path, path + ".old", "mv"));
       },
       true},
      {"replaced",  // another file renamed over it, as an editor saves
       [](const std::string& path) {
         // The unnamed stream is closed at the end of this statement, so its text is in the file
         // before the rename.
         std::ofstream(path + ".new") << "kept\n";
         ASSERT_TRUE(ReplaceFile(path + ".new", path, "mv"));
       },
       false},
  };
  for (const Case& c : cases) {
    if (!kPosixFileSystem && !c.windows) continue;
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const std::string path = scratch.path() + "/cards.jsonl";
    auto history = OpenHistory(path);
    ASSERT_TRUE(history) << history.error().message;
    const ConsoleCapture console;
    AppendCard(*history, cardOf(1, "alice", "Rock"));
    c.move(path);
    // Empty after "removed" and "renamed", where nothing is at the path, and "kept\n" after
    // "replaced". One expectation thus covers all three: whatever is at the path now is appended
    // to, not overwritten.
    const std::string before = ReadWholeFile(path).value_or("");
    AppendCard(*history, cardOf(2, "bob", "Pop"));
    AppendCard(*history, cardOf(3, "carol", "Folk"));
    EXPECT_EQ(ReadWholeFile(path).value_or(""),
              before + HistoryLine(cardOf(2, "bob", "Pop")) +
                  HistoryLine(cardOf(3, "carol", "Folk")));
    const std::string text = console.Text();
    // Bob's card finds the change and opens the path again; carol's goes to that same file without
    // a second notice.
    EXPECT_EQ(Count(text, "\n"), 1) << text;
    EXPECT_TRUE(text.starts_with(std::string(kYellow) + "[")) << text;
    EXPECT_TRUE(text.ends_with("] The card history file " + path +
                               " was moved or removed; writing to a new one "
                               "there.\n" +
                               std::string(kColourEnd)))
        << text;
    EXPECT_EQ(modeOf(path), historyMode(scratch));
  }
}

// Windows without POSIX semantics (Wine) keeps a removed file, and so its
// directory, while the file is open.
TEST(CardHistory, APathThatCannotBeMadeAgainCostsCardsUntilItCan) {
  if (!kPosixFileSystem) GTEST_SKIP() << "an open file stays till closed";
  const ScratchDir scratch;
  const std::string dir = scratch.path() + "/history";
  ASSERT_EQ(MakeDirectory(dir, 0755, "mkdir"), true);
  const std::string path = dir + "/cards.jsonl";
  auto history = OpenHistory(path);
  ASSERT_TRUE(history) << history.error().message;
  const ConsoleCapture console;
  // With the directory gone too, opening the path again must fail, since creating a file does not
  // create its parent.
  ASSERT_TRUE(RemoveFile(path, "rm"));
  ASSERT_TRUE(RemoveEmptyDirectory(dir, "rmdir"));
  AppendCard(*history, cardOf(1, "alice", "Rock"));
  AppendCard(*history, cardOf(2, "alice", "Rock"));
  EXPECT_EQ(console.Text(),
            "Card history: could not append card 1 to " + path +
                " (moved or removed; opening it again): No such file or "
                "directory\n");
  ASSERT_EQ(MakeDirectory(dir, 0755, "mkdir"), true);
  // The path is tried again for this card although the last ones failed. Cards 1 and 2 stay lost,
  // so the file holds card 3 alone.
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
  // The path carries the escape sequence that clears a terminal; the message may name the path but
  // must not pass on the raw ESC byte.
  const auto controls = OpenHistory(scratch.path() + "/\x1b[2J/x");
  ASSERT_FALSE(controls);
  EXPECT_EQ(controls.error().message.find('\x1b'), std::string::npos);
}

// FIFOs are in POSIX file systems only.
TEST(OpenHistory, FailsAtOnceForAFifoThatNoProcessReads) {
  if (!kPosixFileSystem) GTEST_SKIP() << "no FIFOs here";
  const ScratchDir scratch;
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
