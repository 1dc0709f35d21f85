// The stop signals and the core dumps on POSIX systems: real signals sent
// to this process, and fork to try what may not be undone. They have no
// Windows twin (see process_test.cc for what every system shares).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/net.h"
#include "os/process.h"
#include "os/process_child.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool blockedHere(int signo) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

// Waits for the stop descriptor; false after 5 s.
bool stopArrives(int fd) {
  return WaitReady(-1, 0, fd, Clock::now() + 5s) == Waited::kStopped;
}

// This test process has no thread of its own before StopSignals starts
// (ctest runs each test alone), so a signal to the process reaches the
// thread that takes it and kills nothing.

TEST(NoCoreDumps, MakesTheProcessNotDumpable) {
  // In a child of its own: the test binary stays as it was. The child says
  // what it saw in its exit status: 0 when dumpable before and not after.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int before = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    NoCoreDumps();
    const int after = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    ::_exit(before == 1 && after == 0 ? 0 : 10 + before * 2 + after);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + 2 * before + after";
}

TEST(StopSignals, TheFirstSignalIsAStopRequestThatStays) {
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(SignalName(signo));
    ASSERT_FALSE(blockedHere(signo));
    {
      auto stops = StopSignals::Start();
      ASSERT_TRUE(stops) << stops.error().message;
      bool blockedInALaterThread = false;
      std::thread([&] { blockedInALaterThread = blockedHere(signo); }).join();
      EXPECT_TRUE(blockedInALaterThread);
      EXPECT_FALSE(StopRequested(stops->fd()));
      EXPECT_EQ(StopSignalOf(stops->fd()), 0);

      ASSERT_EQ(::kill(::getpid(), signo), 0);
      ASSERT_TRUE(stopArrives(stops->fd()));
      // Readable from the first moment, with the number: asked now, or
      // again later, it is all there.
      EXPECT_EQ(StopSignalOf(stops->fd()), signo);
      EXPECT_EQ(StopSignalOf(stops->fd()), signo);
      EXPECT_TRUE(StopRequested(stops->fd()));
    }
    EXPECT_FALSE(blockedHere(signo));  // the mask from before, back
  }
}

// The hook runs in the child, on its streams, before exec; and before the
// child takes a process group of its own, so that it can still make a
// session of its own (as a test does for a terminal).
TEST(ChildProcess, RunsTheHookInTheChildBeforeExec) {
  struct Case {
    std::string_view name;
    std::function<void()> hook;
    std::string shown;
    int status;
  };
  const Case cases[] = {
      {"on the child's output",
       [] { (void)!::write(STDOUT_FILENO, "hook\n", 5); }, "hook\nran\n", 0},
      {"a session of its own",
       [] {
         if (::setsid() < 0) ::_exit(43);
       },
       "ran\n", 0},
      {"its end is the child's", [] { ::_exit(42); }, "", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildLaunch launch{.program = "/bin/sh",
                       .arguments = {"-c", "echo ran"},
                       .environment = {},
                       .cannotStart = "cannot start /bin/sh\n",
                       .beforeExec = c.hook};
    auto child = ChildProcess::Start(launch);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(testing::ReadAll(std::move(child->output())).text, c.shown);
    EXPECT_EQ(child->Wait(Clock::now() + 30s), c.status);
  }
}

TEST(StopSignals, ItsThreadKeepsNoneOfTheProgramsDescriptorsOpen) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  Fd reader(ends[0]);
  Fd writer(ends[1]);
  auto stops = StopSignals::Start();
  ASSERT_TRUE(stops) << stops.error().message;
  // Closed here, the pipe's write end is closed for good: its reader sees
  // the end, which a copy held by the thread would withhold.
  ASSERT_EQ(writer.Close(), 0);
  char byte;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);
  // And the thread still has what it needs.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(stopArrives(stops->fd()));
  EXPECT_EQ(StopSignalOf(stops->fd()), SIGTERM);
}

TEST(StopSignals, ASecondSignalEndsTheProcessAtOnce) {
  struct Case {
    int first;
    int second;
  };
  const Case cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGHUP, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(SignalName(c.first) + " then " + SignalName(c.second));
    EXPECT_EXIT(
        {
          auto stops = StopSignals::Start();
          if (!stops) ::_exit(1);
          ::kill(::getpid(), c.first);
          // Only once the first was taken: two of a kind pending are one.
          if (!stopArrives(stops->fd())) ::_exit(2);
          ::kill(::getpid(), c.second);
          ::poll(nullptr, 0, 10'000);
          ::_exit(3);
        },
        ::testing::ExitedWithCode(128 + c.second), "");
  }
}

}  // namespace
}  // namespace chorusdeck
