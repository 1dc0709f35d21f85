// The practice chat: stands in for the chat service on 127.0.0.1, starts
// the bot beside this executable against it, and gives the person at the
// keyboard a viewer's seat. This file is the start-up: the arguments, the
// pieces wired in order, and the exit status (the bot's own, or 1).
#include <signal.h>

#include <string>
#include <string_view>

#include "console/console.h"
#include "os/os.h"
#include "practice/bot_process.h"
#include "practice/loopback.h"
#include "practice/practice.h"
#include "practice/session.h"
#include "practice/temp_credentials.h"

extern char** environ;

namespace chorusdeck::practice {
namespace {

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      WriteConsole(
          "chorusdeck-practice - try the chorusdeck bot in a stand-in chat on "
          "127.0.0.1,\nwith no account and no internet. Usage: "
          "chorusdeck-practice\n");
      WriteConsole(kCommands);
      return 0;
    }
  }
  auto bot = BotPath();
  if (!bot) {
    Note(bot.error().message);
    return 1;
  }
  std::string port;
  auto listener = ListenOnLoopback(port);
  if (!listener) {
    Note(listener.error().message);
    return 1;
  }
  TempCredentials credentials;
  if (auto ok = credentials.Create(TempDirectory()); !ok) {
    Note(ok.error().message);
    return 1;
  }

  // The signals that end the session arrive as a descriptor in the loop;
  // the bot gets the previous mask back.
  sigset_t previous;
  auto signals = CatchStopSignals(previous);
  if (!signals) {
    Note(signals.error().message);
    return 1;
  }

  const std::string overlay = OverlayPort();
  WriteConsole(
      "Chorusdeck practice chat: the bot runs against a stand-in for the "
      "Twitch chat\non 127.0.0.1:" +
      port + ", with no account and no internet.\n");
  WriteConsole("The overlay: http://127.0.0.1:" + overlay +
               "/ (open it in a browser and watch the cards land)\n");
  for (const std::string& note :
       ReplacedSettings(environ, port, credentials.path(), overlay)) {
    Note(note);
  }
  WriteConsole(kCommands);

  Fd output;
  const auto pid =
      StartBot(*bot, BotEnvironment(environ, port, credentials.path(), overlay),
               previous, output);
  if (!pid) {
    Note(pid.error().message);
    return 1;
  }
  const bool ok = RunSession(*listener, output, *signals, *pid);
  if (!ok) ::kill(*pid, SIGTERM);
  const int status = ReapBot(*pid);
  Note("chorusdeck exited with status " + std::to_string(status) + ".");
  return ok ? status : 1;
}

}  // namespace
}  // namespace chorusdeck::practice

int main(int argc, char** argv) {
  // Before the first line is printed: MSG_NOSIGNAL covers the sockets;
  // SIGPIPE ignored covers a closed standard output too.
  chorusdeck::IgnoreBrokenPipes();
  return chorusdeck::practice::run(argc, argv);
}
