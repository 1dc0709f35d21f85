#include "practice/bot_process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "console/console.h"
#include "os/os.h"

namespace chorusdeck::practice {
namespace {

using namespace std::chrono_literals;

// After its output has ended, how long the bot may take to exit.
constexpr std::chrono::nanoseconds kExitWait = 5s;

// The exit status to pass on: the bot's own, or 128 + the signal that
// killed it.
int statusOf(int wait) {
  if (WIFEXITED(wait)) return WEXITSTATUS(wait);
  if (WIFSIGNALED(wait)) return 128 + WTERMSIG(wait);
  return 1;
}

// A variable the practice chat sets for the bot itself, and its value.
struct Override {
  std::string_view variable;
  std::string value;
};

// The one list of what the practice chat replaces, in the order it is set.
std::vector<Override> overrides(const std::string& port,
                                const std::string& credentials,
                                const std::string& overlay) {
  return {
      {"CHORUSDECK_SERVER", "irc://127.0.0.1:" + port},
      {"TWITCH_OAUTH_JSON", credentials},
      {"CHORUSDECK_OVERLAY", "127.0.0.1:" + overlay},
  };
}

// The value of `entry` ("NAME=value") when it sets `variable`.
std::optional<std::string_view> valueOf(std::string_view entry,
                                        std::string_view variable) {
  if (!entry.starts_with(variable) || entry.size() == variable.size() ||
      entry[variable.size()] != '=') {
    return std::nullopt;
  }
  return entry.substr(variable.size() + 1);
}

}  // namespace

Result<std::string> BotPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) {
    return std::unexpected(ErrnoError("readlink /proc/self/exe"));
  }
  std::string path(buf, static_cast<size_t>(n));
  path.erase(path.rfind('/') + 1);
  path += "chorusdeck";
  if (::access(path.c_str(), X_OK) != 0) {
    return std::unexpected(ErrnoError("cannot run " + path));
  }
  return path;
}

std::vector<std::string> BotEnvironment(const char* const* user,
                                        const std::string& port,
                                        const std::string& credentials,
                                        const std::string& overlay) {
  const std::vector<Override> ours = overrides(port, credentials, overlay);
  std::vector<std::string> env;
  for (const char* const* entry = user; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (std::ranges::any_of(ours, [text](const Override& o) {
          return valueOf(text, o.variable).has_value();
        })) {
      continue;
    }
    env.emplace_back(text);
  }
  for (const Override& o : ours) {
    env.push_back(std::string(o.variable) + "=" + o.value);
  }
  return env;
}

std::vector<std::string> ReplacedSettings(const char* const* user,
                                          const std::string& port,
                                          const std::string& credentials,
                                          const std::string& overlay) {
  std::vector<std::string> notes;
  for (const Override& o : overrides(port, credentials, overlay)) {
    std::optional<std::string_view> given;
    for (const char* const* entry = user; *entry != nullptr && !given;
         ++entry) {
      given = valueOf(*entry, o.variable);
    }
    if (!given || given->empty()) continue;
    notes.push_back(std::string(o.variable) + "=" + VisibleText(*given) +
                    " is replaced by " + VisibleText(o.value) +
                    " for the practice chat.");
  }
  return notes;
}

Result<pid_t> StartBot(const std::string& path,
                       const std::vector<std::string>& env,
                       const sigset_t& mask, Fd& output) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe"));
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull.valid()) return std::unexpected(ErrnoError("open /dev/null"));

  // Everything the child needs is made before fork: after it, only system
  // calls.
  std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : env) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(ErrnoError("fork"));
  if (pid == 0) {
    // The bot must not outlive the practice chat, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // A process group of its own: Ctrl-C at the terminal reaches the
    // practice chat alone, which passes it on as one SIGTERM. Two stop
    // signals would end the bot at once, without its clean stop.
    ::setpgid(0, 0);
    ::dup2(devNull.get(), STDIN_FILENO);
    ::dup2(writeEnd.get(), STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    constexpr std::string_view kFailed =
        "chorusdeck-practice: cannot start the bot\n";
    (void)!::write(STDERR_FILENO, kFailed.data(), kFailed.size());
    ::_exit(127);
  }
  output = std::move(readEnd);
  return pid;
}

int ReapBot(pid_t pid) {
  // The raw call: glibc 2.36 declares pidfd_open without C linkage.
  const Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exited.valid()) {
    pollfd p{exited.get(), POLLIN, 0};
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(kExitWait);
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) {
      ::kill(pid, SIGKILL);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return statusOf(status);
}

}  // namespace chorusdeck::practice
