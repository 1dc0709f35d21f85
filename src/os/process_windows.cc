#include <fcntl.h>
#include <io.h>
#include <pthread.h>
#include <stdlib.h>
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "os/process.h"
#include "os/windows_text.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// After the console closed (or at a logoff or shutdown) the system ends the
// process once the handler returns, and at the latest after about five
// seconds: the handler gives the clean stop this long, a little less.
constexpr DWORD kCloseWaitMs = 4500;

// A kernel handle, closed on destruction. Empty: null.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

Error lastError(std::string_view context) {
  return SystemError(context, ::GetLastError());
}

// The name of the event another program sets to ask process `pid` to stop
// (ChildProcess::RequestStop): in this session's namespace.
std::wstring stopEventName(DWORD pid) {
  return L"Local\\chorusdeck-stop-" + std::to_wstring(pid);
}

// Where the stop requests go: the one StopSignals or StopRequests that
// runs. The console's handler runs in a thread the system starts for each
// event, and the stop event's waiter in a thread of its own; both deliver
// through here.
struct StopHub {
  std::mutex mutex;
  bool active = false;
  bool once = false;       // StopSignals: one request, then the end
  bool delivered = false;  // once: the request went out
  Socket write;            // the end the requests are written to
};

StopHub hub;

void deliver(int number) {
  const std::lock_guard lock(hub.mutex);
  if (!hub.active) return;
  if (hub.once) {
    // The second request: whoever asks twice means it.
    if (hub.delivered) ::TerminateProcess(::GetCurrentProcess(), 128 + number);
    hub.delivered = true;
  }
  const auto byte = static_cast<char>(number);
  (void)SendSome(hub.write.get(), &byte, 1);
  if (hub.once) (void)hub.write.Close();
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      deliver(kStopInterrupt);
      return TRUE;
    case CTRL_BREAK_EVENT:
      deliver(SIGBREAK);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      deliver(event == CTRL_CLOSE_EVENT ? kStopHangUp : kStopTerminate);
      // Returning ends the process: main's own return, when it comes
      // first, ends this thread with it.
      ::Sleep(kCloseWaitMs);
      return TRUE;
    default:
      return FALSE;
  }
}

// What StopSignals and StopRequests share on Windows: the read end of the
// requests, the named event another program may set, and the thread that
// waits for it.
struct StopSource {
  Socket read;
  Handle stopEvent;  // auto-reset: one request per SetEvent
  Handle quit;       // the waiter returns once it is set
  std::thread waiter;

  StopSource() = default;
  StopSource(StopSource&&) = default;
  // Only into one that runs no waiter.
  StopSource& operator=(StopSource&&) = default;
  ~StopSource() {
    if (!waiter.joinable()) return;
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    {
      const std::lock_guard lock(hub.mutex);
      hub.active = false;
      (void)hub.write.Close();
    }
    ::SetEvent(quit.get());
    waiter.join();
  }
};

Result<StopSource> startStopSource(bool once, std::string_view name) {
  const auto fail = [name](std::string_view call) {
    return std::unexpected(
        lastError(std::string(name) + ": " + std::string(call)));
  };
  auto pair = MakeSocketPair(std::string(name) + ": socket pair");
  if (!pair) return std::unexpected(pair.error());
  // StopSignalOf and Take look without waiting.
  u_long on = 1;
  if (::ioctlsocket(static_cast<SOCKET>(pair->first.get()), FIONBIO, &on) !=
      0) {
    return std::unexpected(SocketError(std::string(name) + ": ioctlsocket"));
  }
  StopSource source;
  source.read = std::move(pair->first);
  source.stopEvent = Handle(::CreateEventW(
      nullptr, FALSE, FALSE, stopEventName(::GetCurrentProcessId()).c_str()));
  if (!source.stopEvent.valid()) return fail("CreateEvent");
  source.quit = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!source.quit.valid()) return fail("CreateEvent");
  {
    const std::lock_guard lock(hub.mutex);
    if (hub.active) return Fail(std::string(name) + ": one runs already");
    hub.active = true;
    hub.once = once;
    hub.delivered = false;
    hub.write = std::move(pair->second);
  }
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    const Error error =
        lastError(std::string(name) + ": SetConsoleCtrlHandler");
    const std::lock_guard lock(hub.mutex);
    hub.active = false;
    (void)hub.write.Close();
    return std::unexpected(error);
  }
  source.waiter =
      std::thread([stop = source.stopEvent.get(), quit = source.quit.get()] {
        const HANDLE handles[2] = {stop, quit};
        while (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) ==
               WAIT_OBJECT_0) {
          deliver(kStopTerminate);
        }
      });
  return source;
}

// The first byte waiting on the non-blocking socket `fd`, taken out or
// only looked at; 0 when none waits.
int waitingByte(int fd, bool take) {
  if (fd < 0) return 0;
  unsigned char byte = 0;
  if (::recv(static_cast<SOCKET>(fd), reinterpret_cast<char*>(&byte), 1,
             take ? 0 : MSG_PEEK) != 1) {
    return 0;
  }
  return byte;
}

}  // namespace

void IgnoreBrokenPipes() {}

namespace {

// A crash ends the process here, with the exception's code as its status,
// before Windows Error Reporting (or a debugger set up to be started) could
// write a dump of its memory.
LONG WINAPI endAtOnce(EXCEPTION_POINTERS* exception) {
  ::TerminateProcess(::GetCurrentProcess(),
                     exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// Windows has no core files, and no way for a process to keep others of
// the same user from its memory: they may open it with PROCESS_VM_READ
// (an administrator's debugger too). What it does do: a crash ends the
// process at once, before Windows Error Reporting could write a dump of it
// (LocalDumps) or show a dialog, and no dialog for a missing drive waits
// for a click that would never come. A crash inside a debugger already
// attached is the debugger's. (abort() in a console program writes its
// message to standard error and asks no one.)
void NoCoreDumps() {
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS |
                 SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::SetUnhandledExceptionFilter(endAtOnce);
}

struct StopSignals::State {
  StopSource source;
};

StopSignals::StopSignals() : state_(std::make_unique<State>()) {}
StopSignals::StopSignals(StopSignals&& other) noexcept = default;
StopSignals::~StopSignals() = default;

Result<StopSignals> StopSignals::Start() {
  auto source = startStopSource(true, "StopSignals");
  if (!source) return std::unexpected(source.error());
  StopSignals stops;
  stops.state_->source = std::move(*source);
  return stops;
}

int StopSignals::fd() const { return state_ ? state_->source.read.get() : -1; }

int StopSignalOf(int stopFd) { return waitingByte(stopFd, false); }

std::string SignalName(int signo) {
  switch (signo) {
    case kStopHangUp:
      return "console close";
    case SIGINT:
      return "SIGINT";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGTERM:
      return "SIGTERM";
    case SIGBREAK:
      return "SIGBREAK";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal " + std::to_string(signo);
  }
}

struct StopRequests::State {
  StopSource source;
};

StopRequests::StopRequests() : state_(std::make_unique<State>()) {}
StopRequests::StopRequests(StopRequests&& other) noexcept = default;
StopRequests::~StopRequests() = default;

Result<StopRequests> StopRequests::Start() {
  auto source = startStopSource(false, "StopRequests");
  if (!source) return std::unexpected(source.error());
  StopRequests requests;
  requests.state_->source = std::move(*source);
  return requests;
}

int StopRequests::fd() const { return state_ ? state_->source.read.get() : -1; }

int StopRequests::Take() { return waitingByte(fd(), true); }

long ProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

Status CheckExecutable(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(WideText(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(lastError("cannot run " + path));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(
        SystemError("cannot run " + path, ERROR_ACCESS_DENIED));
  }
  return {};
}

const char* const* EnvironmentList() {
  static const char* const kNone[] = {nullptr};
  const char* const* list = _environ;
  return list != nullptr ? list : kNone;
}

// The C library has no empty values: "" removes the variable, as nullopt
// does. _putenv_s changes the process's environment too, which child
// processes get.
Status SetVariable(const std::string& name,
                   const std::optional<std::string>& value) {
  if (const errno_t rc = ::_putenv_s(name.c_str(), value ? value->c_str() : "");
      rc != 0) {
    return std::unexpected(ErrnoError("setenv " + name, rc));
  }
  return {};
}

namespace {

// One argument as the C runtime's command line parser reads it back:
// quoted when it holds a space, a tab or a quote or is empty, with the
// backslashes before a quote (and before the closing quote) doubled.
void appendArgument(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The environment block CreateProcessW takes: each entry and its NUL, and
// one more NUL.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;  // an empty one would end the block
    block += WideText(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The child's handle and this process's descriptor for one of its
// standard streams, as asked.
struct StreamEnds {
  Handle child;  // inheritable
  Fd parent;     // a CRT descriptor
};

Result<StreamEnds> streamEnds(ChildStream kind, DWORD standard,
                              bool childReads) {
  StreamEnds ends;
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (kind == ChildStream::kNull) {
    ends.child = Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherited, OPEN_EXISTING, 0, nullptr));
    if (!ends.child.valid()) return std::unexpected(lastError("open NUL"));
  } else if (kind == ChildStream::kPipe) {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) {
      return std::unexpected(lastError("CreatePipe"));
    }
    Handle readEnd(read);
    Handle writeEnd(write);
    ends.child = std::move(childReads ? readEnd : writeEnd);
    Handle parent = std::move(childReads ? writeEnd : readEnd);
    if (!::SetHandleInformation(ends.child.get(), HANDLE_FLAG_INHERIT,
                                HANDLE_FLAG_INHERIT)) {
      return std::unexpected(lastError("SetHandleInformation"));
    }
    const int fd =
        ::_open_osfhandle(reinterpret_cast<intptr_t>(parent.get()),
                          (childReads ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
    if (fd < 0) return std::unexpected(ErrnoError("_open_osfhandle"));
    (void)parent.release();  // the descriptor owns it now
    ends.parent = Fd(fd);
  } else {
    const HANDLE own = ::GetStdHandle(standard);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return ends;
    HANDLE copy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(),
                          &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      ends.child = Handle(copy);
    }
  }
  return ends;
}

// A list of attributes for CreateProcess, freed with it.
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list_, count, 0, &size)) {
      list_ = nullptr;
    }
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

struct ChildProcess::State {
  Handle process;
  Handle job;  // ends the child when it closes, with this process at the latest
  DWORD pid = 0;
  Fd input;
  Fd output;
  Fd error;
  std::optional<int> status;
};

ChildProcess::ChildProcess() : state_(std::make_unique<State>()) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!state_ || !state_->process.valid() || state_->status) return;
  Kill();
  (void)Wait(Clock::time_point::max());
}

Fd& ChildProcess::input() { return state_->input; }
Fd& ChildProcess::output() { return state_->output; }
Fd& ChildProcess::error() { return state_->error; }
long ChildProcess::id() const { return static_cast<long>(state_->pid); }

Result<ChildProcess> ChildProcess::Start(const ChildLaunch& launch) {
  if (launch.beforeExec) {
    return Fail("CreateProcess " + launch.program +
                ": no hook can run before exec here");
  }
  auto in = streamEnds(launch.input, STD_INPUT_HANDLE, true);
  if (!in) return std::unexpected(in.error());
  auto out = streamEnds(launch.output, STD_OUTPUT_HANDLE, false);
  if (!out) return std::unexpected(out.error());
  auto err = streamEnds(launch.error, STD_ERROR_HANDLE, false);
  if (!err) return std::unexpected(err.error());

  ChildProcess child;
  State& s = *child.state_;
  s.job = Handle(::CreateJobObjectW(nullptr, nullptr));
  if (!s.job.valid()) return std::unexpected(lastError("CreateJobObject"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(s.job.get(), JobObjectExtendedLimitInformation,
                                 &limits, sizeof limits)) {
    return std::unexpected(lastError("SetInformationJobObject"));
  }

  // Only the three standard handles go to the child, whatever else this
  // process has that may be inherited.
  std::vector<HANDLE> inherit;
  for (const Handle* h : {&in->child, &out->child, &err->child}) {
    if (h->valid()) inherit.push_back(h->get());
  }
  AttributeList attributes(1);
  if (attributes.get() == nullptr) {
    return std::unexpected(lastError("InitializeProcThreadAttributeList"));
  }
  if (!inherit.empty() &&
      !::UpdateProcThreadAttribute(
          attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
          inherit.data(), inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(lastError("UpdateProcThreadAttribute"));
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in->child.get();
  info.StartupInfo.hStdOutput = out->child.get();
  info.StartupInfo.hStdError = err->child.get();
  info.lpAttributeList = attributes.get();

  const std::wstring program = WideText(launch.program);
  std::wstring line;
  appendArgument(line, program);
  for (const std::string& arg : launch.arguments) {
    appendArgument(line, WideText(arg));
  }
  std::wstring env = environmentBlock(launch.environment);
  PROCESS_INFORMATION started{};
  // Suspended until it is in the job, so that nothing it starts escapes
  // the job. A console of its own, without a window: the Ctrl-C, Ctrl-Break
  // and close of this process's console reach this process alone.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                        !inherit.empty(),
                        CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                            EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                        env.data(), nullptr, &info.StartupInfo, &started)) {
    return std::unexpected(lastError("CreateProcess " + launch.program));
  }
  s.process = Handle(started.hProcess);
  const Handle thread(started.hThread);
  s.pid = started.dwProcessId;
  if (!::AssignProcessToJobObject(s.job.get(), s.process.get())) {
    const Error error = lastError("AssignProcessToJobObject");
    ::TerminateProcess(s.process.get(), 1);
    return std::unexpected(error);
  }
  ::ResumeThread(thread.get());
  s.input = std::move(in->parent);
  s.output = std::move(out->parent);
  s.error = std::move(err->parent);
  return child;
}

void ChildProcess::RequestStop() {
  State& s = *state_;
  if (!s.process.valid() || s.status) return;
  const Handle stop(
      ::OpenEventW(EVENT_MODIFY_STATE, FALSE, stopEventName(s.pid).c_str()));
  if (stop.valid() && ::SetEvent(stop.get())) return;
  ::TerminateProcess(s.process.get(), 128 + kStopTerminate);
}

void ChildProcess::Kill() {
  State& s = *state_;
  if (s.process.valid() && !s.status) ::TerminateProcess(s.process.get(), 137);
}

std::optional<int> ChildProcess::Wait(Clock::time_point deadline) {
  State& s = *state_;
  if (s.status) return s.status;
  if (!s.process.valid()) return 1;
  for (;;) {
    DWORD wait = INFINITE;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<DWORD>(
          std::clamp<std::int64_t>(left.count(), 0, 1'000'000'000));
    }
    const DWORD rc = ::WaitForSingleObject(s.process.get(), wait);
    if (rc == WAIT_OBJECT_0) break;
    if (rc == WAIT_TIMEOUT) {
      if (Clock::now() >= deadline) return std::nullopt;
      continue;
    }
    s.status = 1;
    return s.status;
  }
  DWORD code = 1;
  if (!::GetExitCodeProcess(s.process.get(), &code)) code = 1;
  s.status = static_cast<int>(code);
  return s.status;
}

namespace {

// What a PolledReader's thread shares with it: the thread keeps it alive
// for as long as it runs, which may be longer than the reader (a console
// read cannot always be called off).
struct ReaderShared {
  Socket write;  // the bytes read go out here; closed at the end
  Fd owned;      // the descriptor read, when the reader owns it
  HANDLE source = nullptr;
};

bool sendAll(int socket, const char* data, size_t size) {
  while (size > 0) {
    const long n = SendSome(socket, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads a console as UTF-16 and sends it as UTF-8; a character split
// between two reads (a surrogate pair) waits for its second half. Ctrl-Z
// at the start of a line ends the input, as it does for the C library.
void readConsole(ReaderShared& shared) {
  wchar_t wide[4096];
  std::wstring pending;
  bool lineStart = true;
  for (;;) {
    DWORD got = 0;
    if (!::ReadConsoleW(shared.source, wide, std::size(wide), &got, nullptr) ||
        got == 0) {
      return;
    }
    pending.append(wide, got);
    size_t whole = pending.size();
    if (whole > 0 && pending[whole - 1] >= 0xd800 &&
        pending[whole - 1] <= 0xdbff) {
      --whole;
    }
    if (lineStart && !pending.empty() && pending[0] == L'\x1a') return;
    const std::string utf8 =
        Utf8Text(std::wstring_view(pending).substr(0, whole));
    if (!utf8.empty()) lineStart = utf8.back() == '\n';
    pending.erase(0, whole);
    if (!sendAll(shared.write.get(), utf8.data(), utf8.size())) return;
  }
}

void readBytes(ReaderShared& shared) {
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(shared.source, buf, sizeof buf, &got, nullptr) ||
        got == 0) {
      return;  // the end, a closed pipe or an error: the end either way
    }
    if (!sendAll(shared.write.get(), buf, got)) return;
  }
}

void readInto(std::shared_ptr<ReaderShared> shared) {
  DWORD mode = 0;
  if (shared->source != nullptr && shared->source != INVALID_HANDLE_VALUE) {
    if (::GetConsoleMode(shared->source, &mode)) {
      readConsole(*shared);
    } else {
      readBytes(*shared);
    }
  }
  (void)shared->write.Close();
  (void)shared->owned.Close();
}

}  // namespace

struct PolledReader::State {
  Socket read;
  Handle thread;  // for calling off a read that waits
};

PolledReader::PolledReader() : state_(std::make_unique<State>()) {}
PolledReader::PolledReader(PolledReader&& other) noexcept = default;
PolledReader& PolledReader::operator=(PolledReader&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
PolledReader::~PolledReader() { Close(); }

namespace {

Status startReader(std::shared_ptr<ReaderShared> shared,
                   PolledReader::State& state) {
  auto pair = MakeSocketPair("PolledReader: socket pair");
  if (!pair) return std::unexpected(pair.error());
  state.read = std::move(pair->first);
  shared->write = std::move(pair->second);
  std::thread reader(readInto, shared);
  HANDLE copy = nullptr;
  if (::DuplicateHandle(
          ::GetCurrentProcess(), ::pthread_gethandle(reader.native_handle()),
          ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    state.thread = Handle(copy);
  }
  reader.detach();
  return {};
}

}  // namespace

Result<PolledReader> PolledReader::Start(Fd fd) {
  auto shared = std::make_shared<ReaderShared>();
  shared->source = reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()));
  shared->owned = std::move(fd);
  PolledReader reader;
  if (auto ok = startReader(shared, *reader.state_); !ok) {
    return std::unexpected(ok.error());
  }
  return reader;
}

Result<PolledReader> PolledReader::StandardInput() {
  auto shared = std::make_shared<ReaderShared>();
  shared->source = ::GetStdHandle(STD_INPUT_HANDLE);
  PolledReader reader;
  if (auto ok = startReader(shared, *reader.state_); !ok) {
    return std::unexpected(ok.error());
  }
  return reader;
}

int PolledReader::fd() const { return state_ ? state_->read.get() : -1; }

long PolledReader::Read(char* data, std::size_t size) {
  const long n = ReceiveSome(fd(), data, size);
  if (n < 0 && (SocketWouldBlock() || SocketInterrupted())) return -1;
  return n < 0 ? 0 : n;
}

void PolledReader::Close() {
  if (!state_) return;
  // The thread's next send fails; a read it waits in is called off where
  // the system can.
  (void)state_->read.Close();
  if (state_->thread.valid()) {
    ::CancelSynchronousIo(state_->thread.get());
    state_->thread.reset();
  }
}

int WaitReadable(std::span<const int> fds, std::span<bool> ready,
                 int timeoutMs) {
  std::vector<WSAPOLLFD> polled;
  std::vector<size_t> at;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (i < ready.size()) ready[i] = false;
    if (fds[i] < 0) continue;
    polled.push_back({static_cast<SOCKET>(fds[i]), POLLRDNORM, 0});
    at.push_back(i);
  }
  if (polled.empty()) {
    if (timeoutMs < 0) {
      ::WSASetLastError(WSAEINVAL);
      return -1;
    }
    ::Sleep(static_cast<DWORD>(timeoutMs));
    return 0;
  }
  const int n = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()),
                          timeoutMs < 0 ? -1 : timeoutMs);
  if (n <= 0) return n;
  for (size_t k = 0; k < polled.size(); ++k) {
    if (at[k] < ready.size()) ready[at[k]] = polled[k].revents != 0;
  }
  return n;
}

}  // namespace chorusdeck
