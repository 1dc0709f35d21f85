// chorusdeck-login: the device code login; everything is in login/login.h.
#include "login/login.h"
#include "os/os.h"

int main(int argc, char** argv) {
  // A closed standard output must give EPIPE on a console write, not end
  // the program before it has written the credentials file.
  chorusdeck::IgnoreBrokenPipes();
  return chorusdeck::RunLogin(argc, argv);
}
