#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "os/process.h"

extern char** environ;

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// The signal mask from before the first StopSignals or StopRequests
// blocked the stop signals: what a child process starts with.
std::mutex maskMutex;
bool maskSaved = false;
sigset_t maskBefore;

void saveMaskBefore(const sigset_t& previous) {
  const std::lock_guard lock(maskMutex);
  if (maskSaved) return;
  maskBefore = previous;
  maskSaved = true;
}

// The mask a child is to start with: the saved one, else the caller's.
sigset_t childMask() {
  const std::lock_guard lock(maskMutex);
  if (maskSaved) return maskBefore;
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

sigset_t stopSignalSet() {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGHUP);
  return stopping;
}

// The stop signals' thread: the first signal's number goes out on `stop`,
// which then closes; the second ends the process. Returns once `quit` is
// readable. It first takes a table of descriptors of its own, holding only
// these three (OwnDescriptorTable), and tells `ready` whether it did.
void takeStopSignals(int signalsFd, int quit, int stopFd,
                     std::promise<bool> ready) {
  const int keep[] = {signalsFd, quit, stopFd};
  ready.set_value(OwnDescriptorTable(keep));
  const Fd signals(signalsFd);
  Fd stop(stopFd);
  for (;;) {
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {quit, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (::read(signals.get(), &info, sizeof info) != sizeof info) continue;
    const int signo = static_cast<int>(info.ssi_signo);
    // The second request: whoever asks twice means it, even while a
    // refresh of the login is still waited for.
    if (!stop.valid()) ::_exit(128 + signo);
    const auto byte = static_cast<unsigned char>(signo);
    (void)::send(stop.get(), &byte, 1, MSG_NOSIGNAL);
    (void)stop.Close();
  }
}

// The exit status to pass on: the child's own, or 128 + the signal that
// killed it.
int statusOf(int wait) {
  if (WIFEXITED(wait)) return WEXITSTATUS(wait);
  if (WIFSIGNALED(wait)) return 128 + WTERMSIG(wait);
  return 1;
}

}  // namespace

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

void NoCoreDumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

struct StopSignals::State {
  sigset_t previous{};
  Fd stop;  // one end of a socket pair; the thread writes to the other
  Fd quit;  // an eventfd: the thread returns once it is readable
  std::thread taker;
};

StopSignals::StopSignals() : state_(std::make_unique<State>()) {}
StopSignals::StopSignals(StopSignals&& other) noexcept = default;

Result<StopSignals> StopSignals::Start() {
  const sigset_t stopping = stopSignalSet();
  StopSignals stops;
  State& s = *stops.state_;
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stopping, &s.previous);
      rc != 0) {
    return std::unexpected(ErrnoError("StopSignals: pthread_sigmask", rc));
  }
  const auto fail = [&s](std::string_view call) {
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &s.previous, nullptr);
    return std::unexpected(
        ErrnoError("StopSignals: " + std::string(call), err));
  };
  Fd signals(::signalfd(-1, &stopping, SFD_CLOEXEC));
  if (!signals.valid()) return fail("signalfd");
  // A socket, not a pipe: its byte can be looked at without taking it out,
  // so that the descriptor stays readable from the moment it turns so.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0,
                   ends) != 0) {
    return fail("socketpair");
  }
  s.stop = Fd(ends[0]);
  Fd stopWrite(ends[1]);
  s.quit = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!s.quit.valid()) return fail("eventfd");
  saveMaskBefore(s.previous);
  std::promise<bool> ready;
  std::future<bool> own = ready.get_future();
  s.taker = std::thread(takeStopSignals, signals.get(), s.quit.get(),
                        stopWrite.get(), std::move(ready));
  if (own.get()) {
    // The thread has copies of its own: these are not needed here.
    (void)signals.Close();
    (void)stopWrite.Close();
  } else {
    (void)signals.Release();  // shared with the thread, which closes them
    (void)stopWrite.Release();
  }
  return stops;
}

StopSignals::~StopSignals() {
  if (!state_ || !state_->taker.joinable()) return;  // moved from
  const std::uint64_t one = 1;
  (void)!::write(state_->quit.get(), &one, sizeof one);
  state_->taker.join();
  ::pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

int StopSignals::fd() const { return state_ ? state_->stop.get() : -1; }

int StopSignalOf(int stopFd) {
  unsigned char byte = 0;
  if (stopFd < 0 || ::recv(stopFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1) {
    return 0;
  }
  return byte;
}

std::string SignalName(int signo) {
  if (const char* abbrev = ::sigabbrev_np(signo)) {
    return "SIG" + std::string(abbrev);
  }
  return "signal " + std::to_string(signo);
}

struct StopRequests::State {
  Fd signals;  // a signalfd of the stop signals
};

StopRequests::StopRequests() : state_(std::make_unique<State>()) {}
StopRequests::StopRequests(StopRequests&& other) noexcept = default;
StopRequests::~StopRequests() = default;

Result<StopRequests> StopRequests::Start() {
  const sigset_t stopping = stopSignalSet();
  sigset_t previous;
  if (::sigprocmask(SIG_BLOCK, &stopping, &previous) != 0) {
    return std::unexpected(ErrnoError("sigprocmask"));
  }
  saveMaskBefore(previous);
  StopRequests requests;
  requests.state_->signals = Fd(::signalfd(-1, &stopping, SFD_CLOEXEC));
  if (!requests.state_->signals.valid()) {
    return std::unexpected(ErrnoError("signalfd"));
  }
  return requests;
}

int StopRequests::fd() const { return state_ ? state_->signals.get() : -1; }

int StopRequests::Take() {
  if (fd() < 0) return 0;
  pollfd p{fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return 0;
  signalfd_siginfo info;
  if (::read(fd(), &info, sizeof info) != sizeof info) return 0;
  return static_cast<int>(info.ssi_signo);
}

long ProcessId() { return static_cast<long>(::getpid()); }

Status CheckExecutable(const std::string& path) {
  if (::access(path.c_str(), X_OK) != 0) {
    return std::unexpected(ErrnoError("cannot run " + path));
  }
  return {};
}

const char* const* EnvironmentList() { return environ; }

Status SetVariable(const std::string& name,
                   const std::optional<std::string>& value) {
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1)
                       : ::unsetenv(name.c_str());
  if (rc != 0) return std::unexpected(ErrnoError("setenv " + name));
  return {};
}

struct ChildProcess::State {
  pid_t pid = -1;
  Fd input;
  Fd output;
  Fd error;
  std::optional<int> status;
};

ChildProcess::ChildProcess() : state_(std::make_unique<State>()) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!state_ || state_->pid < 0 || state_->status) return;
  Kill();
  (void)Wait(Clock::time_point::max());
}

Fd& ChildProcess::input() { return state_->input; }
Fd& ChildProcess::output() { return state_->output; }
Fd& ChildProcess::error() { return state_->error; }
long ChildProcess::id() const { return state_->pid; }

namespace {

// The child's end and this process's end of one of its streams, as asked.
struct StreamEnds {
  Fd child;
  Fd parent;
};

Result<StreamEnds> streamEnds(ChildStream kind, bool childReads) {
  StreamEnds ends;
  if (kind == ChildStream::kNull) {
    ends.child =
        Fd(::open("/dev/null", (childReads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (!ends.child.valid()) {
      return std::unexpected(ErrnoError("open /dev/null"));
    }
  } else if (kind == ChildStream::kPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return std::unexpected(ErrnoError("pipe"));
    }
    ends.child = Fd(childReads ? fds[0] : fds[1]);
    ends.parent = Fd(childReads ? fds[1] : fds[0]);
  }
  return ends;
}

}  // namespace

Result<ChildProcess> ChildProcess::Start(const ChildLaunch& launch) {
  auto in = streamEnds(launch.input, true);
  if (!in) return std::unexpected(in.error());
  auto out = streamEnds(launch.output, false);
  if (!out) return std::unexpected(out.error());
  auto err = streamEnds(launch.error, false);
  if (!err) return std::unexpected(err.error());

  // Everything the child needs is made before fork: after it, only system
  // calls.
  std::vector<char*> argv{const_cast<char*>(launch.program.c_str())};
  for (const std::string& arg : launch.arguments) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : launch.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  const sigset_t mask = childMask();
  const pid_t parent = ::getpid();
  const int childIn = in->child.get();
  const int childOut = out->child.get();
  const int childErr = err->child.get();
  const std::string_view cannotStart = launch.cannotStart;
  const std::function<void()>& beforeExec = launch.beforeExec;

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(ErrnoError("fork"));
  if (pid == 0) {
    // The child must not outlive this process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (childIn >= 0) ::dup2(childIn, STDIN_FILENO);
    if (childOut >= 0) ::dup2(childOut, STDOUT_FILENO);
    if (childErr >= 0) ::dup2(childErr, STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (beforeExec) beforeExec();
    // A process group of its own: Ctrl-C at the terminal reaches this
    // process alone, which may pass it on as one SIGTERM. Two stop signals
    // would end a bot at once, without its clean stop.
    ::setpgid(0, 0);
    ::execve(argv[0], argv.data(), envp.data());
    (void)!::write(STDERR_FILENO, cannotStart.data(), cannotStart.size());
    ::_exit(127);
  }
  ChildProcess child;
  child.state_->pid = pid;
  child.state_->input = std::move(in->parent);
  child.state_->output = std::move(out->parent);
  child.state_->error = std::move(err->parent);
  return child;
}

void ChildProcess::RequestStop() {
  if (state_->pid > 0 && !state_->status) ::kill(state_->pid, SIGTERM);
}

void ChildProcess::Kill() {
  if (state_->pid > 0 && !state_->status) ::kill(state_->pid, SIGKILL);
}

std::optional<int> ChildProcess::Wait(Clock::time_point deadline) {
  State& s = *state_;
  if (s.status) return s.status;
  if (s.pid < 0) return 1;
  if (deadline != Clock::time_point::max()) {
    // The raw call: glibc 2.36 declares pidfd_open without C linkage.
    const Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0)));
    // Without a pidfd, it waits as long as it takes.
    if (exited.valid()) {
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - Clock::now());
        pollfd p{exited.get(), POLLIN, 0};
        const int n = ::poll(&p, 1,
                             static_cast<int>(std::clamp<std::int64_t>(
                                 left.count(), 0, 1'000'000'000)));
        if (n > 0) break;
        if (n == 0 && Clock::now() >= deadline) return std::nullopt;
        if (n < 0 && errno != EINTR) break;
      }
    }
  }
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      s.status = 1;
      return s.status;
    }
  }
  s.status = statusOf(status);
  return s.status;
}

struct PolledReader::State {
  Fd fd;
  bool owned = true;

  ~State() {
    if (!owned) (void)fd.Release();
  }
};

PolledReader::PolledReader() : state_(std::make_unique<State>()) {}
PolledReader::PolledReader(PolledReader&& other) noexcept = default;
PolledReader& PolledReader::operator=(PolledReader&& other) noexcept = default;
PolledReader::~PolledReader() = default;

Result<PolledReader> PolledReader::Start(Fd fd) {
  PolledReader reader;
  reader.state_->fd = std::move(fd);
  return reader;
}

Result<PolledReader> PolledReader::StandardInput() {
  PolledReader reader;
  reader.state_->fd = Fd(STDIN_FILENO);
  reader.state_->owned = false;
  return reader;
}

int PolledReader::fd() const { return state_ ? state_->fd.get() : -1; }

long PolledReader::Read(char* data, std::size_t size) {
  const ssize_t n = ::read(fd(), data, size);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return -1;
  return n < 0 ? 0 : n;
}

void PolledReader::Close() {
  if (!state_) return;
  if (!state_->owned) {
    (void)state_->fd.Release();
  } else {
    (void)state_->fd.Close();
  }
}

int WaitReadable(std::span<const int> fds, std::span<bool> ready,
                 int timeoutMs) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
  const int n = ::poll(polled.data(), polled.size(), timeoutMs);
  for (size_t i = 0; i < fds.size() && i < ready.size(); ++i) {
    ready[i] = n > 0 && polled[i].revents != 0;
  }
  return n;
}

}  // namespace chorusdeck
