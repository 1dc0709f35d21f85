// Test support: runs a program as a child process with exactly the
// environment a test gives, and collects what it prints. Built on the
// program's own child process (os/process.h), with what only tests need:
// setup hooks, another user, the output gathered.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/net.h"
#include "error.h"
#include "os/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck::testing {

using namespace std::chrono_literals;

// The exit status of a child whose setup hook failed before exec; it says
// why on its standard error.
inline constexpr int kSetupFailed = 125;
// What Wait returns for a child it had to kill at the deadline.
inline constexpr int kTimedOut = -1;

struct Launch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value": the whole environment
  // Standard input: these bytes and then its end, through a pipe (at most
  // 64 KiB); /dev/null when unset.
  std::optional<std::string> input;
  // The pipe stays open after `input` until SendInput / CloseInput.
  bool holdInput = false;
  std::string workDir;  // the child's working directory; empty: the test's
  // Runs in the child between fork and exec, so it may only make system
  // calls; returning false ends the child with kSetupFailed.
  std::function<bool()> setup;
  // The child must not run as root: a child of root becomes the user and
  // group kNobody, with no other groups, after `setup`, and runs a copy of
  // the program that kNobody can reach (the program's own folder may be
  // inside one others cannot enter: a clone under /root, or in a folder
  // made by mktemp -d), from the copy's folder unless `workDir` names
  // another. Another user's child stays as it is.
  bool notAsRoot = false;
};

class ChildProcess {
 public:
  // Starts the child. Fails with the reason when a pipe or fork fails; a
  // program that cannot be run shows up as exit status 127.
  [[nodiscard]] static Result<ChildProcess> Start(const Launch& launch);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Kills and reaps a child still running.
  ~ChildProcess();

  pid_t pid() const { return static_cast<pid_t>(child_.id()); }
  // The path of the program it runs: argv[0], or notAsRoot's copy.
  const std::string& program() const { return program_; }

  // Writes more to the held standard input (blocking), or ends it.
  void SendInput(std::string_view bytes);
  void CloseInput() { child_.input().Close(); }

  // What the child wrote to standard output and standard error so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Sends the child `signo` and waits until it has taken it (no longer
  // pending, as /proc shows), so that a second one is not merged into the
  // first; false when it still waits after `timeout`.
  bool Signal(int signo, std::chrono::milliseconds timeout = 5s);

  // Reads until standard output holds `needle`; false when the timeout
  // passes or the output ends first.
  bool WaitForOutput(std::string_view needle,
                     std::chrono::milliseconds timeout = 10s);

  // Reads both outputs to their end and reaps the child. Returns its exit
  // status, 128 + the signal that killed it, or kTimedOut after killing it
  // when `timeout` passes first.
  int Wait(std::chrono::milliseconds timeout = 30s);

 private:
  ChildProcess(chorusdeck::ChildProcess child, Fd exited, std::string program,
               std::unique_ptr<ScratchDir> copy);
  // Reads what arrives within `wait`; notes the child's exit.
  void pump(std::chrono::milliseconds wait);

  std::unique_ptr<ScratchDir> copy_;  // notAsRoot's copy of the program
  std::string program_;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
  Fd exited_;  // a pidfd: readable once the child has exited
  // Its pipes: input (held), output, error. Last: killed and reaped first,
  // before its program's copy goes.
  chorusdeck::ChildProcess child_;
};

// A whole run: Start, then Wait. A start failure gives kTimedOut and the
// reason in `err`.
struct ProcessResult {
  int status = kTimedOut;
  std::string out;
  std::string err;
};
ProcessResult RunProcess(const Launch& launch,
                         std::chrono::milliseconds timeout = 30s);

// Setup hooks (Launch::setup) for a standard output nobody can take:
// a pipe whose reader has already gone, or /dev/full.
bool StdoutToClosedPipe();
bool StdoutToFullDevice();

// The user and group nobody.
inline constexpr uid_t kNobody = 65534;

// The owner of /proc/PID/status: the process's own user while it is
// dumpable, root once it is not; nullopt when there is no such process.
std::optional<uid_t> ProcOwner(pid_t pid);

// Waits until the process `pid` has the file at `path` open (one of the
// links in /proc/PID/fd leads to it), looking every few milliseconds;
// false when it has not after `timeout`.
bool WaitForOpenFile(pid_t pid, const std::string& path,
                     std::chrono::milliseconds timeout = 10s);

// The environment a test starts the bot with: PATH and HOME, then `extra`.
std::vector<std::string> BaseEnvironment(const std::string& home,
                                         std::vector<std::string> extra = {});

}  // namespace chorusdeck::testing
