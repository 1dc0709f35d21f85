#include "chat/run.h"

#include <algorithm>

#include "auth/upkeep.h"
#include "backoff/backoff.h"
#include "chat/connection.h"
#include "chat/handler.h"
#include "console/console.h"
#include "credentials/credentials.h"
#include "os/os.h"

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
  TokenUpkeep upkeep(bot.PrivatePath, *bot.Credentials, bot.Auth, bot.Upkeep);
  if (upkeep.KeepsLoginAlive()) WarnIfPlainText(bot.Auth);
  int rejections = 0;  // logins refused in a row
  for (;;) {
    // A refresh of the login (in ForLogin or AfterRejectedLogin) is never
    // cut short: the old refresh token is spent once it is asked for, and
    // only the answer, saved, keeps the streamer logged in. A stop request
    // that comes meanwhile is seen right after it.
    if (StopRequested(bot.stopFd)) {
      StopOnRequest(bot);
      return;
    }
    *bot.Credentials = upkeep.ForLogin();
    Connect(bot);
    if (!bot.conn.open()) {  // Connect gives up only for a stop request
      StopOnRequest(bot);
      return;
    }
    bot.loginRejected = false;
    JoinChannel(bot);
    upkeep.WatchWhileConnected();
    const Status watched = HandleChat(bot);
    upkeep.StopWatching();
    if (watched) return;
    std::chrono::nanoseconds pause = bot.ReconnectPause;
    rejections = bot.loginRejected ? rejections + 1 : 0;
    if (rejections > 0 && upkeep.KeepsLoginAlive()) {
      // A new token is tried at once, the first time; a login refused
      // again and again waits longer each time, never spinning.
      const bool renewed = upkeep.AfterRejectedLogin();
      const auto cap = std::min(bot.ReconnectPause * 32,
                                std::max(bot.ReconnectPause, kRetryMaxWait));
      pause = renewed && rejections == 1
                  ? std::chrono::nanoseconds(0)
                  : Backoff(bot.ReconnectPause, cap, rejections);
    }
    if (!Pause(bot.stopFd, pause)) {
      StopOnRequest(bot);
      return;
    }
    printPlain(watched.error());
    printPlain("Starting bot again...");
  }
}

}  // namespace chorusdeck
