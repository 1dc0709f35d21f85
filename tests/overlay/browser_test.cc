// The overlay page in a real headless Chromium, fed by the bot over the fake
// chat server. These tests carry the ctest label "browser".
//
// CHORUSDECK_OVERLAY_PICTURE=path.png makes the first test also write the
// picture of a card the README shows.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "deck/deck.h"
#include "support/chat_bot.h"
#include "support/http_peer.h"
#include "support/overlay_bot.h"
#include "support/png.h"
#include "support/webdriver.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::Browser;
using testing::DecodePng;
using testing::HttpPeer;
using testing::OverlayBot;
using testing::ShareUnlikeTheCorner;

using Clock = std::chrono::steady_clock;

// Resolves once the page's text holds arguments[0], or with -1 after
// arguments[1] milliseconds.
constexpr std::string_view kWaitForText = R"(
  const [needle, ms] = arguments;
  const done = arguments[arguments.length - 1];
  const has = () => document.body.innerText.includes(needle);
  if (has()) return done(0);
  const start = performance.now();
  const watch = new MutationObserver(() => {
    if (!has()) return;
    watch.disconnect();
    done(performance.now() - start);
  });
  watch.observe(document.body,
                {subtree: true, childList: true, characterData: true});
  setTimeout(() => { watch.disconnect(); done(-1); }, ms);
)";

// Resolves with true once, by the page's clock, more than arguments[1]
// milliseconds have passed since the RFC 3339 time arguments[0]; with false
// after arguments[2] milliseconds.
constexpr std::string_view kWaitUntilOlder = R"(
  const [at, age, ms] = arguments;
  const done = arguments[arguments.length - 1];
  const start = performance.now();
  const check = () => {
    if (Date.now() - Date.parse(at) > age) return done(true);
    if (performance.now() - start > ms) return done(false);
    setTimeout(check, 20);
  };
  check();
)";

// Records in window.holds, for each card's "drawn by" line, every hold its
// face has said (data-hold), in order.
constexpr std::string_view kRecordHolds = R"(
  window.holds = {};
  const note = () => {
    const face = document.querySelector('.card');
    if (!face || !face.dataset.hold) return;
    const by = face.querySelector('.by').textContent;
    const seen = window.holds[by] || (window.holds[by] = []);
    const hold = Number(face.dataset.hold);
    if (seen[seen.length - 1] !== hold) seen.push(hold);
  };
  new MutationObserver(note).observe(document.getElementById('holder'),
      {subtree: true, childList: true, attributes: true,
       attributeFilter: ['data-hold']});
)";

// Run before each page's own script: timers of 10 s wait in window.held
// until the test runs them, so a test need not wait for them.
constexpr std::string_view kHoldTenSecondTimers = R"(
  window.held = [];
  const setTimer = window.setTimeout;
  window.setTimeout = (f, ms, ...rest) => {
    if (ms !== 10000) return setTimer(f, ms, ...rest);
    window.held.push(f);
    return 0;
  };
)";

// The notice on the page, [text, data-for], or null.
constexpr std::string_view kNotice = R"(
  const notice = document.getElementById('notice');
  return notice && [notice.textContent, notice.dataset.for];
)";

// Resolves once every running animation of the page has finished.
constexpr std::string_view kWaitForAnimations = R"(
  const done = arguments[arguments.length - 1];
  Promise.all(document.getAnimations().map((a) => a.finished))
      .then(() => done(true), () => done(false));
)";

class OverlayInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bot.ok());
    auto started = Browser::Start();
    ASSERT_TRUE(started) << started.error().message;
    browser = std::move(*started);
  }

  // Opens the page with its key and `query` ("?seconds=1", or empty).
  void Open(std::string_view query) {
    const std::string more =
        query.empty() ? "" : "&" + std::string(query.substr(1));
    const auto opened = browser->Navigate(bot.url() + more);
    ASSERT_TRUE(opened) << opened.error().message;
  }

  // Milliseconds from the call until the page's text holds `needle`;
  // negative when it did not within `timeout`.
  double WaitForText(std::string_view needle,
                     std::chrono::milliseconds timeout = 2s) {
    const auto start = Clock::now();
    auto waited =
        browser->ExecuteAsync(kWaitForText, {needle, timeout.count()});
    if (!waited || waited->get<double>() < 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start)
        .count();
  }

  // `nick` asks for a card; milliseconds until the page shows it is theirs.
  double CardShown(std::string_view nick,
                   std::chrono::milliseconds timeout = 2s) {
    const auto start = Clock::now();
    bot.Say(nick, "!card");
    if (WaitForText("drawn by " + std::string(nick), timeout) < 0) return -1;
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::cout << "card-to-page delay: " << ms << " ms\n";
    return ms;
  }

  std::string PageText() {
    auto text = browser->Execute("return document.body.innerText;");
    return text ? text->get<std::string>() : "";
  }

  // Waits until the browser's log holds `needle` `count` times; false on
  // timeout.
  bool WaitForLog(std::string_view needle, int count = 1,
                  std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto log = browser->BrowserLog();
      if (!log) return false;
      int seen = 0;
      for (const std::string& line : *log) seen += testing::Count(line, needle);
      if (seen >= count) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);  // polling the log, not a wait
    }
  }

  // How many times the browser's log holds `needle` so far.
  int LogCount(std::string_view needle) {
    auto log = browser->BrowserLog();
    int seen = 0;
    if (log) {
      for (const std::string& line : *log) seen += testing::Count(line, needle);
    }
    return seen;
  }

  // `nick` asks for a card; the card's JSON once the overlay has it.
  nlohmann::json DrawnBefore(std::string_view nick) {
    bot.Say(nick, "!card");
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      const auto last = bot.overlay().feed()->Last();
      if (last && last->find("\"nick\":\"" + std::string(nick) + "\"") !=
                      std::string::npos) {
        return nlohmann::json::parse(*last);
      }
      if (Clock::now() >= deadline) return nullptr;
      std::this_thread::sleep_for(10ms);  // polling the feed, not a wait
    }
  }

  // The holds window.holds recorded for `nick`'s cards.
  nlohmann::json HoldsOf(std::string_view nick) {
    auto holds = browser->Execute("return window.holds[arguments[0]] || [];",
                                  {"drawn by " + std::string(nick)});
    return holds ? *holds : nlohmann::json();
  }

  // Tests set the deck; it is put back once the bot has stopped.
  struct KeptDeck {
    std::vector<std::string> saved = selectablePrompts;
    ~KeptDeck() { selectablePrompts = saved; }
  } keptDeck;
  OverlayBot bot;
  std::unique_ptr<Browser> browser;
};

TEST_F(OverlayInBrowser, ShowsACardWithNothingFetchedBeyondLoopback) {
  Open("?position=bottom-left&scale=0.5");
  EXPECT_GE(CardShown("alice"), 0) << PageText();
  const auto settled = browser->ExecuteAsync(kWaitForAnimations);
  ASSERT_TRUE(settled) << settled.error().message;
  // Half its size, in the bottom-left corner of the scene.
  auto box = browser->Execute(
      "const r = document.querySelector('.card').getBoundingClientRect();"
      "return [r.left, r.bottom, r.width, r.height];");
  ASSERT_TRUE(box) << box.error().message;
  EXPECT_EQ(*box, nlohmann::json::array({64, 1080 - 64, 480, 270}));

  // Every request the page made went to the overlay itself, as the page
  // and the DevTools protocol both see it; none went out through the trap
  // (a request of the page would name its origin there).
  auto entries = browser->Execute(
      "return performance.getEntries().map((e) => e.name)"
      ".filter((name) => name.includes(':'));");
  ASSERT_TRUE(entries) << entries.error().message;
  const std::string site = "http://127.0.0.1:" + bot.port() + "/";
  auto requests = browser->PageRequests(site);
  ASSERT_TRUE(requests) << requests.error().message;
  EXPECT_GE(requests->size(), 3u);  // the page, its stream, the last card
  for (const auto& name : *entries) requests->push_back(name);
  for (const std::string& url : *requests) {
    EXPECT_TRUE(url.starts_with(site)) << url;
  }
  const std::string origin = "127.0.0.1:" + bot.port();
  for (const std::string& seen : browser->trap().Seen()) {
    EXPECT_EQ(seen.find(origin), std::string::npos) << seen;
  }

  // The picture: 1920x1080, and far from blank.
  auto shot = browser->Screenshot();
  ASSERT_TRUE(shot) << shot.error().message;
  auto image = DecodePng(*shot);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 1920u);
  EXPECT_EQ(image->height, 1080u);
  EXPECT_GT(ShareUnlikeTheCorner(*image), 0.05);  // the card: 6%

  if (const char* picture = std::getenv("CHORUSDECK_OVERLAY_PICTURE")) {
    auto card = browser->ElementScreenshot(".card");
    ASSERT_TRUE(card) << card.error().message;
    std::ofstream(picture, std::ios::binary | std::ios::trunc) << *card;
  }
}

TEST_F(OverlayInBrowser, ShowsCardsInTurnAndTheLastOneAfterAReload) {
  Open("?seconds=1");
  EXPECT_GE(CardShown("alice"), 0) << PageText();
  // Asked for while the first still shows: it waits its turn.
  bot.Say("bob", "!card");
  EXPECT_GE(WaitForText("drawn by bob", 6s), 0) << PageText();
  EXPECT_EQ(PageText().find("drawn by alice"), std::string::npos);

  // A card held for one second is old by now: the reload is made with a
  // longer time, for which the last card is still fresh.
  Open("?seconds=30");
  EXPECT_GE(WaitForText("drawn by bob"), 0) << PageText();
}

TEST_F(OverlayInBrowser, AReloadShowsTheLastCardOnlyWhileItIsFresh) {
  const nlohmann::json card = DrawnBefore("alice");
  ASSERT_TRUE(card.is_object());
  Open("?seconds=30");
  EXPECT_GE(WaitForText("drawn by alice"), 0) << PageText();

  // By the page's clock, the card is older than a second: the page is
  // loaded again with seconds=1, and again, and does not show it.
  auto older = browser->ExecuteAsync(
      kWaitUntilOlder, {card["at"].get<std::string>(), 1000, 5000});
  ASSERT_TRUE(older) << older.error().message;
  ASSERT_EQ(*older, true);
  const std::string_view notShown = "Chorusdeck overlay: the last card, drawn ";
  Open("?seconds=1");
  ASSERT_TRUE(WaitForLog(notShown)) << PageText();
  EXPECT_EQ(PageText().find("drawn by"), std::string::npos) << PageText();
  ASSERT_TRUE(browser->Refresh());
  ASSERT_TRUE(WaitForLog(notShown, 2)) << PageText();
  EXPECT_EQ(PageText().find("drawn by"), std::string::npos) << PageText();
  EXPECT_EQ(LogCount("is not shown again (seconds=1)."), 2);

  // The reload of a page whose cards hold longer shows it again.
  Open("?seconds=30");
  EXPECT_GE(WaitForText("drawn by alice"), 0) << PageText();
  EXPECT_EQ(LogCount(notShown), 2);
}

TEST_F(OverlayInBrowser, ShortensTheHoldWhileCardsWaitTheirTurn) {
  Open("?seconds=8");
  ASSERT_TRUE(browser->Execute(kRecordHolds));
  EXPECT_GE(CardShown("alice"), 0) << PageText();
  EXPECT_EQ(HoldsOf("alice"), nlohmann::json::array({8000}));

  // Two wait: alice's card holds 8 s / 3, but never less than 3 s.
  bot.Say("bob", "!card");
  bot.Say("carol", "!card");
  const auto deadline = Clock::now() + 5s;
  while (HoldsOf("alice").back() != 3000 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // polling the page, not a wait
  }
  const nlohmann::json alice = HoldsOf("alice");
  EXPECT_EQ(alice.front(), 8000) << alice;
  EXPECT_EQ(alice.back(), 3000) << alice;

  // Each next card holds for the cards behind it: bob's for carol's
  // (8 s / 2), carol's, the last, for the whole 8 s. Unshortened, bob
  // would come only after alice's 8 s.
  EXPECT_GE(WaitForText("drawn by bob", 6s), 0) << PageText();
  EXPECT_EQ(HoldsOf("bob"), nlohmann::json::array({4000}));
  EXPECT_GE(WaitForText("drawn by carol", 7s), 0) << PageText();
  EXPECT_EQ(HoldsOf("carol"), nlohmann::json::array({8000}));
}

TEST_F(OverlayInBrowser, KeepsTheWholeCardInsideTheFrame) {
  ASSERT_TRUE(DrawnBefore("alice").is_object());
  // The stage is 1920x1080 less 64 px all round: 1792x952 for the card.
  constexpr double kFits = 952.0 / 540;
  struct Case {
    std::string_view position;
    double scale;
  };
  const Case cases[] = {
      {"top-left", 4}, {"bottom-right", 4}, {"center", 4},
      {"right", 2},    {"bottom", 1.5},     {"top-right", 1.76},
  };
  for (const Case& c : cases) {
    const std::string query =
        "?seconds=120&position=" + std::string(c.position) +
        "&scale=" + std::to_string(c.scale);
    SCOPED_TRACE(query);
    Open(query);  // a reload: the last card again
    ASSERT_GE(WaitForText("drawn by alice"), 0) << PageText();
    const auto settled = browser->ExecuteAsync(kWaitForAnimations);
    ASSERT_TRUE(settled) << settled.error().message;
    auto box = browser->Execute(
        "const r = document.querySelector('.card').getBoundingClientRect();"
        "return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight];");
    ASSERT_TRUE(box) << box.error().message;
    const auto at = [&](size_t i) { return box->at(i).get<double>(); };
    EXPECT_GE(at(0), 0) << *box;
    EXPECT_GE(at(1), 0) << *box;
    EXPECT_LE(at(2), at(4)) << *box;
    EXPECT_LE(at(3), at(5)) << *box;
    // As large as asked for, up to what fits.
    const double zoom = std::min(c.scale, kFits);
    EXPECT_NEAR(at(2) - at(0), 960 * zoom, 1) << *box;
    EXPECT_NEAR(at(3) - at(1), 540 * zoom, 1) << *box;
  }
}

TEST_F(OverlayInBrowser, NamesUnknownOptionsInTheBrowsersLog) {
  const std::string_view line = "Chorusdeck overlay: unknown options ignored: ";
  Open("?seconds=5&position=top&scale=1");
  Open("?seconds=5&bogus=1&Scale=2&bogus=2&position=top&x");
  EXPECT_TRUE(WaitForLog(std::string(line) + "bogus, Scale, x"));
  // Only the second page had any: the first wrote nothing before it.
  EXPECT_EQ(LogCount(line), 1);
  // The known ones still hold: the card is at the top.
  EXPECT_GE(CardShown("alice"), 0) << PageText();
  const auto settled = browser->ExecuteAsync(kWaitForAnimations);
  ASSERT_TRUE(settled) << settled.error().message;
  auto top = browser->Execute(
      "return document.querySelector('.card').getBoundingClientRect().top;");
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_EQ(*top, 64);
}

TEST_F(OverlayInBrowser,
       NamesIgnoredOptionsOnThePageForTenSecondsOrUntilACard) {
  ASSERT_TRUE(browser->DevTools("Page.addScriptToEvaluateOnNewDocument",
                                {{"source", kHoldTenSecondTimers}}));
  const std::string longName(50, 'n');
  const std::string unknown =
      "Chorusdeck overlay: unknown options ignored: " + std::string(40, 'n') +
      "\u2026, bogus, x";
  const std::string malformed =
      "Chorusdeck overlay: malformed options ignored: seconds=abc (a number "
      "from 1 to 3600), scale=9 (a number from 0.1 to 4), position=middle "
      "(center, top, bottom, left, right, top-left, top-right, bottom-left, "
      "bottom-right)";
  struct Case {
    const char* name;
    bool timeUp;  // else a card comes
  };
  for (const Case c : {Case{"its time up", true}, Case{"a card", false}}) {
    SCOPED_TRACE(c.name);
    Open("?seconds=abc&" + longName + "=1&bogus=1&position=middle&scale=9&x");
    auto notice = browser->Execute(kNotice);
    ASSERT_TRUE(notice) << notice.error().message;
    EXPECT_EQ(*notice,
              nlohmann::json::array({unknown + "\n" + malformed, "10000"}));
    EXPECT_TRUE(WaitForLog(unknown, c.timeUp ? 1 : 2));
    EXPECT_TRUE(WaitForLog(malformed, c.timeUp ? 1 : 2));
    if (c.timeUp) {
      ASSERT_TRUE(browser->Execute("window.held[0]();"));
    } else {
      EXPECT_GE(CardShown("alice"), 0) << PageText();
    }
    notice = browser->Execute(kNotice);
    ASSERT_TRUE(notice) << notice.error().message;
    EXPECT_TRUE(notice->is_null()) << *notice;
  }

  // A reload that shows the last card again: the notice goes with it, and
  // options that are all good show none.
  Open("?seconds=60&bogus=1");
  EXPECT_GE(WaitForText("drawn by alice"), 0) << PageText();
  auto notice = browser->Execute(kNotice);
  ASSERT_TRUE(notice) << notice.error().message;
  EXPECT_TRUE(notice->is_null()) << *notice;
  Open("?seconds=5&position=top&scale=1.5");
  notice = browser->Execute(kNotice);
  ASSERT_TRUE(notice) << notice.error().message;
  EXPECT_TRUE(notice->is_null()) << *notice;
}

TEST_F(OverlayInBrowser, DemoStaticHoldsASampleCardWithoutTheBot) {
  ASSERT_TRUE(browser->DevTools("Page.addScriptToEvaluateOnNewDocument",
                                {{"source", kHoldTenSecondTimers}}));
  Open("?demo=static&seconds=1");
  EXPECT_GE(WaitForText("drawn by a viewer"), 0) << PageText();
  const auto settled = browser->ExecuteAsync(kWaitForAnimations);
  ASSERT_TRUE(settled) << settled.error().message;
  // No timer takes it away, and nothing was asked of the bot.
  auto hold =
      browser->Execute("return document.querySelector('.card').dataset.hold;");
  ASSERT_TRUE(hold) << hold.error().message;
  EXPECT_EQ(*hold, "static");
  const std::string site = "http://127.0.0.1:" + bot.port() + "/";
  auto requests = browser->PageRequests(site);
  ASSERT_TRUE(requests) << requests.error().message;
  for (const std::string& url : *requests) {
    EXPECT_EQ(url.find("/events"), std::string::npos) << url;
    EXPECT_EQ(url.find("/card"), std::string::npos) << url;
  }
  // A card drawn meanwhile has no way to the sample.
  EXPECT_FALSE(DrawnBefore("alice").is_null());
  EXPECT_EQ(PageText().find("drawn by alice"), std::string::npos);
}

TEST_F(OverlayInBrowser, ThemesTheCardAndNamesAThemeItHasNot) {
  struct Case {
    const char* query;
    std::string background;  // the card's background-image, its start
    std::string notice;      // empty: none
  };
  const Case cases[] = {
      {"?demo=static", "linear-gradient(155deg, rgb(42, 26, 82)", ""},
      {"?demo=static&theme=dark", "linear-gradient(155deg, rgb(42, 26, 82)",
       ""},
      {"?demo=static&theme=light", "linear-gradient(155deg, rgb(251, 248, 241)",
       ""},
      {"?demo=static&theme=none", "none", ""},
      // In the preview the notice stays over the sample card.
      {"?demo=static&theme=pink&colour=red",
       "linear-gradient(155deg, rgb(42, 26, 82)",
       "Chorusdeck overlay: unknown options ignored: colour\nChorusdeck "
       "overlay: malformed options ignored: theme=pink (dark, light, none)"},
      {"?demo=moving", "",
       "Chorusdeck overlay: malformed options ignored: demo=moving (static)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Open(c.query);
    if (!c.background.empty()) {
      EXPECT_GE(WaitForText("drawn by a viewer"), 0) << PageText();
      auto background = browser->Execute(
          "return getComputedStyle(document.querySelector('.card'))"
          ".backgroundImage;");
      ASSERT_TRUE(background) << background.error().message;
      EXPECT_TRUE(background->get<std::string>().starts_with(c.background))
          << *background;
    }
    auto notice = browser->Execute(kNotice);
    ASSERT_TRUE(notice) << notice.error().message;
    if (c.notice.empty()) {
      EXPECT_TRUE(notice->is_null()) << *notice;
    } else {
      ASSERT_FALSE(notice->is_null());
      EXPECT_EQ((*notice)[0], c.notice);
    }
  }
}

TEST_F(OverlayInBrowser, ShowsPromptsAsTextWhateverTheyHold) {
  Open("?seconds=1");
  ASSERT_TRUE(browser->Execute(
      "window.alerted = 0; window.alert = () => { ++window.alerted; };"));

  const std::string markup = "<img src=x onerror=alert(1)>";
  selectablePrompts = {markup};
  bot.Say("alice", "!card");
  EXPECT_GE(WaitForText(markup), 0) << PageText();
  auto found = browser->Execute(
      "return [document.querySelectorAll('img').length, window.alerted,"
      " document.querySelector('.prompt').textContent];");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, nlohmann::json::array({0, 0, markup}));
  EXPECT_EQ(browser->DialogOpen(), false);

  // UTF-8 as it is; a prompt of the chat's full length shrinks to fit.
  const std::string utf8 =
      "Chanson d\xe2\x80\x99\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xa4";
  selectablePrompts = {utf8};
  bot.Say("bob", "!card");
  EXPECT_GE(WaitForText(utf8, 6s), 0) << PageText();

  std::string longPrompt;
  while (longPrompt.size() + 20 < 512 - 20) longPrompt += "a long prompt, ";
  selectablePrompts = {longPrompt};
  bot.Say("carol", "!card");
  EXPECT_GE(WaitForText("drawn by carol", 6s), 0) << PageText();
  auto fit = browser->Execute(
      "const box = document.querySelector('.prompt');"
      "const text = box.firstChild;"
      "return [text.scrollHeight <= box.clientHeight,"
      " parseFloat(text.style.fontSize)];");
  ASSERT_TRUE(fit) << fit.error().message;
  EXPECT_EQ(fit->at(0), true);
  EXPECT_LT(fit->at(1).get<double>(), 92);
}

TEST_F(OverlayInBrowser, FadesInsteadOfTurningWhenMotionIsReduced) {
  Open("");
  const std::string_view name =
      "return document.getAnimations().map((a) => a.animationName);";
  EXPECT_GE(CardShown("alice"), 0) << PageText();
  auto turning = browser->Execute(name);
  ASSERT_TRUE(turning) << turning.error().message;
  EXPECT_EQ(*turning, nlohmann::json::array({"turn-over"}));

  ASSERT_TRUE(browser->DevTools(
      "Emulation.setEmulatedMedia",
      {{"features",
        {{{"name", "prefers-reduced-motion"}, {"value", "reduce"}}}}}));
  ASSERT_TRUE(browser->Refresh());  // the last card again
  EXPECT_GE(WaitForText("drawn by alice"), 0) << PageText();
  auto fading = browser->Execute(name);
  ASSERT_TRUE(fading) << fading.error().message;
  EXPECT_EQ(*fading, nlohmann::json::array({"fade-in"}));
}

// A page of another origin (another port of 127.0.0.1) that frames the
// overlay's stream, the key and all, 12 times: the browser says the frames
// are not the overlay's own page (Sec-Fetch-Site), and each is refused;
// the real page's stream keeps its place and its cards.
TEST_F(OverlayInBrowser, RefusesTheStreamToFramesOfAnotherSite) {
  Open("?seconds=1");
  EXPECT_GE(CardShown("alice"), 0) << PageText();
  ASSERT_EQ(bot.overlay().feed()->clients(), 1u);
  const auto page = browser->CurrentTab();
  ASSERT_TRUE(page) << page.error().message;

  std::string frames;
  for (int i = 0; i < 12; ++i) {
    frames += "<iframe src=\"" + std::string("http://127.0.0.1:") + bot.port() +
              "/events?key=" + std::string(testing::kTestOverlayKey) +
              "\"></iframe>";
  }
  httplib::Server other;
  other.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><title>other</title><body>" + frames + "</body>",
        "text/html");
  });
  const int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // Bound and listening already: the browser's connection waits for it.
  std::jthread serving([&] { other.listen_after_bind(); });

  const auto tab = browser->OpenTab();
  ASSERT_TRUE(tab) << tab.error().message;
  ASSERT_TRUE(browser->SwitchTo(*tab));
  ASSERT_TRUE(
      browser->Navigate("http://127.0.0.1:" + std::to_string(port) + "/"));
  // Navigate returns once the document and its frames have loaded: a
  // frame that held a stream would never have.
  const auto loaded = browser->Execute(
      "return document.readyState + ' ' + document.querySelectorAll("
      "'iframe').length;");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, "complete 12");
  EXPECT_EQ(bot.overlay().feed()->clients(), 1u);
  // Each frame was answered 403; the page's own stream 200.
  const auto answers =
      browser->PageResponses("http://127.0.0.1:" + bot.port() + "/events");
  ASSERT_TRUE(answers) << answers.error().message;
  std::vector<int> statuses;
  for (const auto& [url, status] : *answers) statuses.push_back(status);
  std::ranges::sort(statuses);
  std::vector<int> expected(12, 403);
  expected.insert(expected.begin(), 200);
  EXPECT_EQ(statuses, expected);
  ASSERT_TRUE(browser->SwitchTo(*page));
  EXPECT_GE(CardShown("bob"), 0) << PageText();
  other.stop();
}

TEST_F(OverlayInBrowser, SaysACardWasPaidForWithChannelPoints) {
  Open("?seconds=30");
  Card card;
  card.n = 1;
  card.at = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now());
  card.channel = "lanternhall";
  card.nick = card.login = "alice";
  card.prompt = "A song about the sea";
  card.redemption = "17fa2df1-ad76-4804-bfa5-a40ef63efe63";
  bot.overlay().Listener()(card);
  EXPECT_GE(WaitForText("drawn by alice with channel points"), 0) << PageText();
  EXPECT_EQ(PageText().find("17fa2df1"), std::string::npos);
}

// A name that turns the text around, and separators in both fields: the
// turn stays inside the name's own element, "drawn by " reads as it is, and
// the separators are spaces.
TEST_F(OverlayInBrowser,
       KeepsEachFieldsDirectionInsideItAndSeparatorsAsSpaces) {
  Open("?seconds=30");
  Card card;
  card.n = 1;
  card.at = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now());
  card.channel = "lanternhall";
  card.nick =
      "\xe2\x80\xae"
      "evil\xe2\x80\xa8one";  // U+202E, U+2028
  card.prompt =
      "\xe2\x80\xae"
      "Sing\xe2\x80\xa9"
      "loud";  // U+202E, U+2029
  bot.overlay().Listener()(card);
  ASSERT_GE(WaitForText("drawn by "), 0) << PageText();
  const auto settled = browser->ExecuteAsync(kWaitForAnimations);
  ASSERT_TRUE(settled) << settled.error().message;
  const auto seen = browser->Execute(R"(
    const by = document.querySelector('.by');
    const nick = by.querySelector('.nick');
    const prompt = document.querySelector('.prompt > span');
    const lead = document.createRange();
    lead.setStart(by.firstChild, 0);
    lead.setEnd(by.firstChild, 'drawn by '.length);
    const letter = (i) => {
      const r = document.createRange();
      r.setStart(by.firstChild, i);
      r.setEnd(by.firstChild, i + 1);
      return r.getBoundingClientRect().left;
    };
    return {
      nick: nick.textContent,
      prompt: prompt.textContent,
      isolated: [getComputedStyle(nick).unicodeBidi,
                 getComputedStyle(prompt).unicodeBidi],
      // "drawn by " left to right, and wholly before the name.
      inOrder: letter(0) < letter(1) && letter(1) < letter(6),
      before: lead.getBoundingClientRect().right <=
          nick.getBoundingClientRect().left + 0.5,
      lines: Math.round(prompt.getBoundingClientRect().height /
          parseFloat(getComputedStyle(prompt).lineHeight)),
    };
  )");
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(seen->at("nick"),
            "\xe2\x80\xae"
            "evil one");
  EXPECT_EQ(seen->at("prompt"),
            "\xe2\x80\xae"
            "Sing loud");
  EXPECT_EQ(seen->at("isolated"),
            nlohmann::json::array({"isolate", "isolate"}));
  EXPECT_EQ(seen->at("inOrder"), true);
  EXPECT_EQ(seen->at("before"), true);
  EXPECT_EQ(seen->at("lines"), 1);
}

// Streams that hold every place, with the key (a page left open elsewhere,
// a client that went silent): the real page still gets in, taking the
// oldest one's place, and shows the next card; so it does when they read.
TEST_F(OverlayInBrowser, GetsInWhenEveryPlaceIsHeld) {
  for (const bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "reading" : "never reading");
    std::vector<std::unique_ptr<HttpPeer>> holders;
    for (size_t i = 0; i < kMaxEventClients; ++i) {
      holders.push_back(std::make_unique<HttpPeer>(bot.port()));
      ASSERT_TRUE(holders.back()->Get("/events?key=" +
                                      std::string(testing::kTestOverlayKey)));
      ASSERT_TRUE(holders.back()->WaitFor("retry: "));  // then never read
    }
    Open("?seconds=1");
    const std::string nick = reading ? "reader" : "silent";
    EXPECT_GE(CardShown(nick, 5s), 0) << PageText();
    EXPECT_TRUE(holders.front()->WaitForClose());  // the oldest gave way
    if (reading) {
      for (size_t i = 1; i < holders.size(); ++i) {
        EXPECT_TRUE(holders[i]->WaitFor("\"nick\":\"reader\"")) << i;
      }
    }
  }
}

// A process that asks for the stream every 20 ms without the key, while
// the page is reloaded 5 times (OBS does it when the scene comes back): it
// holds no place, and every reload shows the next card.
TEST_F(OverlayInBrowser, KeepsTheStreamForThePageWhileAnotherProcessRaces) {
  std::atomic<bool> racing = true;
  std::atomic<int> refused = 0;
  std::jthread racer([&] {
    while (racing) {
      HttpPeer peer(bot.port());
      if (peer.Get("/events") && peer.WaitFor("\r\n\r\n", 1s) &&
          peer.received().starts_with("HTTP/1.1 403 ")) {
        ++refused;
      }
      std::this_thread::sleep_for(20ms);  // its polling pace, not a wait
    }
  });
  Open("?seconds=1");
  for (int reload = 0; reload < 5; ++reload) {
    SCOPED_TRACE(reload);
    ASSERT_TRUE(browser->Refresh());
    EXPECT_GE(CardShown("singer" + std::to_string(reload), 5s), 0)
        << PageText();
  }
  racing = false;
  racer.join();
  EXPECT_GT(refused, 0);
  EXPECT_EQ(bot.overlay().feed()->clients(), 1u);
}

}  // namespace
}  // namespace chorusdeck
