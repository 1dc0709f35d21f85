#include "practice/bot_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "console/console.h"
#include "os/os.h"
#include "practice/eventsub_session.h"
#include "practice/practice.h"

namespace chorusdeck::practice {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// After its output has ended, how long the bot may take to exit.
constexpr std::chrono::nanoseconds kExitWait = 5s;

// A variable the practice chat sets for the bot itself, and its value.
struct Override {
  // A view, not a copy: the names come from string literals and a constant, which outlive the
  // list, so they can still be returned once the list itself is destroyed.
  std::string_view variable;
  std::string value;
};

// The one list of what the practice chat replaces, in the order it is set.
// Over EventSub one port serves the identity service, the API and the
// WebSocket; the chat service's names it too, so that the bot never
// reaches the real one.
std::vector<Override> overrides(const BotPlaces& places) {
  const std::string& port = places.port;
  std::vector<Override> list = {
      {"CHORUSDECK_SERVER", "irc://127.0.0.1:" + port},
      {"TWITCH_OAUTH_JSON", places.credentials},
      {"CHORUSDECK_OVERLAY", "127.0.0.1:" + places.overlay},
      {kStateVariable, places.state},
  };
  if (places.transport == Transport::kEventSub) {
    const std::string http = "http://127.0.0.1:" + port;
    list.push_back({"CHORUSDECK_TRANSPORT", "eventsub"});
    list.push_back({"CHORUSDECK_EVENTSUB_SERVER",
                    "ws://127.0.0.1:" + port + std::string(kEventSubPath)});
    list.push_back({"CHORUSDECK_API_SERVER", http});
    list.push_back({"CHORUSDECK_AUTH_SERVER", http});
    // The channel owner's throwaway login, in place of the streamer's own,
    // for the channel-point reward.
    if (!places.broadcaster.empty()) {
      list.push_back({"TWITCH_BROADCASTER_OAUTH_JSON", places.broadcaster});
    }
  }
  return list;
}

// The value of `entry` ("NAME=value") when it sets `variable`.
std::optional<std::string_view> valueOf(std::string_view entry,
                                        std::string_view variable) {
  // The size test must come before the index, since an entry that is just the name has no
  // character after it. The '=' test keeps longer names apart: CHORUSDECK_SERVER_X=1 starts with
  // CHORUSDECK_SERVER, but its character at index 17 is '_', so it does not match.
  if (!entry.starts_with(variable) || entry.size() == variable.size() ||
      entry[variable.size()] != '=') {
    return std::nullopt;
  }
  return entry.substr(variable.size() + 1);
}

}  // namespace

Result<std::string> BotPath() {
  auto self = ExecutablePath("the practice chat's own path");
  if (!self) return std::unexpected(self.error());
  const std::string path = JoinPath(
      DirectoryOf(*self), "chorusdeck" + std::string(kExecutableSuffix));
  if (auto ok = CheckExecutable(path); !ok) {
    return std::unexpected(ok.error());
  }
  return path;
}

std::vector<std::string> BotEnvironment(const char* const* user,
                                        const BotPlaces& places) {
  const std::vector<Override> ours = overrides(places);
  std::vector<std::string> env;
  // Every matching entry is dropped, duplicates included, so the child sees one value for each
  // replaced variable, whichever duplicate a lookup would pick.
  for (const char* const* entry = user; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (std::ranges::any_of(ours, [text](const Override& o) {
          return valueOf(text, o.variable).has_value();
        })) {
      continue;
    }
    env.emplace_back(text);
  }
  for (const Override& o : ours) {
    env.push_back(std::string(o.variable) + "=" + o.value);
  }
  return env;
}

std::vector<std::string> ReplacedSettings(const char* const* user,
                                          const BotPlaces& places) {
  std::vector<std::string> notes;
  for (const Override& o : overrides(places)) {
    std::optional<std::string_view> given;
    // The search ends at the first entry that sets the variable, even to an empty value; a later
    // duplicate is then not reported.
    for (const char* const* entry = user; *entry != nullptr && !given;
         ++entry) {
      given = valueOf(*entry, o.variable);
    }
    if (!given || given->empty() || *given == o.value) continue;
    notes.push_back(std::string(o.variable) + "=" + VisibleText(*given) +
                    " is replaced by " + VisibleText(o.value) +
                    " for the practice chat.");
  }
  return notes;
}

std::vector<std::string_view> ReplacedVariables(Transport transport,
                                                bool reward) {
  BotPlaces places;
  places.transport = transport;
  // The list names the broadcaster variable only when its file is not empty, so any non-empty text
  // will do; the values are discarded here.
  if (reward) places.broadcaster = "-";
  std::vector<std::string_view> names;
  for (const Override& entry : overrides(places)) {
    names.push_back(entry.variable);
  }
  return names;
}

std::string SessionHelp(Transport transport, bool reward) {
  return CommandsText() + SettingsText(ReplacedVariables(transport, reward));
}

Setting PracticeTransportSetting(Transport& transport) {
  return {.variable = "CHORUSDECK_TRANSPORT",
          .apply = ParsedInto(ParseTransport, transport),
          .value = "irc|eventsub",
          .help =
              "irc (default): the practice chat stands in for the chat "
              "service; eventsub: for EventSub, the API and the identity "
              "service, and the bot reads and writes chat through them"};
}

Result<ChildProcess> StartBot(const std::string& path,
                              const std::vector<std::string>& env) {
  ChildLaunch launch;
  launch.program = path;
  launch.environment = env;
  launch.input = ChildStream::kNull;
  launch.output = ChildStream::kPipe;
  launch.error = ChildStream::kInherit;
  launch.cannotStart = "chorusdeck-practice: cannot start the bot\n";
  return ChildProcess::Start(launch);
}

int ReapBot(ChildProcess& bot) {
  // An empty result, whatever its cause, leads to the kill. The second wait has no practical
  // deadline, because the killed child must still be collected for its status.
  if (const auto status = bot.Wait(Clock::now() + kExitWait)) return *status;
  bot.Kill();
  return bot.Wait(Clock::time_point::max()).value_or(1);
}

}  // namespace chorusdeck::practice
