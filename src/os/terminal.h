// The terminal the program writes to (a console, on Windows) as the system
// has it: its set-up, whether a descriptor is a terminal, whether its
// window waits at the end, and the clock and zone of the stamps on its
// lines. (console/ is the program's own printers.)
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace chorusdeck {

// The keys that end the input typed at a console, for texts that name
// them: Ctrl-D on POSIX terminals; Ctrl-Z at the start of a line, then
// Enter, in a Windows console.
#ifdef _WIN32
inline constexpr std::string_view kEndOfInputKeys = "Ctrl-Z, Enter";
#else
inline constexpr std::string_view kEndOfInputKeys = "Ctrl-D";
#endif

// Makes the console take the program's bytes as they are. Nothing to do on
// POSIX systems. On Windows: the standard streams in binary mode (text mode
// turns "\n" into "\r\n" and takes Ctrl-Z for the end), and so every
// descriptor opened after; a console's output code page UTF-8 and its
// colour sequences obeyed (virtual terminal processing), both given back
// as they were at exit. Each program calls it first thing in main.
void SetUpConsole();

// Whether a console is the program's own, the one Windows opened for it
// when it was started from Explorer: the program is the one process
// `attached` to it (GetConsoleProcessList's count), and its window is
// shown. In a terminal the shell is attached too; a child started without
// a window (the practice chat's bot) has a console of its own that no one
// sees, as a program under Wine in a Unix terminal has; 0 is no console.
inline constexpr bool IsOwnConsole(unsigned long attached, bool windowShown) {
  return attached == 1 && windowShown;
}

// Keeps the console's window open at the end of the program where the
// console is its own (IsOwnConsole, asked here, at the start), so that its
// last lines can be read: then every exit through a return from main or
// exit(), whatever the status, ends with "Press Enter to close this
// window." and waits for Enter. Only on Windows: nothing on POSIX systems.
// Each program calls it first thing in main, after SetUpConsole (so that
// the wait comes before the console is given back).
void HoldWindowAtExit();

// The current time in whole seconds since 1970, from the precise clock: a
// coarse one lags by up to a tick and would show a second that had already
// ended.
std::time_t CurrentSecond();

// A moment in the local zone, as the system has it.
struct LocalTime {
  std::tm clock{};   // the date and time of day; the zone fields unused
  std::string zone;  // its abbreviation as the system gives it, at most 17
                     // bytes, not checked ("CET"; on Windows the zone's
                     // long name, "W. Europe Standard Time"); may be empty
  long offset = 0;   // seconds east of UTC
};

// `t` in the local zone: localtime_r where the C library knows the zones
// (TZ and tzdata); on Windows the system's zone, whatever TZ says, as the
// C library there knows only American rules.
LocalTime LocalTimeOf(std::time_t t);

}  // namespace chorusdeck
