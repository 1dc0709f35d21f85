#include "history/history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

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
  const ScratchDir scratch;
  history->file = Fd(::open((scratch.path() + "/cards.jsonl").c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  AppendCard(*history, cardOf(4, "viewer", "Rock"));
  history->file = Fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  AppendCard(*history, cardOf(5, "viewer", "Rock"));
  AppendCard(*history, cardOf(6, "viewer", "Rock"));
  EXPECT_EQ(Count(console.Text(), "Card history: could not append"), 2);
  EXPECT_EQ(Count(console.Text(), "could not append card 5 to"), 1);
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
}

}  // namespace
}  // namespace chorusdeck
