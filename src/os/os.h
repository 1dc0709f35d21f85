// The operating system's edge, the one module that knows which system the
// program runs on. Each header has one implementation per system
// (NAME_posix.cc, NAME_windows.cc):
//   fd.h       the owner of a file descriptor, errno and the system's codes
//              as error values, reads and whole writes, the terminal check;
//   files.h    paths, the user's and the system's folders, file
//              information, opening files, directories and the at-style
//              calls in them, ReplaceFile, unique files, locks;
//   net.h      sockets, connects and listeners, waits that a stop request
//              ends, name resolution, addresses, the trusted roots;
//   process.h  broken pipes, core dumps, the stop signals and requests,
//              child processes, readers a poll loop can wait for, the
//              environment;
//   terminal.h the terminal's (console's) set-up, the local time and its
//              zone.
// http_wait.h, the overlay server's waits, is not included here: only the
// overlay's library has it. windows_text.h and windows_wait.h are the
// Windows files' own (UTF-8 and UTF-16, select's timeouts).
#pragma once

#include "os/fd.h"
#include "os/files.h"
#include "os/net.h"
#include "os/process.h"
#include "os/terminal.h"
