// chorusdeck-login: the device code login; everything is in login/login.h.
#include <signal.h>

#include "login/login.h"

int main(int argc, char** argv) {
  // A closed standard output must give EPIPE on a console write, not end
  // the program before it has written the credentials file.
  ::signal(SIGPIPE, SIG_IGN);
  return chorusdeck::RunLogin(argc, argv);
}
