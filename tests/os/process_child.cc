// The child the process tests start: one small program that plays the part
// a test asks for in its first argument (or, started without one, in
// CHORUSDECK_TEST_CHILD_PART, as the practice chat starts its bot), on
// every system. It prints to standard output and says what went wrong on
// standard error.
//   args A B...    prints each further argument on a line; exits with 3
//   env NAME       prints the variable's value, or "(unset)"
//   bytes          writes "a\nb\n" twice, as a descriptor write and
//                  through stdio
//   console        prints an event line and a plain line
//   hold-window    runs HoldWindowAtExit, prints "held", exits with 4
//   echo-input     copies standard input to standard output through a
//                  PolledReader, then prints "(end)"
//   stop           runs StopSignals, prints "ready", then the name of the
//                  first stop request; then waits for a second
//   requests N     runs StopRequests, prints "ready", then the number of
//                  each of N requests
//   hang           prints "ready", then waits to be killed
//   parent         starts a "hang" child of its own that shares its
//                  standard error, prints "started" once that child is
//                  ready and ends at once
//   lock DIR NAME  takes the instance lock NAME in DIR, prints "locked", or
//                  "held" and the holder's id, then waits to be killed
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "console/console.h"
#include "instance/instance_lock.h"
#include "os/os.h"
#include "os/terminal.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for any test; the test ends the child well before.
constexpr auto kLongWait = 10min;

void out(std::string_view text) { (void)WriteFully(1, text, "stdout"); }

int fail(std::string_view why) {
  (void)WriteFully(2, std::string(why) + "\n", "stderr");
  return 100;
}

int echoInput() {
  auto input = PolledReader::StandardInput();
  if (!input) return fail(input.error().message);
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    const int fds[1] = {input->fd()};
    bool ready[1] = {};
    if (WaitReadable(fds, ready, 60'000) < 0 && !SocketInterrupted()) {
      return fail("WaitReadable failed");
    }
    if (Clock::now() > deadline) return fail("no end of input");
    if (!ready[0]) continue;
    char buf[4096];
    const long n = input->Read(buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) out(std::string_view(buf, static_cast<size_t>(n)));
  }
  out("(end)\n");
  return 0;
}

int stop() {
  auto stops = StopSignals::Start();
  if (!stops) return fail(stops.error().message);
  out("ready\n");
  if (WaitReady(-1, 0, stops->fd(), Clock::now() + 60s) != Waited::kStopped) {
    return fail("no stop request came");
  }
  out(SignalName(StopSignalOf(stops->fd())) + "\n");
  // A second request ends the process before this wait does.
  std::this_thread::sleep_for(kLongWait);
  return 0;
}

int requests(int count) {
  auto stops = StopRequests::Start();
  if (!stops) return fail(stops.error().message);
  out("ready\n");
  for (int taken = 0; taken < count;) {
    const int fds[1] = {stops->fd()};
    bool ready[1] = {};
    if (WaitReadable(fds, ready, 60'000) <= 0) {
      if (SocketInterrupted()) continue;
      return fail("no stop request came");
    }
    if (const int number = stops->Take(); number != 0) {
      out(std::to_string(number) + "\n");
      ++taken;
    }
  }
  return 0;
}

int parent() {
  auto self = ExecutablePath("the child's own path");
  if (!self) return fail(self.error().message);
  ChildLaunch launch;
  launch.program = *self;
  launch.arguments = {"hang"};
  for (const char* const* entry = EnvironmentList(); *entry != nullptr;
       ++entry) {
    launch.environment.emplace_back(*entry);
  }
  launch.output = ChildStream::kPipe;
  launch.error = ChildStream::kInherit;  // shared with this process
  auto child = ChildProcess::Start(launch);
  if (!child) return fail(child.error().message);
  auto output = PolledReader::Start(std::move(child->output()));
  if (!output) return fail(output.error().message);
  std::string said;
  const auto deadline = Clock::now() + 60s;
  while (said != "ready\n" && Clock::now() < deadline) {
    const int fds[1] = {output->fd()};
    bool ready[1] = {};
    if (WaitReadable(fds, ready, 60'000) <= 0 || !ready[0]) continue;
    char buf[16];
    const long n = output->Read(buf, sizeof buf);
    if (n == 0) return fail("the child ended");
    if (n > 0) said.append(buf, static_cast<size_t>(n));
  }
  if (said != "ready\n") return fail("the child is not ready");
  out("started\n");
  // No destructor runs: the child is left to what the system does with
  // the children of a process that has ended.
  std::_Exit(0);
}

int lock(const std::string& folder, const std::string& name) {
  const auto taken = TakeInstanceLock(folder, name, {ProcessId(), false});
  if (!taken) return fail(taken.error().message);
  out(taken->lock ? "locked\n"
                  : "held " + std::to_string(taken->holder.pid) + "\n");
  std::this_thread::sleep_for(kLongWait);
  return 0;
}

int run(int argc, char** argv) {
  const char* named = std::getenv("CHORUSDECK_TEST_CHILD_PART");
  if (argc < 2 && named == nullptr) return fail("which part?");
  const std::string_view role = argc >= 2 ? argv[1] : named;
  if (role == "args") {
    for (int i = 2; i < argc; ++i) out(std::string(argv[i]) + "\n");
    return 3;
  }
  if (role == "env" && argc == 3) {
    const char* value = std::getenv(argv[2]);
    out(std::string(value != nullptr ? value : "(unset)") + "\n");
    return 0;
  }
  if (role == "bytes") {
    out("a\nb\n");
    std::fputs("a\nb\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  if (role == "console") {
    printYellow("[%s] Stop requested (%s).\n", "T", "SIGINT");
    printPlain("178", " prompts available.");
    return 0;
  }
  if (role == "hold-window") {
    HoldWindowAtExit();
    out("held\n");
    return 4;
  }
  if (role == "echo-input") return echoInput();
  if (role == "stop") return stop();
  if (role == "requests" && argc == 3) return requests(std::atoi(argv[2]));
  if (role == "hang") {
    out("ready\n");
    std::this_thread::sleep_for(kLongWait);
    return 0;
  }
  if (role == "parent") return parent();
  if (role == "lock" && argc == 4) return lock(argv[2], argv[3]);
  return fail("no such part: " + std::string(role));
}

}  // namespace
}  // namespace chorusdeck

int main(int argc, char** argv) {
  // As every program of the project does first thing: the bytes go out as
  // they are written.
  chorusdeck::SetUpConsole();
  return chorusdeck::run(argc, argv);
}
