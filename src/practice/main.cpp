// The practice chat: stands in for the chat service on 127.0.0.1, starts
// the bot beside this executable against it, and gives the person at the
// keyboard a viewer's seat. This file is the start-up: the arguments, the
// pieces wired in order, and the exit status (the bot's own, or 1).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "ascii/ascii.h"
#include "chat/bot.h"
#include "chat/bot_settings.h"
#include "chat/eventsub/settings.h"
#include "console/console.h"
#include "os/os.h"
#include "os/terminal.h"
#include "overlay/overlay.h"
#include "overlay/overlay_key.h"
#include "practice/api_stand_in.h"
#include "practice/bot_process.h"
#include "practice/eventsub_session.h"
#include "practice/loopback.h"
#include "practice/practice.h"
#include "practice/session.h"
#include "practice/temp_credentials.h"
#include "settings/settings.h"

namespace chorusdeck::practice {
namespace {

constexpr std::string_view kUsage =
    "Usage: chorusdeck-practice [--help | --help-all]\n\n";

// One screen: the commands and where the rest is.
constexpr std::string_view kHelp =
    R"(Try the chorusdeck bot in a stand-in chat on 127.0.0.1, with no account
and no internet: it starts the bot beside this program against the chat,
and you type as its viewers, its moderators and its owner.

)";

constexpr std::string_view kHelpEnd = R"(
To try the cooldown: CHORUSDECK_COOLDOWN=30 chorusdeck-practice, then !card
twice (the second gets no reply) and /as alice !card (answered).
To try the bot over EventSub and the API instead of the chat service:
CHORUSDECK_TRANSPORT=eventsub chorusdeck-practice.

Which settings pass through to the bot: chorusdeck-practice --help-all
)";

// The whole reference, for --help-all and the man page.
constexpr std::string_view kHelpAll =
    R"(chorusdeck-practice - try the chorusdeck bot in a stand-in chat on
127.0.0.1, with no account and no internet. It starts the chorusdeck program
beside this program with a credentials file of its own (removed at the end)
against the stand-in chat, shows the bot's console lines after "bot  | "
and the chat after "chat | ", and sends what you type as chat messages.
With CHORUSDECK_TRANSPORT=eventsub it stands in for EventSub, the Twitch
API and the identity service instead, and the bot reads the chat as
EventSub notifications and sends its messages through the API.

)";

constexpr std::string_view kHelpAllEnd = R"(
Exit status: the bot's own (0 after the owner's !tbdown), or 1 when the
practice chat cannot start the bot or run the chat.
)";

// The client id of the practice credentials over EventSub: not a secret.
constexpr std::string_view kPracticeClientId = "chorusdeck-practice";

// What of the bot's settings the stand-in needs: the nick the bot goes by
// and the channel it joins (CHORUSDECK_NICK and CHORUSDECK_CHANNEL, else
// their defaults), and the reward's title (CHORUSDECK_REWARD).
struct BotNames {
  std::string nick;
  std::string channel;
  std::string rewardTitle;
};

BotNames botNames() {
  tuneBot bot;
  std::vector<Setting> rows = BotSettings(bot);
  std::erase_if(rows, [](const Setting& row) {
    return row.variable != "CHORUSDECK_NICK" &&
           row.variable != "CHORUSDECK_CHANNEL";
  });
  RewardOptions reward;
  for (Setting& row : RewardSettings(reward)) {
    if (row.variable == "CHORUSDECK_REWARD") rows.push_back(std::move(row));
  }
  // A bad value: the bot says so and stops. The rows are applied one by
  // one so that one bad value leaves the others read.
  for (const Setting& row : rows) (void)ApplySettings(std::span(&row, 1));
  return {bot.Name, bot.Channel, reward.title};
}

// The account of the token in `password` ("oauth:..."), for `login` as
// the identity service tells it.
PracticeAccount practiceAccount(const std::string& password,
                                const std::string& name) {
  PracticeAccount account;
  account.token = password.substr(password.find(':') + 1);
  account.clientId = std::string(kPracticeClientId);
  account.name = name;
  account.login = AsciiLowered(name);
  account.userId = PracticeUserId(account.login);
  return account;
}

int run(int argc, char** argv) {
  // As the bot it starts does: its output and the chat column alike.
  const Setting colours[] = {ColourSetting()};
  (void)ApplySettings(colours);  // it cannot fail
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      WriteConsole(std::string(kUsage) + std::string(kHelp) + CommandsText() +
                   std::string(kHelpEnd));
      return 0;
    }
    if (arg == "--help-all") {
      WriteConsole(std::string(kUsage) + std::string(kHelpAll) + SessionHelp() +
                   std::string(kHelpAllEnd));
      return 0;
    }
  }
  Transport transport = Transport::kIrc;
  const Setting transportRow[] = {PracticeTransportSetting(transport)};
  if (auto ok = ApplySettings(transportRow); !ok) {
    Note(ok.error().message);
    return 1;
  }
  const bool eventSub = transport == Transport::kEventSub;
  const BotNames names = botNames();
  // The channel-point reward needs the channel owner's login, which the
  // practice chat makes up too.
  const bool reward = eventSub && !names.rewardTitle.empty();
  auto botPath = BotPath();
  if (!botPath) {
    Note(botPath.error().message);
    return 1;
  }
  std::string port;
  auto listener = ListenOnLoopback(port);
  if (!listener) {
    Note(listener.error().message);
    return 1;
  }
  TempCredentials credentials;
  if (auto ok = credentials.Create(TemporaryDirectory(),
                                   eventSub ? kPracticeClientId : "");
      !ok) {
    Note(ok.error().message);
    return 1;
  }
  if (reward) {
    if (auto ok = credentials.CreateBroadcaster(kPracticeClientId); !ok) {
      Note(ok.error().message);
      return 1;
    }
  }

  // The requests to stop arrive as a descriptor in the loop; the bot starts
  // with the signal mask from before.
  auto stops = StopRequests::Start();
  if (!stops) {
    Note(stops.error().message);
    return 1;
  }
  auto input = PolledReader::StandardInput();
  if (!input) {
    Note(input.error().message);
    return 1;
  }

  const std::string overlay = OverlayPort();
  // The bot reads the key the practice chat made in its throwaway state
  // folder, so both name the same URL.
  const auto key = LoadOverlayKey(credentials.state());
  if (!key) {
    Note(key.error().message);
    return 1;
  }
  WriteConsole(std::string("Chorusdeck practice chat: the bot runs against a "
                           "stand-in for ") +
               (eventSub ? "EventSub and the Twitch API" : "the Twitch chat") +
               "\non 127.0.0.1:" + port +
               ", with no account and no internet.\n");
  WriteConsole("The overlay: " + OverlayUrl({"127.0.0.1", overlay}, key->key) +
               " (open it in a browser and watch the cards land)\n");
  const char* const* environment = EnvironmentList();
  const BotPlaces places = {.port = port,
                            .credentials = credentials.path(),
                            .overlay = overlay,
                            .state = credentials.state(),
                            .transport = transport,
                            .broadcaster = credentials.broadcasterPath()};
  for (const std::string& note : ReplacedSettings(environment, places)) {
    Note(note);
  }
  WriteConsole(SessionHelp(transport, reward));

  auto bot = StartBot(*botPath, BotEnvironment(environment, places));
  if (!bot) {
    Note(bot.error().message);
    return 1;
  }
  auto output = PolledReader::Start(std::move(bot->output()));
  if (!output) {
    Note(output.error().message);
    bot->RequestStop();
    (void)ReapBot(*bot);
    return 1;
  }
  std::optional<PracticeAccount> owner;
  if (reward) {
    owner = practiceAccount(credentials.broadcasterPassword(), names.channel);
  }
  const bool ok =
      eventSub
          ? RunEventSubSession(
                *listener,
                {*output, *input, &*stops, [&bot] { bot->RequestStop(); }},
                practiceAccount(credentials.password(), names.nick), {}, owner)
          : RunSession(*listener, *output, *input, *stops, *bot,
                       credentials.password());
  if (!ok) bot->RequestStop();
  const int status = ReapBot(*bot);
  Note("chorusdeck exited with status " + std::to_string(status) + ".");
  return ok ? status : 1;
}

}  // namespace
}  // namespace chorusdeck::practice

int main(int argc, char** argv) {
  // Before the first line is printed: the console takes the bytes as they
  // are written.
  chorusdeck::SetUpConsole();
  // Started from Explorer, the window would close before its last lines
  // could be read.
  chorusdeck::HoldWindowAtExit();
  // Before the first line is printed: MSG_NOSIGNAL covers the sockets;
  // SIGPIPE ignored covers a closed standard output too.
  chorusdeck::IgnoreBrokenPipes();
  return chorusdeck::practice::run(argc, argv);
}
