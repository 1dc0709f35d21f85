#include "chat/run.h"

#include <thread>

#include "chat/connection.h"
#include "chat/handler.h"
#include "console/console.h"
#include "credentials/credentials.h"

namespace chorusdeck {

void Start(tuneBot& bot) {
  if (auto ok = ReadCredentials(bot); !ok) {
    printPlain(VisibleText(ok.error().message));  // it may quote a path
    printPlain("Aborting...");
    return;
  }
  if (!bot.UseTls) {
    printYellow(
        "[%s] Warning: plain-text connection to %s:%s; the login "
        "token goes out unencrypted.\n",
        timeStamp(), bot.Server, bot.Port);
  }
  for (;;) {
    Connect(bot);
    JoinChannel(bot);
    const Status watched = HandleChat(bot);
    if (watched) return;
    std::this_thread::sleep_for(bot.ReconnectPause);
    printPlain(watched.error());
    printPlain("Starting bot again...");
  }
}

}  // namespace chorusdeck
