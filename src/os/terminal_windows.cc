/*
 * Sets up the Windows console for the program's bytes, can hold its window open at the end, and
 * supplies the clock and zone for stamps. What the set-up changes is recorded in one shared
 * record, which an exit handler uses to undo it. The wait for Enter is an exit handler too, and as
 * such handlers run last registered first, registering it after the set-up makes it run while the
 * console is still set up. Times travel as 64-bit tick counts between time_t and the Windows
 * structures.
 */
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <iterator>
#include <mutex>
#include <string_view>

#include "os/fd.h"
#include "os/terminal.h"
#include "os/windows_text.h"

namespace chorusdeck {
namespace {

// FILETIME's ticks (100 ns since 1601) at 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// What SetUpConsole changed, to be given back at exit: the console is the
// user's, and outlives the program.
struct ConsoleBefore {
  // 0 means there is no code page to put back.
  UINT outputCodePage = 0;
  HANDLE handles[2] = {nullptr, nullptr};  // standard output and error
  DWORD modes[2] = {0, 0};
  bool changed[2] = {false, false};
};

ConsoleBefore before;

void giveBack() {
  for (int i = 0; i < 2; ++i) {
    if (before.changed[i]) ::SetConsoleMode(before.handles[i], before.modes[i]);
  }
  if (before.outputCodePage != 0) ::SetConsoleOutputCP(before.outputCodePage);
}

// The high half is widened before the shift; shifting it as a 32-bit DWORD would lose it.
std::int64_t ticksOf(const FILETIME& t) {
  return static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

FILETIME fileTimeOf(std::int64_t ticks) {
  const auto bits = static_cast<std::uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(bits & 0xffffffffU),
                  static_cast<DWORD>(bits >> 32)};
}

bool isLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Counts from 0, as tm_yday does: 1 March 2024 is 59 + 1 - 1 = 59, and one more for the leap day,
// 60.
int dayOfYear(const SYSTEMTIME& t) {
  static constexpr int kBefore[12] = {0,   31,  59,  90,  120, 151,
                                      181, 212, 243, 273, 304, 334};
  int day = kBefore[(t.wMonth - 1) % 12] + t.wDay - 1;
  if (t.wMonth > 2 && isLeap(t.wYear)) ++day;
  return day;
}

constexpr std::string_view kClosePrompt = "Press Enter to close this window.";

// The console itself, not the standard streams, which may lead elsewhere;
// empty when there is none.
Fd openConsole(const wchar_t* name) {
  const HANDLE h = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fd();
  Fd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY));
  // A descriptor that was made owns the handle and closes it; only when none was made must the
  // handle be closed here.
  if (!fd.valid()) ::CloseHandle(h);
  return fd;
}

void waitForEnter() {
  const Fd out = openConsole(L"CONOUT$");
  const Fd in = openConsole(L"CONIN$");
  if (!out.valid() || !in.valid()) return;
  // Unwritten, the prompt is missed; the wait is still the right end.
  (void)WriteFully(out.get(), kClosePrompt, "CONOUT$");
  const auto input = reinterpret_cast<HANDLE>(::_get_osfhandle(in.get()));
  // Keys typed while the program ran must not answer for the reader.
  ::FlushConsoleInputBuffer(input);
  ::SetConsoleMode(
      input, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  // A line longer than the buffer comes in parts: until its end. A closed
  // window or Ctrl-C fails the read, and the system ends the process.
  wchar_t line[256];
  DWORD got = 0;
  // A typed line of 300 characters takes two reads: the first 256 hold no newline, so the loop
  // reads on.
  while (::ReadConsoleW(input, line, std::size(line), &got, nullptr) &&
         got > 0 &&
         std::wstring_view(line, got).find(L'\n') == std::wstring_view::npos) {
  }
}

}  // namespace

void HoldWindowAtExit() {
  // Two slots are enough: with more processes attached the call returns how many there are, which
  // is still not 1.
  DWORD attached[2];
  const DWORD count = ::GetConsoleProcessList(attached, std::size(attached));
  static std::once_flag once;
  const HWND window = ::GetConsoleWindow();
  if (IsOwnConsole(count, window != nullptr && ::IsWindowVisible(window))) {
    std::call_once(once, [] { std::atexit(waitForEnter); });
  }
}

void SetUpConsole() {
  for (const int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
  _fmode = _O_BINARY;
  static std::once_flag once;
  std::call_once(once, [] {
    const UINT codePage = ::GetConsoleOutputCP();
    if (codePage != 0 && codePage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
      before.outputCodePage = codePage;
    }
    const DWORD streams[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 2; ++i) {
      const HANDLE h = ::GetStdHandle(streams[i]);
      DWORD mode = 0;
      // GetConsoleMode fails for a file or a pipe, so redirected streams are left alone. When both
      // streams lead to the same console, the second finds the flag already set and is skipped, so
      // the changed mode is never saved as the one to restore.
      if (h == nullptr || h == INVALID_HANDLE_VALUE ||
          !::GetConsoleMode(h, &mode) ||
          (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        continue;
      }
      if (::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        before.handles[i] = h;
        before.modes[i] = mode;
        before.changed[i] = true;
      }
    }
    std::atexit(giveBack);
  });
}

std::time_t CurrentSecond() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  return static_cast<std::time_t>((ticksOf(now) - kUnixEpochTicks) /
                                  kTicksPerSecond);
}

LocalTime LocalTimeOf(std::time_t t) {
  const std::int64_t ticks =
      static_cast<std::int64_t>(t) * kTicksPerSecond + kUnixEpochTicks;
  const FILETIME utcFile = fileTimeOf(ticks);
  SYSTEMTIME utc{};
  SYSTEMTIME clock{};
  TIME_ZONE_INFORMATION zone{};
  const DWORD kind = ::GetTimeZoneInformation(&zone);
  LocalTime local;
  // A time before 1601 gives negative ticks, which this call refuses; the caller then gets a
  // zeroed clock, no zone name and offset 0.
  if (!::FileTimeToSystemTime(&utcFile, &utc)) return local;
  clock = utc;
  FILETIME localFile = utcFile;
  if (kind != TIME_ZONE_ID_INVALID &&
      ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &clock) &&
      ::SystemTimeToFileTime(&clock, &localFile)) {
    // The local clock is read back as if it were UTC, so the difference is the offset: 12:00 UTC
    // shown as 14:00 gives 7200.
    local.offset =
        static_cast<long>((ticksOf(localFile) - ticks) / kTicksPerSecond);
    // Windows counts bias in minutes to add to local time to reach UTC, hence the sign. With Bias
    // -60 and StandardBias 0, standard is 3600, and an offset of 7200 means daylight time.
    const long standard = -(zone.Bias + zone.StandardBias) * 60L;
    const bool daylight = local.offset != standard;
    local.clock.tm_isdst = daylight ? 1 : 0;
    const WCHAR* name = daylight ? zone.DaylightName : zone.StandardName;
    // The name arrays hold 32 characters, and the bound keeps the length within them.
    local.zone = Utf8Text(std::wstring_view(name, ::wcsnlen(name, 32)));
    if (local.zone.size() > 17) local.zone.resize(17);
  } else {
    // The first conversion may have filled the clock before the second failed; UTC is put back so
    // that it agrees with the offset of 0.
    clock = utc;
  }
  local.clock.tm_year = clock.wYear - 1900;
  local.clock.tm_mon = clock.wMonth - 1;
  local.clock.tm_mday = clock.wDay;
  local.clock.tm_hour = clock.wHour;
  local.clock.tm_min = clock.wMinute;
  local.clock.tm_sec = clock.wSecond;
  local.clock.tm_wday = clock.wDayOfWeek;
  local.clock.tm_yday = dayOfYear(clock);
  return local;
}

}  // namespace chorusdeck
