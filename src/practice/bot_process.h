// The bot as a child process: found, started with its output piped, reaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/eventsub/settings.h"
#include "error.h"
#include "os/os.h"
#include "settings/settings.h"

namespace chorusdeck::practice {

// The bot's path: "chorusdeck" (on Windows "chorusdeck.exe") in this
// executable's real directory. Fails when this executable's path cannot be
// had or the bot there cannot be run.
[[nodiscard]] Result<std::string> BotPath();

// The variable of the state folder, which keeps the overlay's key:
// XDG_STATE_HOME; on Windows LOCALAPPDATA.
inline constexpr std::string_view kStateVariable =
    kWindows ? "LOCALAPPDATA" : "XDG_STATE_HOME";

// Where the practice chat points the bot: its stand-in on 127.0.0.1:`port`
// (for the chat service, or over EventSub for EventSub, the API and the
// identity service), the throwaway `credentials` file, the overlay on
// 127.0.0.1:`overlay`, the throwaway `state` folder (so that the practice
// bot's overlay key is a throwaway one, never the streamer's), and with
// the channel-point reward the channel owner's throwaway `broadcaster`
// file.
struct BotPlaces {
  std::string port;
  std::string credentials;
  std::string overlay;
  std::string state;
  Transport transport = Transport::kIrc;
  std::string broadcaster;  // empty: no reward
};

// `user` (a list like environ, ended by a null pointer) without its
// CHORUSDECK_SERVER, TWITCH_OAUTH_JSON, CHORUSDECK_OVERLAY and
// kStateVariable, then the practice chat's own values of them from
// `places`. Over EventSub also CHORUSDECK_TRANSPORT (eventsub),
// CHORUSDECK_EVENTSUB_SERVER (ws://127.0.0.1:PORT/ws),
// CHORUSDECK_API_SERVER and CHORUSDECK_AUTH_SERVER (http://127.0.0.1:PORT),
// and with a broadcaster file TWITCH_BROADCASTER_OAUTH_JSON. Never fails.
std::vector<std::string> BotEnvironment(const char* const* user,
                                        const BotPlaces& places);

// What BotEnvironment replaces that the streamer set: for each of those
// variables whose first entry in `user` is not empty (the value
// getenv would give) nor the practice chat's own, in the same order,
// "NAME=VALUE is replaced by OURS for the practice chat." with both values made
// visible. Never fails.
std::vector<std::string> ReplacedSettings(const char* const* user,
                                          const BotPlaces& places);

// The variables BotEnvironment replaces, in its order, with the
// channel-point reward's when `reward`.
std::vector<std::string_view> ReplacedVariables(
    Transport transport = Transport::kIrc, bool reward = false);

// What the practice chat shows at its start and on /help: CommandsText and
// the SettingsText of ReplacedVariables.
std::string SessionHelp(Transport transport = Transport::kIrc,
                        bool reward = false);

// The practice chat's own row of CHORUSDECK_TRANSPORT: which service it
// stands in for, and so the bot's transport.
Setting PracticeTransportSetting(Transport& transport);

// Starts the bot at `path` with the environment `env`, its input from the
// null device, its standard output into a pipe whose read end is the
// child's output(), and the console's and the terminal's stop requests
// kept from it (see ChildProcess); the bot is stopped should this process
// end first. Fails when the pipe, the null device or the start fails; on
// POSIX systems a bot that cannot be executed says so on standard error and
// exits with 127.
[[nodiscard]] Result<ChildProcess> StartBot(
    const std::string& path, const std::vector<std::string>& env);

// Waits for the bot to exit, killing it should it take longer than 5
// seconds (on Linux without a pidfd, it waits as long as it takes).
// Returns the status to pass on: the bot's own, 128 + the signal that ended
// it, or 1 when it cannot be waited for.
int ReapBot(ChildProcess& bot);

}  // namespace chorusdeck::practice
