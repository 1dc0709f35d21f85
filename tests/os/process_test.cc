// What the process functions do on every system: real child processes (the
// test child, tests/os/process_child.cc), their streams, exit statuses and
// stop requests, and the readers and waits of a poll loop.
#include "os/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/files.h"
#include "os/net.h"
#include "os/process_child.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ReadAll;
using testing::ReadText;
using testing::ReadUntil;
using testing::TestChild;

// The exit statuses a signal gives on Linux, and Windows gives for the same
// ends.
constexpr int kKilled = 128 + 9;
constexpr int kTerminated = 128 + kStopTerminate;

// Each case carries the names for both kinds of system and kWindows picks the column, so one table
// serves both builds. Number 21 shows why: it is SIGTTIN on Linux and SIGBREAK on Windows. 0 and
// 200 have no name on either and come back as "signal" and the number.
TEST(SignalName, NamesTheSignalOrItsNumber) {
  struct Case {
    int signo;
    std::string_view posix;
    std::string_view windows;
  };
  const Case cases[] = {
      {kStopInterrupt, "SIGINT", "SIGINT"},
      {kStopTerminate, "SIGTERM", "SIGTERM"},
      {kStopHangUp, "SIGHUP", "console close"},
      {21, "SIGTTIN", "SIGBREAK"},
      {0, "signal 0", "signal 0"},
      {200, "signal 200", "signal 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signo);
    EXPECT_EQ(SignalName(c.signo), kWindows ? c.windows : c.posix);
  }
}

TEST(CheckExecutable, SaysWhetherAProgramCanBeRun) {
  const auto self = ExecutablePath("the tests' own path");
  ASSERT_TRUE(self) << self.error().message;
  EXPECT_TRUE(CheckExecutable(*self)) << *self;
  // In a directory that surely exists, so only the program itself can be what is missing.
  const std::string missing = JoinPath(DirectoryOf(*self), "no-such-program");
  const auto checked = CheckExecutable(missing);
  ASSERT_FALSE(checked);
  // Only the start of the message is compared; what follows the colon may differ between systems.
  EXPECT_TRUE(
      checked.error().message.starts_with("cannot run " + missing + ": "))
      << checked.error().message;
}

// The variable as getenv has it, and as the list for children has it.
std::optional<std::string> listed(std::string_view name) {
  for (const char* const* entry = EnvironmentList(); *entry != nullptr;
       ++entry) {
    const std::string_view text = *entry;
    // The name must be followed by "=" to count: without that test, CHORUSDECK_PROCESS_TEST would
    // also match an entry for CHORUSDECK_PROCESS_TEST_OWN. The size is compared first so that the
    // index stays inside the text.
    if (text.starts_with(name) && text.size() > name.size() &&
        text[name.size()] == '=') {
      // Skips the "=" as well. An entry that ends there gives an empty string, which is not the
      // same answer as nullopt for a variable that is not listed.
      return std::string(text.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

TEST(SetVariable, SetsAndRemovesAVariableForGetenvAndTheList) {
  const std::string name = "CHORUSDECK_PROCESS_TEST";
  ASSERT_TRUE(SetVariable(name, "one two"));
  // Must stop the test here: the next line builds a string from the pointer, which may not be
  // null.
  ASSERT_NE(std::getenv(name.c_str()), nullptr);
  EXPECT_EQ(std::string(std::getenv(name.c_str())), "one two");
  EXPECT_EQ(listed(name), "one two");
  ASSERT_TRUE(SetVariable(name, std::nullopt));
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
  EXPECT_EQ(listed(name), std::nullopt);
}

TEST(ChildProcess, PassesEveryArgumentAsItIsAndGivesTheExitStatus) {
  // Arguments that a command line put together as one string could split, join or drop: an empty
  // one, inner quotes, backslashes at the end or before a quote, and characters a shell would act
  // on.
  const std::vector<std::string> arguments = {
      "plain", "two words", "",          "quote\"inside", "back\\slash",
      "end\\", "both\\\"",  "tab\there", "\\\\server",    "{}[]*?&|<>",
  };
  // The first word chooses the child's part and is not printed back, so the expected text is made
  // from the arguments alone.
  std::vector<std::string> part = {"args"};
  part.insert(part.end(), arguments.begin(), arguments.end());
  auto child = ChildProcess::Start(TestChild(part));
  ASSERT_TRUE(child) << child.error().message;
  // Read to the end before the wait: a child stuck writing into a full pipe would not exit.
  const ReadText got = ReadAll(std::move(child->output()));
  std::string expected;
  for (const std::string& arg : arguments) expected += arg + "\n";
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.text, expected);
  EXPECT_EQ(child->Wait(Clock::now() + 30s), 3);
  EXPECT_EQ(child->Wait(Clock::now()), 3);  // the same status again
}

TEST(ChildProcess, GetsTheEnvironmentItIsGivenAndNoOther) {
  // Set in this process but left out of the child's list below: a child that took over this
  // process's own environment would print "mine" instead of "(unset)".
  ASSERT_TRUE(SetVariable("CHORUSDECK_PROCESS_TEST_OWN", "mine"));
  struct Case {
    const char* variable;
    std::string_view shown;
  };
  const Case cases[] = {
      {"CHORUSDECK_PROCESS_TEST_GIVEN", "a value=with = signs\n"},
      {"CHORUSDECK_PROCESS_TEST_OWN", "(unset)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    ChildLaunch launch = TestChild({"env", c.variable});
    // TestChild filled the list from this process's environment, so the entry is in it and has to
    // be taken out. The variable itself stays set here.
    std::erase_if(launch.environment, [](const std::string& entry) {
      return entry.starts_with("CHORUSDECK_PROCESS_TEST_OWN=");
    });
    // Only the first "=" parts name and value; the later ones belong to the value and must come
    // back with it.
    launch.environment.push_back(
        "CHORUSDECK_PROCESS_TEST_GIVEN=a value=with = signs");
    auto child = ChildProcess::Start(launch);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(ReadAll(std::move(child->output())).text, c.shown);
    EXPECT_EQ(child->Wait(Clock::now() + 30s), 0);
  }
  ASSERT_TRUE(SetVariable("CHORUSDECK_PROCESS_TEST_OWN", std::nullopt));
}

TEST(ChildProcess, ReadsItsInputFromAPipeOrTheNullDevice) {
  struct Case {
    ChildStream input;
    std::string_view sent;
  };
  const Case cases[] = {
      {ChildStream::kPipe, "one\ntwo\r\nno line end"},
      {ChildStream::kPipe, ""},
      {ChildStream::kNull, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    ChildLaunch launch = TestChild({"echo-input"});
    launch.input = c.input;
    auto child = ChildProcess::Start(launch);
    ASSERT_TRUE(child) << child.error().message;
    // There is a descriptor to write to only when a pipe was asked for; with the null device the
    // child meets its end of input without any help.
    EXPECT_EQ(child->input().valid(), c.input == ChildStream::kPipe);
    if (child->input().valid()) {
      ASSERT_TRUE(WriteFully(child->input().get(), c.sent, "input"));
      // The close is what gives the child the end of its input. With the pipe left open it would
      // go on waiting, and ReadAll below would run into its timeout.
      ASSERT_EQ(child->input().Close(), 0);
    }
    const ReadText got = ReadAll(std::move(child->output()));
    // The "(end)" line shows that the child got as far as the end, which empty input alone could
    // not show.
    EXPECT_EQ(got.text, std::string(c.sent) + "(end)\n");
    EXPECT_EQ(child->Wait(Clock::now() + 30s), 0);
  }
}

// The console's set-up keeps every byte: no "\r" is put before a "\n".
TEST(ChildProcess, WritesItsBytesAsTheyAre) {
  auto child = ChildProcess::Start(TestChild({"bytes"}));
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(ReadAll(std::move(child->output())).text, "a\nb\na\nb\n");
  EXPECT_EQ(child->Wait(Clock::now() + 30s), 0);
}

TEST(ChildProcess, WaitsUntilItsDeadlineAndKillEndsTheChild) {
  auto child = ChildProcess::Start(TestChild({"hang"}));
  ASSERT_TRUE(child) << child.error().message;
  auto output = PolledReader::Start(std::move(child->output()));
  ASSERT_TRUE(output) << output.error().message;
  ReadText got;
  // Once this line has come, the child is known to be running its part, so the waits below time
  // out on a live child and not on one still starting.
  ReadUntil(*output, got, "ready\n");
  ASSERT_EQ(got.text, "ready\n");
  // A deadline of now only asks: nullopt means the child has not ended.
  EXPECT_EQ(child->Wait(Clock::now()), std::nullopt);
  EXPECT_EQ(child->Wait(Clock::now() + 10ms), std::nullopt);
  child->Kill();
  EXPECT_EQ(child->Wait(Clock::now() + 30s), kKilled);
  // Reads on into the same text. The dead child's end of the pipe is closed, so the end arrives
  // now.
  ReadUntil(*output, got, "");
  EXPECT_TRUE(got.ended);
}

// A child that takes no stop requests ends as SIGTERM's default has it.
TEST(ChildProcess, RequestStopEndsAChildThatTakesNoStopRequests) {
  auto child = ChildProcess::Start(TestChild({"hang"}));
  ASSERT_TRUE(child) << child.error().message;
  auto output = PolledReader::Start(std::move(child->output()));
  ASSERT_TRUE(output) << output.error().message;
  ReadText got;
  ReadUntil(*output, got, "ready\n");
  ASSERT_EQ(got.text, "ready\n");
  child->RequestStop();
  EXPECT_EQ(child->Wait(Clock::now() + 30s), kTerminated);
}

TEST(ChildProcess, DoesNotOutliveThisProcess) {
  // The child starts a child of its own that shares its standard error,
  // and ends without a word to it once it runs: the error output ends only
  // once both have.
  ChildLaunch launch = TestChild({"parent"});
  launch.error = ChildStream::kPipe;
  auto child = ChildProcess::Start(launch);
  ASSERT_TRUE(child) << child.error().message;
  auto error = PolledReader::Start(std::move(child->error()));
  ASSERT_TRUE(error) << error.error().message;
  // Shows that the second child did start; without it, the end of the error output would prove
  // nothing.
  EXPECT_EQ(ReadAll(std::move(child->output())).text, "started\n");
  ReadText got;
  // A second child that lived on would keep the pipe's write end open, and this read would time
  // out with `ended` still false.
  ReadUntil(*error, got, "");
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.text, "");
  EXPECT_EQ(child->Wait(Clock::now() + 30s), 0);
}

TEST(StopSignals, TakesTheFirstRequestAndEndsAtTheSecond) {
  auto child = ChildProcess::Start(TestChild({"stop"}));
  ASSERT_TRUE(child) << child.error().message;
  auto output = PolledReader::Start(std::move(child->output()));
  ASSERT_TRUE(output) << output.error().message;
  ReadText got;
  ReadUntil(*output, got, "ready\n");
  ASSERT_EQ(got.text, "ready\n");
  child->RequestStop();
  // ReadUntil adds to what `got` already holds, so the text compared next still begins with
  // "ready".
  ReadUntil(*output, got, "SIGTERM\n");
  EXPECT_EQ(got.text, "ready\nSIGTERM\n");
  // Taken by now: a second request is one of its own.
  child->RequestStop();
  EXPECT_EQ(child->Wait(Clock::now() + 30s), kTerminated);
}

TEST(StopRequests, TakesEveryRequestInTurn) {
  // The child is told how many requests to take and ends by itself with status 0 after the last,
  // where StopSignals would have ended it at the second.
  auto child = ChildProcess::Start(TestChild({"requests", "3"}));
  ASSERT_TRUE(child) << child.error().message;
  auto output = PolledReader::Start(std::move(child->output()));
  ASSERT_TRUE(output) << output.error().message;
  ReadText got;
  // Grows by one line a round and serves as both needle and expected text. With SIGTERM as 15 it
  // is "ready\n15\n" after the first round, so a request lost or reported twice shows up in the
  // comparison.
  std::string expected = "ready\n";
  ReadUntil(*output, got, expected);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(got.text, expected);
    child->RequestStop();
    // One at a time: two pending signals of a kind are one.
    expected += std::to_string(kStopTerminate) + "\n";
    ReadUntil(*output, got, expected);
  }
  EXPECT_EQ(got.text, expected);
  EXPECT_EQ(child->Wait(Clock::now() + 30s), 0);
}

TEST(WaitReadable, MarksTheSocketsThatHaveBytesOrTheirEnd) {
  auto pair = MakeSocketPair("pair");
  ASSERT_TRUE(pair) << pair.error().message;
  auto other = MakeSocketPair("pair");
  ASSERT_TRUE(other) << other.error().message;
  // The -1 in the middle stands for no descriptor: it must neither fail the wait nor ever be
  // marked ready.
  const int fds[3] = {pair->first.get(), -1, other->first.get()};
  // All start as true, so the checks below also prove that the call clears the entries that are
  // not ready.
  bool ready[3] = {true, true, true};
  EXPECT_EQ(WaitReadable(fds, ready, 0), 0);
  EXPECT_FALSE(ready[0] || ready[1] || ready[2]);

  ASSERT_EQ(SendSome(pair->second.get(), "x", 1), 1);
  EXPECT_EQ(WaitReadable(fds, ready, 30'000), 1);
  EXPECT_TRUE(ready[0]);
  EXPECT_FALSE(ready[1] || ready[2]);

  ASSERT_EQ(other->second.Close(), 0);  // the end is something to read
  // The byte sent before was never read, so the first socket is still ready and counts beside the
  // closed one: 2.
  EXPECT_EQ(WaitReadable(fds, ready, 30'000), 2);
  EXPECT_TRUE(ready[0] && ready[2]);
  EXPECT_FALSE(ready[1]);
}

TEST(PolledReader, GivesTheBytesThenTheEnd) {
  // A child's output, read where a poll loop waits for it.
  auto child = ChildProcess::Start(TestChild({"args", "x", "y"}));
  ASSERT_TRUE(child) << child.error().message;
  auto reader = PolledReader::Start(std::move(child->output()));
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_TRUE(reader->valid());
  ReadText got;
  // An empty needle reads to the end, not just to the first bytes.
  ReadUntil(*reader, got, "");
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.text, "x\ny\n");
  char byte;
  EXPECT_EQ(reader->Read(&byte, 1), 0);  // and the end stays
  reader->Close();
  EXPECT_FALSE(reader->valid());
  EXPECT_EQ(child->Wait(Clock::now() + 30s), 3);
}

}  // namespace
}  // namespace chorusdeck
