#include "chat/run.h"

#include <algorithm>

#include "auth/store.h"
#include "auth/upkeep.h"
#include "backoff/backoff.h"
#include "chat/bot_settings.h"
#include "chat/connection.h"
#include "chat/eventsub/transport.h"
#include "chat/handler.h"
#include "console/console.h"
#include "credentials/credentials.h"
#include "os/files.h"
#include "os/net.h"

namespace chorusdeck {
namespace {

void tellWhereTheNamesCameFrom(const tuneBot& bot) {
  if (bot.options.NickSource == NameSource::kLogin) {
    printYellow(
        "[%s] Chatting as %s, the logged-in account's name; set "
        "CHORUSDECK_NICK for another.\n",
        timeStamp(), bot.Name);
  }
  if (bot.options.ChannelSource == NameSource::kLogin) {
    printYellow(
        "[%s] Joining #%s, the logged-in account's own channel; set "
        "CHORUSDECK_CHANNEL for another.\n",
        timeStamp(), bot.Channel);
  } else if (bot.options.ChannelSource == NameSource::kChannelMember) {
    printYellow(
        "[%s] Joining #%s, the channel the credentials file names; set "
        "CHORUSDECK_CHANNEL for another.\n",
        timeStamp(), bot.Channel);
  }
}

}  // namespace

std::chrono::nanoseconds PauseBeforeLogin(
    std::chrono::nanoseconds reconnectPause, int rejections, bool renewed) {
  if (rejections == 0) return reconnectPause;
  // A new token is tried at once, the first time; a login refused again
  // and again, with a new token or without, waits longer each time, never
  // spinning.
  if (renewed && rejections == 1) return std::chrono::nanoseconds(0);
  const auto cap =
      std::min(reconnectPause * 32, std::max(reconnectPause, kRetryMaxWait));
  return Backoff(reconnectPause, cap, rejections);
}

int LoadLogin(tuneBot& bot) {
  if (auto ok = ReadCredentials(bot.PrivatePath, bot.Credentials); !ok) {
    printPlain(VisibleText(ok.error().message));  // it may quote a path
    printPlain("Aborting...");
    return 1;
  }
  // Once, before the first login: a file changed later changes the token,
  // never the nick or the channel.
  if (auto ok = ApplyLoginDefaults(bot); !ok) {
    printPlain(ok.error());
    return 2;
  }
  WarnIfOthersCanRead(bot.PrivatePath);
  WarnIfOthersCanReplace(bot.PrivatePath);
  tellWhereTheNamesCameFrom(bot);
  return 0;
}

int RunLoggedIn(tuneBot& bot) {
  if (bot.options.transport == Transport::kEventSub) {
    AuthServer auth = bot.options.Auth;
    auth.stopFd = bot.stopFd;
    TokenUpkeep upkeep(bot.PrivatePath, *bot.Credentials, auth,
                       bot.options.Upkeep);
    if (upkeep.KeepsLoginAlive()) WarnIfPlainText(bot.options.Auth);
    return RunEventSubChat(bot, upkeep);
  }
  if (!bot.options.reward.title.empty()) {
    printWarning(
        "[%s] CHORUSDECK_REWARD needs CHORUSDECK_TRANSPORT=eventsub: the bot "
        "starts without the channel-point reward.\n",
        timeStamp());
  }
  if (!bot.options.UseTls) {
    printWarning(
        "[%s] Warning: plain-text connection to %s:%s; the login "
        "token goes out unencrypted.\n",
        timeStamp(), bot.Server, bot.Port);
  }
  AuthServer auth = bot.options.Auth;
  auth.stopFd = bot.stopFd;  // a stop ends the upkeep's waits too
  TokenUpkeep upkeep(bot.PrivatePath, *bot.Credentials, auth,
                     bot.options.Upkeep);
  if (upkeep.KeepsLoginAlive()) WarnIfPlainText(bot.options.Auth);
  int rejections = 0;  // logins refused in a row
  for (;;) {
    // A refresh of the login (in ForLogin or AfterRejectedLogin) is given
    // a few seconds after a stop request: the old refresh token is spent
    // once it is asked for, and only the answer, saved, keeps the streamer
    // logged in. The stop is seen right after it.
    if (StopRequested(bot.stopFd)) {
      StopOnRequest(bot);
      return 0;
    }
    *bot.Credentials = upkeep.ForLogin();
    Connect(bot);
    if (!bot.conn.open()) {  // Connect gives up only for a stop request
      StopOnRequest(bot);
      return 0;
    }
    JoinChannel(bot);
    upkeep.WatchWhileConnected();
    const Status watched = HandleChat(bot);
    upkeep.StopWatching();
    // It shows the bot offline.
    if (bot.dockTurn) (void)bot.dockTurn(bot, std::chrono::steady_clock::now());
    if (watched) return 0;
    rejections = bot.session.loginRejected ? rejections + 1 : 0;
    const bool renewed = rejections > 0 && upkeep.KeepsLoginAlive() &&
                         upkeep.AfterRejectedLogin();
    if (!Pause(bot.stopFd, PauseBeforeLogin(bot.options.ReconnectPause,
                                            rejections, renewed))) {
      StopOnRequest(bot);
      return 0;
    }
    printPlain(watched.error());
    printPlain("Starting bot again...");
  }
}

int Start(tuneBot& bot) {
  if (const int status = LoadLogin(bot); status != 0) return status;
  return RunLoggedIn(bot);
}

}  // namespace chorusdeck
