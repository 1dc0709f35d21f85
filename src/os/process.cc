// The portable part of process.h: the order of a program's first steps.
#include "os/process.h"

#include "os/terminal.h"

namespace chorusdeck {

Result<StopSignals> StartGuarded() {
  SetUpConsole();
  HoldWindowAtExit();
  IgnoreBrokenPipes();
  NoCoreDumps();
  return StopSignals::Start();
}

}  // namespace chorusdeck
