// chorusdeck-login: the device code login; everything is in login/login.h.
#include "console/console.h"
#include "login/login.h"
#include "os/os.h"

int main(int argc, char** argv) {
  // Before the first line, a token or a thread: see StartGuarded. SIGINT,
  // SIGTERM and SIGHUP become one stop request that every wait of the login
  // sees.
  const auto stops = chorusdeck::StartGuarded();
  if (!stops) chorusdeck::printPlain(stops.error());
  return chorusdeck::RunLogin(argc, argv, stops ? stops->fd() : -1);
}
