// Test support: a headless Chromium driven through chromedriver over plain
// W3C WebDriver (JSON over HTTP on 127.0.0.1). The browser reaches nothing
// beyond this machine: host names do not resolve, and everything that is
// not loopback goes to a trap proxy of the test's own, which records it
// (the browser's own update and sign-in chatter lands there too).
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat/net.h"
#include "error.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace httplib {
class Client;
}

namespace chorusdeck::testing {

using namespace std::chrono_literals;

// The programs: $CHORUSDECK_CHROMIUM and $CHORUSDECK_CHROMEDRIVER when
// set, else "chromium" and "chromedriver" found on PATH; empty when none.
std::string FindProgram(const char* variable, std::string_view name);

// Every connection made to it, with the first bytes sent on each.
class TrapProxy {
 public:
  TrapProxy();
  ~TrapProxy();
  TrapProxy(const TrapProxy&) = delete;
  TrapProxy& operator=(const TrapProxy&) = delete;

  const std::string& port() const { return port_; }
  // What reached it so far, one request head per connection.
  std::vector<std::string> Seen();

 private:
  std::string port_;  // before listener_: it is filled while that is made
  Fd listener_;
  std::jthread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class Browser {
 public:
  // Starts chromedriver and a browser with a transparent default
  // background. Fails with the reason.
  [[nodiscard]] static Result<std::unique_ptr<Browser>> Start();
  // Ends the browser session, then chromedriver.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens `url`; the first time, also sizes the window so that the page
  // area is 1920x1080.
  [[nodiscard]] Status Navigate(const std::string& url);
  [[nodiscard]] Status Refresh();
  // A new tab, the tab the commands go to now, and going to another; the
  // tabs share the browser, so each page keeps running meanwhile.
  [[nodiscard]] Result<std::string> OpenTab();
  [[nodiscard]] Result<std::string> CurrentTab();
  [[nodiscard]] Status SwitchTo(const std::string& tab);
  // Runs `script` as a function body with `args`; its return value.
  [[nodiscard]] Result<nlohmann::json> Execute(
      std::string_view script, nlohmann::json args = nlohmann::json::array());
  // The same for a script that calls its last argument with the result.
  [[nodiscard]] Result<nlohmann::json> ExecuteAsync(
      std::string_view script, nlohmann::json args = nlohmann::json::array());
  // PNG bytes of the page area, or of the box of the first element that
  // matches `css`.
  [[nodiscard]] Result<std::string> Screenshot();
  [[nodiscard]] Result<std::string> ElementScreenshot(std::string_view css);
  // The URL of every request made so far by pages of `site` (a URL
  // prefix) or to it, as the DevTools protocol saw them; the browser's own
  // traffic and its start page are not in it.
  [[nodiscard]] Result<std::vector<std::string>> PageRequests(
      std::string_view site);
  // The URL and status of every answer received so far from `site` (a URL
  // prefix), as the DevTools protocol saw them.
  [[nodiscard]] Result<std::vector<std::pair<std::string, int>>> PageResponses(
      std::string_view site);
  // What pages wrote to the browser's log so far (console.log, and the
  // browser's own errors), oldest first, as chromedriver gives it: the
  // page's URL, the place in the script, then the text in quotes.
  [[nodiscard]] Result<std::vector<std::string>> BrowserLog();
  // Runs a DevTools protocol command on the page; its result.
  [[nodiscard]] Result<nlohmann::json> DevTools(const std::string& command,
                                                const nlohmann::json& params);
  // True when a JavaScript dialog (alert, confirm, prompt) is open.
  [[nodiscard]] Result<bool> DialogOpen();

  TrapProxy& trap() { return trap_; }

 private:
  Browser() = default;
  [[nodiscard]] Result<nlohmann::json> call(const std::string& method,
                                            const std::string& path,
                                            const nlohmann::json& body);
  // Takes what the performance log holds into requests_ and responses_.
  [[nodiscard]] Status readPerformanceLog();

  ScratchDir profile_;
  TrapProxy trap_;
  std::optional<ChildProcess> driver_;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
  bool sized_ = false;
  // (document, url) of every request seen: the log is read only once.
  std::vector<std::pair<std::string, std::string>> requests_;
  std::vector<std::pair<std::string, int>> responses_;  // (url, status)
  std::vector<std::string> log_;  // the browser's log, read once too
};

}  // namespace chorusdeck::testing
