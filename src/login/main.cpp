// chorusdeck-login: the device code login; everything is in login/login.h.
#include "console/console.h"
#include "login/login.h"
#include "os/os.h"
#include "os/terminal.h"

int main(int argc, char** argv) {
  // Before the first line is printed: the console takes the bytes as they
  // are written.
  chorusdeck::SetUpConsole();
  // Started from Explorer, the window would close before its last lines
  // could be read.
  chorusdeck::HoldWindowAtExit();
  // A closed standard output must give EPIPE on a console write, not end
  // the program before it has written the credentials file.
  chorusdeck::IgnoreBrokenPipes();
  // Before a token arrives: it must reach no core file, no other process.
  chorusdeck::NoCoreDumps();
  // Before any thread exists: SIGINT, SIGTERM and SIGHUP become one stop
  // request that every wait of the login sees.
  const auto stops = chorusdeck::StopSignals::Start();
  if (!stops) chorusdeck::printPlain(stops.error());
  return chorusdeck::RunLogin(argc, argv, stops ? stops->fd() : -1);
}
