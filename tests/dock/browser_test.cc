// The dock page in a real headless Chromium at 320 px wide, as an OBS
// custom dock is: the state shown live, a button that reaches the bot,
// the bot-not-running state and its end, nothing fetched beyond loopback.
// These tests carry the ctest label "browser".
//
// CHORUSDECK_DOCK_PICTURE=path.png makes the first test also write the
// picture of the dock the README shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "deck/deck.h"
#include "dock/dock.h"
#include "dock/token.h"
#include "support/chat_bot.h"
#include "support/overlay_bot.h"
#include "support/png.h"
#include "support/webdriver.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::Browser;
using testing::DecodePng;
using testing::kTestDockToken;
using testing::kTestOverlayKey;
using testing::OverlayBot;
using testing::OverlayBotOptions;
using testing::WaitForConsole;

// Resolves once the element arguments[0]'s text holds arguments[1], with
// true, or with false after arguments[2] milliseconds.
constexpr std::string_view kWaitForText = R"(
  const [id, needle, ms] = arguments;
  const done = arguments[arguments.length - 1];
  const has = () => {
    const e = document.getElementById(id);
    return e && e.textContent.includes(needle);
  };
  if (has()) return done(true);
  const watch = new MutationObserver(() => {
    if (!has()) return;
    watch.disconnect();
    done(true);
  });
  watch.observe(document.body,
                {subtree: true, childList: true, characterData: true});
  setTimeout(() => { watch.disconnect(); done(false); }, ms);
)";

// Resolves with true once the Paused badge shows, or with false after
// arguments[0] milliseconds.
constexpr std::string_view kWaitForPausedBadge = R"(
  const [ms] = arguments;
  const done = arguments[arguments.length - 1];
  const badge = document.getElementById('paused');
  if (!badge.hidden) return done(true);
  const watch = new MutationObserver(() => {
    if (badge.hidden) return;
    watch.disconnect();
    done(true);
  });
  watch.observe(badge, {attributes: true});
  setTimeout(() => { watch.disconnect(); done(false); }, ms);
)";

class DockInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Browser::Start();
    ASSERT_TRUE(started) << started.error().message;
    browser = std::move(*started);
  }

  // Opens `url` in a page area 320 px wide, as narrow as docks get.
  void Open(const std::string& url) {
    const auto opened = browser->Navigate(url);
    ASSERT_TRUE(opened) << opened.error().message;
    const auto narrow = browser->DevTools("Emulation.setDeviceMetricsOverride",
                                          {{"width", 320},
                                           {"height", 720},
                                           {"deviceScaleFactor", 1},
                                           {"mobile", false}});
    ASSERT_TRUE(narrow) << narrow.error().message;
  }

  bool WaitForText(std::string_view id, std::string_view needle,
                   std::chrono::milliseconds timeout = 5s) {
    auto waited =
        browser->ExecuteAsync(kWaitForText, {id, needle, timeout.count()});
    return waited && waited->get<bool>();
  }

  void Click(std::string_view id) {
    ASSERT_TRUE(browser->Execute(
        "document.getElementById(arguments[0]).click();", {id}));
  }

  std::string Text(std::string_view id) {
    auto text = browser->Execute(
        "return document.getElementById(arguments[0]).textContent;", {id});
    return text ? text->get<std::string>() : "";
  }

  // Tests set the deck; it is put back once the bot has stopped.
  struct KeptDeck {
    std::vector<std::string> saved = selectablePrompts;
    ~KeptDeck() {
      AssembleDeck({});
      selectablePrompts = saved;
    }
  } keptDeck;
  std::unique_ptr<Browser> browser;
};

OverlayBotOptions withDock() {
  OverlayBotOptions options;
  options.dock = true;
  return options;
}

TEST_F(DockInBrowser, ShowsTheStateAndItsButtonsReachTheBot) {
  OverlayBot bot(withDock());
  ASSERT_TRUE(bot.ok());
  Open(bot.dockUrl());
  EXPECT_TRUE(WaitForText("channel", "#lanternhall"));
  EXPECT_TRUE(WaitForText("connection", "Connected"));
  EXPECT_TRUE(WaitForText("builtin", std::to_string(kBuiltinPromptCount)));

  Click("pause");
  EXPECT_TRUE(WaitForConsole(bot.console(), "] Cards paused by the dock.\n"));
  EXPECT_TRUE(bot.session().WaitFor("PRIVMSG #lanternhall :Cards paused."));
  // The state comes back pushed: the badge shows.
  auto shown = browser->ExecuteAsync(kWaitForPausedBadge, {5000});
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_TRUE(shown->get<bool>());
  EXPECT_TRUE(WaitForText("notice", "Done: pause."));
  // Nothing to do: the bot's reason is shown.
  Click("pause");
  EXPECT_TRUE(
      WaitForText("notice", "Refused (409): Cards are paused already."));
  Click("resume");
  EXPECT_TRUE(WaitForConsole(bot.console(), "] Cards resumed by the dock.\n"));

  // A viewer who asked by voice: typed in, dealt, shown in the last cards.
  ASSERT_TRUE(
      browser->Execute("document.getElementById('viewer').value = 'Vee';"
                       "document.getElementById('deal').requestSubmit();"));
  EXPECT_TRUE(
      bot.session().WaitFor("PRIVMSG #lanternhall :@vee Your prompt is : "));
  EXPECT_TRUE(WaitForText("cards", "vee"));
  bot.Say("ann", "!card");
  EXPECT_TRUE(WaitForText("cards", "ann"));

  // Usable at 320 px: nothing wider than the page, no sideways scrolling.
  auto width = browser->Execute(
      "return [document.documentElement.scrollWidth, innerWidth];");
  ASSERT_TRUE(width);
  EXPECT_LE((*width)[0].get<int>(), (*width)[1].get<int>()) << *width;
  EXPECT_EQ((*width)[1].get<int>(), 320);

  // Every request went to the dock's own server, none through the trap.
  const std::string site = "http://127.0.0.1:" + bot.port() + "/";
  auto requests = browser->PageRequests(site);
  ASSERT_TRUE(requests) << requests.error().message;
  EXPECT_GE(requests->size(), 3u);  // the page, its stream, the actions
  for (const std::string& url : *requests) {
    EXPECT_TRUE(url.starts_with(site)) << url;
    // The token travels in a header, never in a request's URL.
    EXPECT_EQ(url.find(kTestDockToken), std::string::npos) << url;
  }
  const std::string origin = "127.0.0.1:" + bot.port();
  for (const std::string& seen : browser->trap().Seen()) {
    EXPECT_EQ(seen.find(origin), std::string::npos) << seen;
  }

  auto shot = browser->Screenshot();
  ASSERT_TRUE(shot) << shot.error().message;
  auto image = DecodePng(*shot);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 320u);
  if (const char* picture = std::getenv("CHORUSDECK_DOCK_PICTURE")) {
    std::ofstream(picture, std::ios::binary | std::ios::trunc) << *shot;
  }
}

TEST_F(DockInBrowser, ShowsAPromptAsTextNeverAsMarkup) {
  const std::string markup = "<i>Jazz</i> & <img src=x> blues";
  AssembleDeck({markup}, Builtin::kOff);
  OverlayBotOptions options = withDock();
  options.builtin = Builtin::kOff;
  OverlayBot bot(options);
  ASSERT_TRUE(bot.ok());
  Open(bot.dockUrl());
  EXPECT_TRUE(WaitForText("builtin", "0"));
  EXPECT_TRUE(WaitForText("bonus", "1"));
  bot.Say("mallory", "!card");
  EXPECT_TRUE(WaitForText("cards", markup));
  auto elements = browser->Execute(
      "return document.querySelectorAll('#cards i, #cards img').length;");
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, 0);
}

// An overlay with the dock and no bot: the test publishes the states.
std::unique_ptr<Overlay> dockServer(std::string port,
                                    std::shared_ptr<DockActions> actions) {
  auto overlay = Overlay::Start(
      {.host = "127.0.0.1", .port = std::move(port)},
      std::string(kTestOverlayKey), {},
      DockRoutesFor(std::string(kTestDockToken), std::move(actions)));
  return overlay ? std::move(*overlay) : nullptr;
}

TEST_F(DockInBrowser, SaysTheBotIsNotRunningAndComesBackByItself) {
  auto actions = DockActions::Open();
  ASSERT_TRUE(actions);
  auto server = dockServer("0", *actions);
  ASSERT_TRUE(server);
  const OverlayAddress address = server->address();
  DockState state;
  state.channel = "first";
  state.connected = true;
  server->dockFeed()->PushJson(DockStateJson(state));
  Open(DockUrl(address, kTestDockToken));
  EXPECT_TRUE(WaitForText("channel", "#first"));
  EXPECT_TRUE(WaitForText("connection", "Connected"));

  server.reset();  // the bot stopped
  EXPECT_TRUE(WaitForText("connection", "Bot not running"));
  EXPECT_TRUE(WaitForText("notice", "trying again"));

  // Started again on the same port, the page finds it with no reload.
  server = dockServer(address.port, *actions);
  ASSERT_TRUE(server);
  state.channel = "second";
  state.connected = false;  // reconnecting to the chat
  server->dockFeed()->PushJson(DockStateJson(state));
  EXPECT_TRUE(WaitForText("channel", "#second"));
  EXPECT_TRUE(WaitForText("connection", "Reconnecting"));
}

TEST_F(DockInBrowser, SaysSoWhenTheTokenIsWrongOrMissing) {
  auto actions = DockActions::Open();
  ASSERT_TRUE(actions);
  auto server = dockServer("0", *actions);
  ASSERT_TRUE(server);
  Open(DockUrl(server->address(), "00000000000000000000000000000000"));
  EXPECT_TRUE(WaitForText("notice", "token is wrong"));
  Open(DockUrl(server->address(), ""));
  EXPECT_TRUE(WaitForText("notice", "No token in this address"));
}

}  // namespace
}  // namespace chorusdeck
