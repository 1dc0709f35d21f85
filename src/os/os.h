// The operating system's edge, the one module that knows which system the
// program runs on:
//   fd.h       the owner of a file descriptor, errno as an error value,
//              whole writes;
//   files.h    open directories, new files in them, locks with a deadline;
//   net.h      waits that a stop request ends, name resolution, this
//              machine's addresses;
//   process.h  broken pipes, core dumps, the stop signals.
#pragma once

#include "os/fd.h"
#include "os/files.h"
#include "os/net.h"
#include "os/process.h"
