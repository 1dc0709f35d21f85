#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

namespace chorusdeck::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxInputBytes = 64 * 1024;  // one pipe's default capacity

std::string errnoText() { return std::strerror(errno); }

// Reads what one pipe has; closes it at its end.
void drain(Fd& pipe, std::string& into) {
  char buf[65536];
  // One read per call, since poll vouched for one only and a second could block. An interrupted
  // read leaves the pipe open for the next turn.
  const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    pipe.Close();
  }
}

// The program at `program` copied into a folder of its own that every
// user can enter. Readable by all: a program its user cannot read would
// start not dumpable, whatever it does itself.
Result<std::unique_ptr<ScratchDir>> reachableCopy(const std::string& program,
                                                  std::string& copy) {
  namespace fs = std::filesystem;
  auto dir = std::make_unique<ScratchDir>();
  std::error_code error;
  if (dir->path().empty()) return Fail("ChildProcess::Start: no folder");
  copy = dir->path() + "/" + fs::path(program).filename().string();
  fs::copy_file(program, copy, error);
  if (!error) {
    fs::permissions(dir->path(), fs::perms(0711), error);
  }
  if (!error) {
    fs::permissions(copy, fs::perms(0755), error);
  }
  if (error) {
    return Fail("ChildProcess::Start: copy " + program + ": " +
                error.message());
  }
  return dir;
}

// Becomes the user and group kNobody, with no other groups. Raw calls:
// they change the calling thread only, the child's one.
bool becomeNobody() {
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
         ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) == 0 &&
         ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) == 0;
}

}  // namespace

Result<ChildProcess> ChildProcess::Start(const Launch& launch) {
  if (launch.argv.empty()) return Fail("ChildProcess::Start: no program");
  if (launch.input && launch.input->size() > kMaxInputBytes) {
    return Fail("ChildProcess::Start: input over 64 KiB");
  }
  const bool dropRoot = launch.notAsRoot && ::geteuid() == 0;
  std::string program = launch.argv[0];
  std::unique_ptr<ScratchDir> copy;
  if (dropRoot) {
    auto made = reachableCopy(launch.argv[0], program);
    if (!made) return std::unexpected(made.error());
    copy = std::move(*made);
  }
  const char* workDir = !launch.workDir.empty() ? launch.workDir.c_str()
                        : copy                  ? copy->path().c_str()
                                                : nullptr;
  ChildLaunch child{
      .program = program,
      .arguments = {launch.argv.begin() + 1, launch.argv.end()},
      .environment = launch.env,
      .input = launch.input ? ChildStream::kPipe : ChildStream::kNull,
      .output = ChildStream::kPipe,
      .error = ChildStream::kPipe,
      .cannotStart = "exec failed\n",
      // After fork the child only makes system calls.
      .beforeExec =
          [&launch, workDir, dropRoot] {
            const auto die = [](std::string_view why) {
              (void)!::write(STDERR_FILENO, why.data(), why.size());
              ::_exit(kSetupFailed);
            };
            // A test binary that dies takes its children with it at once.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (workDir != nullptr && ::chdir(workDir) != 0) {
              die("setup failed: chdir\n");
            }
            if (launch.setup && !launch.setup()) die("setup failed\n");
            if (dropRoot && !becomeNobody()) die("setup failed: not as root\n");
          },
  };
  auto started = chorusdeck::ChildProcess::Start(child);
  if (!started) return std::unexpected(started.error());
  if (launch.input) {
    // The whole input fits in the pipe, so it is written at once; without
    // holdInput the write end closes after it: the child sees the end.
    Fd& in = started->input();
    const std::string& bytes = *launch.input;
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(in.get(), bytes.data() + at, bytes.size() - at);
      if (n <= 0) return Fail("write to the input pipe: " + errnoText());
      at += static_cast<size_t>(n);
    }
    if (!launch.holdInput) in.Close();
  }
  // The raw call: glibc 2.36 declares pidfd_open without C linkage.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, started->id(), 0)));
  if (!exited.valid()) return Fail("pidfd_open: " + errnoText());
  return ChildProcess(std::move(*started), std::move(exited),
                      std::move(program), std::move(copy));
}

ChildProcess::ChildProcess(chorusdeck::ChildProcess child, Fd exited,
                           std::string program,
                           std::unique_ptr<ScratchDir> copy)
    : copy_(std::move(copy)),
      program_(std::move(program)),
      exited_(std::move(exited)),
      child_(std::move(child)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : copy_(std::move(other.copy_)),
      program_(std::move(other.program_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::exchange(other.status_, std::nullopt)),
      exited_(std::move(other.exited_)),
      child_(std::move(other.child_)) {}

// The program's child process kills and reaps one that still runs.
ChildProcess::~ChildProcess() = default;

void ChildProcess::SendInput(std::string_view bytes) {
  // A child that has gone gives EPIPE, not a dead test binary.
  ::signal(SIGPIPE, SIG_IGN);
  Fd& in = child_.input();
  while (!bytes.empty() && in.valid()) {
    const ssize_t n = ::write(in.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child is gone; its output tells the test
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool WaitForOpenFile(pid_t pid, const std::string& path,
                     std::chrono::milliseconds timeout) {
  std::error_code ec;
  const auto wanted = std::filesystem::weakly_canonical(path, ec);
  const auto deadline = Clock::now() + timeout;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (;;) {
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(entry.path(), linkError) == wanted) {
        return true;
      }
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool ChildProcess::Signal(int signo, std::chrono::milliseconds timeout) {
  if (::kill(pid(), signo) != 0) return false;
  // ShdPnd: the signals pending for the whole process, in hexadecimal.
  const std::string path = "/proc/" + std::to_string(pid()) + "/status";
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::ifstream status(path);
    std::string line;
    unsigned long long pending = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("ShdPnd:")) {
        pending = std::stoull(line.substr(7), nullptr, 16);
      }
    }
    if ((pending & (1ull << (signo - 1))) == 0) return true;
    if (Clock::now() >= deadline) return false;
    pump(1ms);  // reads the output meanwhile: the child never blocks on it
  }
}

void ChildProcess::pump(std::chrono::milliseconds wait) {
  pollfd fds[3] = {
      {child_.output().get(), POLLIN, 0},
      {child_.error().get(), POLLIN, 0},
      {status_ ? -1 : exited_.get(), POLLIN, 0},
  };
  if (::poll(fds, 3, static_cast<int>(wait.count())) <= 0) return;
  if (fds[0].revents != 0) drain(child_.output(), out_);
  if (fds[1].revents != 0) drain(child_.error(), err_);
  // It has exited: reaped at once.
  if (fds[2].revents != 0) status_ = child_.Wait(Clock::now());
}

bool ChildProcess::WaitForOutput(std::string_view needle,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_.find(needle) == std::string::npos) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || !child_.output().valid()) return false;
    pump(left);
  }
  return true;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_ || child_.output().valid() || child_.error().valid()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      if (status_) return *status_;  // a grandchild holds the outputs
      child_.Kill();
      (void)child_.Wait(Clock::time_point::max());
      status_ = kTimedOut;
      return kTimedOut;
    }
    pump(left);
  }
  return *status_;
}

ProcessResult RunProcess(const Launch& launch,
                         std::chrono::milliseconds timeout) {
  auto child = ChildProcess::Start(launch);
  // A failed start looks like a timeout in the status; the reason is in the error output.
  if (!child) return ProcessResult{kTimedOut, "", child.error().message};
  const int status = child->Wait(timeout);
  return ProcessResult{status, child->out(), child->err()};
}

// With no read end left, writes to stdout fail with EPIPE, or raise SIGPIPE where that is not
// ignored.
bool StdoutToClosedPipe() {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  ::close(ends[0]);
  const bool ok = ::dup2(ends[1], STDOUT_FILENO) == STDOUT_FILENO;
  ::close(ends[1]);
  return ok;
}

// Writes to /dev/full fail with ENOSPC, as on a full disk.
bool StdoutToFullDevice() {
  const int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
  ::close(fd);
  return ok;
}

// Linux normally gives these files to the process's effective user. Empty when there is no such
// process.
std::optional<uid_t> ProcOwner(pid_t pid) {
  struct stat st;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::vector<std::string> BaseEnvironment(const std::string& home,
                                         std::vector<std::string> extra) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HOME=" + home};
  // An extra PATH or HOME is added beside the first entry and does not replace it.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace chorusdeck::testing
