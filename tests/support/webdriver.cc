/*
 * Runs a real browser for tests and turns each WebDriver command into one HTTP round trip with a
 * chromedriver child process. Browser::Start builds everything in order: scratch profile, trap
 * proxy, driver, HTTP client, session; a Browser handed to the caller therefore has a session.
 * From then on every command goes through call, which unwraps the answer's value or makes an error
 * of it, and only the closing Delete bypasses it. The log readers drain chromedriver's logs into
 * members, so their results grow over the life of the Browser. The trap runs on its own thread and
 * shares only its list of seen requests, under a mutex.
 */
#include "support/webdriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace chorusdeck::testing {
namespace {

// A listening socket on a free port of 127.0.0.1.
Fd listenOnLoopback(std::string& port) {
  // The port in addr stays 0, so the kernel picks a free one at bind, and getsockname then reads
  // the choice back into addr. On failure `port` is left untouched and the returned Fd is invalid.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) !=
          0) {
    return Fd();
  }
  port = std::to_string(ntohs(addr.sin_port));
  return listener;
}

// A port of 127.0.0.1 that was free a moment ago, for chromedriver.
std::string freePort() {
  std::string port;
  // The probe socket closes on return, which frees the port for chromedriver to bind.
  const Fd probe = listenOnLoopback(port);
  return probe.valid() ? port : "";
}

Result<std::string> decodeBase64(const std::string& text) {
  // Four characters decode to at most three bytes; the extra three are spare room. "TWE=" gets a
  // buffer of 6, decodes to n = 3, and loses one byte for its one '=', which leaves the two bytes
  // "Ma".
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (n < 0) return Fail("base64: not valid");
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

}  // namespace

std::string FindProgram(const char* variable, std::string_view name) {
  // A value in the variable is returned as it stands, without looking whether such a file exists.
  // A variable set to nothing counts as unset.
  if (const char* set = std::getenv(variable); set != nullptr && *set != '\0') {
    return set;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Without a colon this was the last entry, and the empty rest ends the loop: "/usr/bin:/bin"
    // gives "/usr/bin", then "/bin", then stops.
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
    // A shell reads an empty PATH entry as the current directory; here it is skipped.
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// On failure no thread starts and port_ stays empty, which is how Browser::Start notices. The
// thread is started in the body, not in the initializer list, because it uses mutex_ and seen_,
// which are declared after thread_ and constructed later.
TrapProxy::TrapProxy() : listener_(listenOnLoopback(port_)) {
  if (!listener_.valid()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The 50 ms limit lets the loop look at the stop request even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      // Whatever the browser sends first; then it is refused.
      pollfd c{client.get(), POLLIN, 0};
      char buf[2048];
      ssize_t n = 0;
      // A client that stays silent for a second is recorded as an empty string, so a connection
      // counts even without data. A failed recv gives -1, which the max below turns into length 0.
      if (::poll(&c, 1, 1000) > 0) n = ::recv(client.get(), buf, sizeof buf, 0);
      std::lock_guard lock(mutex_);
      seen_.emplace_back(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
  });
}

// The join has to happen here: mutex_ and seen_ are declared after thread_ and so destroyed before
// it, and the join in the jthread's own destructor would come after they are gone.
TrapProxy::~TrapProxy() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::vector<std::string> TrapProxy::Seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

Result<std::unique_ptr<Browser>> Browser::Start() {
  const std::string chromium = FindProgram("CHORUSDECK_CHROMIUM", "chromium");
  const std::string driver =
      FindProgram("CHORUSDECK_CHROMEDRIVER", "chromedriver");
  if (chromium.empty() || driver.empty()) {
    return Fail(
        "Browser::Start: chromium and chromedriver are needed (Debian: "
        "chromium chromium-driver; or set CHORUSDECK_CHROMIUM and "
        "CHORUSDECK_CHROMEDRIVER)");
  }
  // The constructor is private, so make_unique cannot reach it. Each early return below destroys
  // this object, and with it whatever was already started.
  std::unique_ptr<Browser> browser(new Browser());
  if (browser->profile_.path().empty() || browser->trap_.port().empty()) {
    return Fail("Browser::Start: no scratch directory or trap port");
  }
  const std::string port = freePort();
  Launch launch;
  launch.argv = {driver, "--port=" + port};
  launch.env = BaseEnvironment(browser->profile_.path());
  // The browser's own chatter (it writes to the inherited standard error)
  // would fill a pipe nobody reads.
  launch.setup = [] {
    const int null = ::open("/dev/null", O_WRONLY);
    return null >= 0 && ::dup2(null, STDERR_FILENO) >= 0;
  };
  auto child = ChildProcess::Start(launch);
  if (!child) return std::unexpected(child.error());
  browser->driver_.emplace(std::move(*child));
  // Waits for chromedriver's own announcement, since a request sent before it listens would be
  // refused.
  if (!browser->driver_->WaitForOutput("started successfully", 20s)) {
    return Fail("Browser::Start: chromedriver did not start: " +
                browser->driver_->out());
  }
  browser->client_ =
      std::make_unique<httplib::Client>("127.0.0.1", std::stoi(port));
  // Longer than the 30 s script timeout set below, so that a script that hangs comes back as a
  // WebDriver error and not as a broken HTTP read.
  browser->client_->set_read_timeout(60s);
  browser->client_->set_write_timeout(10s);

  nlohmann::json args = {
      "--headless=new",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-features=NetworkTimeServiceQuerying",
      "--user-data-dir=" + browser->profile_.path() + "/profile",
      "--window-size=1920,1080",
      "--hide-scrollbars",
      // No name resolves; what is not loopback goes to the trap.
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
      "--proxy-server=http://127.0.0.1:" + browser->trap_.port(),
  };
  // The sandbox cannot start as root; anyone else keeps it.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  // The logging preferences make chromedriver keep the two logs: "performance" feeds PageRequests
  // and PageResponses, "browser" feeds BrowserLog.
  const nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"browserName", "chrome"},
          {"goog:loggingPrefs", {{"performance", "ALL"}, {"browser", "ALL"}}},
          {"goog:chromeOptions", {{"binary", chromium}, {"args", args}}}}}}}};
  auto session = browser->call("POST", "/session", capabilities);
  if (!session) return std::unexpected(session.error());
  browser->session_ = session->value("sessionId", "");
  if (browser->session_.empty()) return Fail("Browser::Start: no session id");

  if (auto ok = browser->call("POST", "/timeouts", {{"script", 30000}}); !ok) {
    return std::unexpected(ok.error());
  }
  return browser;
}

// A Browser whose start failed early has no client or no session, and then there is nothing to
// quit. The members go afterwards in reverse order, so the driver is destroyed before the trap and
// the profile directory.
Browser::~Browser() {
  if (client_ && !session_.empty()) {
    (void)client_->Delete("/session/" + session_);  // quits the browser
  }
}

// With session "ab12", the path "/url" becomes "/session/ab12/url"; only "/session" itself goes
// out bare, as no id exists yet. Any method but GET is sent as POST, and a GET ignores `body`.
Result<nlohmann::json> Browser::call(const std::string& method,
                                     const std::string& path,
                                     const nlohmann::json& body) {
  const std::string where =
      path == "/session" ? path : "/session/" + session_ + path;
  httplib::Result res = method == "GET"
                            ? client_->Get(where)
                            : client_->Post(where, body.dump(),
                                            "application/json; charset=utf-8");
  if (!res)
    return Fail("WebDriver " + path + ": " + httplib::to_string(res.error()));
  // Parsing without exceptions: bad JSON yields a discarded value, which the next check turns into
  // an error.
  auto json = nlohmann::json::parse(res->body, nullptr, false);
  if (json.is_discarded() || !json.contains("value")) {
    return Fail("WebDriver " + path + ": not a WebDriver answer: " + res->body);
  }
  if (res->status != 200) {
    // The WebDriver error code becomes part of the text, and DialogOpen searches for it there.
    return Fail("WebDriver " + path + ": " +
                json["value"].value("error", "error") + ": " +
                json["value"].value("message", ""));
  }
  return json["value"];
}

Status Browser::Navigate(const std::string& url) {
  auto done = call("POST", "/url", {{"url", url}});
  if (!done) return std::unexpected(done.error());
  // sized_ is set only after every step below has succeeded, so a failure on the way makes the
  // next Navigate try them again.
  if (sized_) return {};
  // The page area, not the window, must be 1920x1080; a page must be open
  // to measure what the window adds.
  auto frame = Execute(
      "return [window.outerWidth - window.innerWidth,"
      " window.outerHeight - window.innerHeight];");
  if (!frame) return std::unexpected(frame.error());
  if (!frame->is_array() || frame->size() != 2) {
    return Fail("Browser::Navigate: cannot measure the window");
  }
  // If the window measures 1920x1080 outside and 1904x941 inside, the differences are 16 and 139,
  // and the window is set to 1936x1219.
  const int width = 1920 + frame->at(0).get<int>();
  const int height = 1080 + frame->at(1).get<int>();
  auto resized =
      call("POST", "/window/rect", {{"width", width}, {"height", height}});
  if (!resized) return std::unexpected(resized.error());
  // Transparent where the page is, as in the streaming software.
  auto clear = DevTools("Emulation.setDefaultBackgroundColorOverride",
                        {{"color", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}});
  if (!clear) return std::unexpected(clear.error());
  sized_ = true;
  return {};
}

// Opening a tab does not move the commands to it; pass the returned handle to SwitchTo for that.
Result<std::string> Browser::OpenTab() {
  auto opened = call("POST", "/window/new", {{"type", "tab"}});
  if (!opened) return std::unexpected(opened.error());
  if (!opened->contains("handle")) {
    return Fail("Browser::OpenTab: no handle in " + opened->dump());
  }
  return opened->at("handle").get<std::string>();
}

Result<std::string> Browser::CurrentTab() {
  auto handle = call("GET", "/window", nlohmann::json::object());
  if (!handle) return std::unexpected(handle.error());
  return handle->get<std::string>();
}

Status Browser::SwitchTo(const std::string& tab) {
  auto done = call("POST", "/window", {{"handle", tab}});
  if (!done) return std::unexpected(done.error());
  return {};
}

Status Browser::Refresh() {
  auto done = call("POST", "/refresh", nlohmann::json::object());
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<nlohmann::json> Browser::Execute(std::string_view script,
                                        nlohmann::json args) {
  return call("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

// The script must call its last argument within the 30 s set in Start, or the call ends in an
// error.
Result<nlohmann::json> Browser::ExecuteAsync(std::string_view script,
                                             nlohmann::json args) {
  return call("POST", "/execute/async", {{"script", script}, {"args", args}});
}

Result<std::string> Browser::Screenshot() {
  auto shot = call("GET", "/screenshot", nullptr);
  if (!shot) return std::unexpected(shot.error());
  return decodeBase64(shot->get<std::string>());
}

// If nothing matches `css`, querySelector gives null, the script throws, and the error comes back
// from Execute. The keys of the returned object are those of the DevTools clip, so the box is
// passed on unchanged.
Result<std::string> Browser::ElementScreenshot(std::string_view css) {
  // The DevTools protocol's clip: WebDriver's element screenshot misses
  // CSS zoom.
  auto box = Execute(
      "const r = document.querySelector(arguments[0])"
      ".getBoundingClientRect();"
      "return {x: r.left, y: r.top, width: r.width, height: r.height,"
      " scale: 1};",
      {css});
  if (!box) return std::unexpected(box.error());
  auto shot =
      DevTools("Page.captureScreenshot", {{"format", "png"}, {"clip", *box}});
  if (!shot) return std::unexpected(shot.error());
  return decodeBase64(shot->value("data", ""));
}

Status Browser::readPerformanceLog() {
  // Reading empties the log on chromedriver's side, so the events are appended to the members and
  // never replace them.
  auto log = call("POST", "/se/log", {{"type", "performance"}});
  if (!log) return std::unexpected(log.error());
  for (const auto& entry : *log) {
    // The message of a log entry is itself JSON in a string and needs a second parse; the DevTools
    // event sits in its own "message" field.
    const auto event =
        nlohmann::json::parse(entry.value("message", ""), nullptr, false);
    if (event.is_discarded() || !event.contains("message")) continue;
    const auto& message = event["message"];
    const std::string method = message.value("method", "");
    const auto& params = message["params"];
    if (method == "Network.requestWillBeSent") {
      requests_.push_back({params.value("documentURL", std::string()),
                           params["request"].value("url", std::string("?"))});
    } else if (method == "Network.responseReceived") {
      responses_.push_back({params["response"].value("url", std::string("?")),
                            params["response"].value("status", 0)});
    }
  }
  return {};
}

Result<std::vector<std::string>> Browser::PageRequests(std::string_view site) {
  if (auto ok = readPerformanceLog(); !ok) return std::unexpected(ok.error());
  std::vector<std::string> urls;
  for (const auto& [document, url] : requests_) {
    // The document test catches what a page of `site` loads from other hosts; the URL test catches
    // requests to `site` made from elsewhere. Repeated requests stay in the list, once for each.
    if (document.starts_with(site) || url.starts_with(site)) {
      urls.push_back(url);
    }
  }
  return urls;
}

Result<std::vector<std::pair<std::string, int>>> Browser::PageResponses(
    std::string_view site) {
  if (auto ok = readPerformanceLog(); !ok) return std::unexpected(ok.error());
  std::vector<std::pair<std::string, int>> found;
  for (const auto& [url, status] : responses_) {
    if (url.starts_with(site)) found.emplace_back(url, status);
  }
  return found;
}

Result<std::vector<std::string>> Browser::BrowserLog() {
  auto log = call("POST", "/se/log", {{"type", "browser"}});
  if (!log) return std::unexpected(log.error());
  // Appended for the same reason as the performance events; the caller gets a copy of everything
  // so far.
  for (const auto& entry : *log) log_.push_back(entry.value("message", ""));
  return log_;
}

Result<nlohmann::json> Browser::DevTools(const std::string& command,
                                         const nlohmann::json& params) {
  return call("POST", "/goog/cdp/execute",
              {{"cmd", command}, {"params", params}});
}

Result<bool> Browser::DialogOpen() {
  // Asking for the dialog's text succeeds only while one is open and leaves it open. "no such
  // alert" is the standard's code for none; any other failure is passed on, not taken as false.
  auto text = call("GET", "/alert/text", nullptr);
  if (text) return true;
  if (text.error().message.find("no such alert") != std::string::npos) {
    return false;
  }
  return std::unexpected(text.error());
}

}  // namespace chorusdeck::testing
