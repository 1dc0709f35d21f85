#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "os/net.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// After the operation, in the failure of a call that got no answer.
constexpr std::string_view kNoAnswer = "no answer: ";
// How often a call looks at the cancel flag, which a signal handler may
// set and so cannot wake a wait.
constexpr std::chrono::milliseconds kCancelPoll{20};

// Why a call failed, as its caller tells it apart.
// kNone: no answer at all.
enum class Failed { kOther, kTrustStore, kNone };

std::unexpected<HttpError> failed(std::string_view operation,
                                  std::string_view reason,
                                  Failed kind = Failed::kOther) {
  HttpError error;
  error.message = std::string(operation) + ": " + std::string(reason);
  error.trustStore = kind == Failed::kTrustStore;
  error.noAnswer = kind == Failed::kNone;
  return std::unexpected(std::move(error));
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// The easy handle is taken off the multi handle before either goes.
class Transfer {
 public:
  Transfer(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    added_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
  }
  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  bool added() const { return added_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool added_ = false;
};

// What the callbacks gathered, and why they ended the transfer, if they did.
struct Received {
  size_t headBytes = 0;
  int headerLines = 0;  // after the status line, without the blank end
  bool headTooLarge = false;
  bool tooManyLines = false;
  bool bodyTooLarge = false;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<Error> untrusted;  // the trust store could not be set up
};

// Each line of the head, the status line included, whole: libcurl holds a
// line until it ends (at most 100 KiB, its own bound) and hands it here,
// where the head's bounds end the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& received = *static_cast<Received*>(user);
  const size_t bytes = size * n;
  const std::string_view line(data, bytes);
  // An interim answer's (100 Continue) lines count too.
  if (!line.starts_with("HTTP/") && line != "\r\n" && line != "\n") {
    ++received.headerLines;
  }
  received.headBytes += bytes;
  if (received.headBytes > kMaxHeadBytes) {
    received.headTooLarge = true;
    return 0;
  }
  if (received.headerLines > kMaxHeaderLines) {
    received.tooManyLines = true;
    return 0;
  }
  // A new answer (after 100 Continue) starts its own list.
  if (line.starts_with("HTTP/")) received.headers.clear();
  if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::ranges::transform(name, name.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                              value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    received.headers.emplace_back(std::move(name), std::string(value));
  }
  return bytes;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& received = *static_cast<Received*>(user);
  const size_t bytes = size * n;
  if (received.body.size() + bytes > kMaxAnswerBytes) {
    received.bodyTooLarge = true;
    return 0;
  }
  received.body.append(data, bytes);
  return bytes;
}

// The same trust store as the chat connection's: the system's roots (on
// Windows its ROOT store), or SSL_CERT_FILE's in place of the default file.
CURLcode onTlsContext(CURL*, void* ctx, void* user) {
  auto& received = *static_cast<Received*>(user);
  if (auto trusted = TrustSystemRoots(static_cast<ssl_ctx_st*>(ctx));
      !trusted) {
    received.untrusted = trusted.error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// The reason a transfer that ended with `code` failed, in the words the
// callers know; "no answer: " first, and kNone, where nothing usable came.
struct Reason {
  std::string text;
  Failed kind = Failed::kOther;
};
Reason reasonFor(CURLcode code, const Received& received,
                 const HttpServer& server, Clock::duration took) {
  if (received.headTooLarge || code == CURLE_OUT_OF_MEMORY) {
    // libcurl's own bound on one line of the head ends an endless one.
    return {"the answer's head is larger than " +
            std::to_string(kMaxHeadBytes / 1024) + " KiB"};
  }
  if (received.tooManyLines) {
    return {"the answer has more than " + std::to_string(kMaxHeaderLines) +
            " header lines"};
  }
  if (received.bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return {"the answer is larger than 64 KiB"};
  }
  // UNSUPPORTED_PROTOCOL: an answer without a status line (HTTP/0.9),
  // as the scheme was checked before.
  if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL) {
    return {"the answer is not HTTP"};
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (took < server.totalTimeout) {
      return {std::string(kNoAnswer) + "no connection within " +
                  std::to_string(server.connectTimeout.count()) + " ms",
              Failed::kNone};
    }
    return {std::string(kNoAnswer) + "none within " +
                std::to_string(server.totalTimeout.count()) + " ms",
            Failed::kNone};
  }
  return {std::string(kNoAnswer) + curl_easy_strerror(code), Failed::kNone};
}

// Sets the options of one call on `easy`: one request, no redirect, no
// proxy, HTTP/1.1, the scheme of `server` only, its deadlines, the
// answer's bounds, and the TLS checks.
bool configure(CURL* easy, const HttpServer& server, const std::string& url,
               curl_slist* headers, const HttpRequest& request,
               Received& received) {
  const auto timeout = [](std::chrono::milliseconds limit) {
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(
        1, std::min<std::chrono::milliseconds::rep>(limit.count(), 1 << 30)));
  };
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, server.tls ? "https" : "http");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy from the environment: the call goes where the settings say.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // No signal of libcurl's own: the program has threads, and its stops.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, timeout(server.connectTimeout));
  set(CURLOPT_TIMEOUT_MS, timeout(server.totalTimeout));
  set(CURLOPT_USERAGENT, "chorusdeck/" CHORUSDECK_VERSION);
  set(CURLOPT_HTTPHEADER, headers);
  // PATCH sends its body as a POST does, under its own verb.
  if (request.method == "PATCH") set(CURLOPT_CUSTOMREQUEST, "PATCH");
  if (request.method == "POST" || request.method == "PATCH") {
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  }
  // A declared length over the bound ends the call before the body.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &received);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &received);
  if (server.tls) {
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // None of libcurl's built-in places: the trust store is set below.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
    set(CURLOPT_SSL_CTX_DATA, &received);
  }
  return ok;
}

// Why a call ended before its answer, when a stop ended it.
enum class Ended { kDone, kStopped };

// Runs the transfer until it ends, the cancel flag turns true, or a stop
// request on server.stopFd has waited server.stopGrace.
Ended drive(CURLM* multi, const HttpServer& server) {
  std::optional<Clock::time_point> stoppedAt;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) {
      return Ended::kDone;
    }
    if (server.cancel && server.cancel->load()) return Ended::kStopped;
    if (!stoppedAt && StopRequested(server.stopFd)) stoppedAt = Clock::now();
    if (stoppedAt && Clock::now() - *stoppedAt >= server.stopGrace) {
      return Ended::kStopped;
    }
    // The stop descriptor wakes the wait until it has been seen; then it
    // would stay readable, and the grace is counted in slices.
    curl_waitfd stop{};
    unsigned watched = 0;
    if (server.stopFd >= 0 && !stoppedAt) {
      stop.fd = static_cast<curl_socket_t>(server.stopFd);
      stop.events = CURL_WAIT_POLLIN;
      watched = 1;
    }
    const int waitMs = server.cancel || stoppedAt ? kCancelPoll.count() : 1000;
    if (curl_multi_wait(multi, watched ? &stop : nullptr, watched, waitMs,
                        nullptr) != CURLM_OK) {
      return Ended::kDone;
    }
  }
}

// Makes the request; fails with the operation and the reason.
std::expected<HttpAnswer, HttpError> call(const HttpServer& server,
                                          const HttpRequest& request) {
  if ((server.cancel && server.cancel->load()) ||
      (server.stopGrace == std::chrono::milliseconds(0) &&
       StopRequested(server.stopFd))) {
    return failed(request.operation, "stopped");
  }
  if (!server.base.starts_with(server.tls ? "https://" : "http://")) {
    return failed(request.operation, "cannot start an HTTP request");
  }
  static std::once_flag initialized;
  static bool initializedOk = false;
  std::call_once(initialized, [] {
    initializedOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  const Easy easy(initializedOk ? curl_easy_init() : nullptr);
  const Multi multi(initializedOk ? curl_multi_init() : nullptr);
  if (!easy || !multi) {
    return failed(request.operation, "cannot start an HTTP request");
  }
  if (request.method != "GET" && request.method != "POST" &&
      request.method != "PATCH") {
    return failed(request.operation, "cannot start an HTTP request");
  }
  HeaderList headers;
  for (const std::string& line : request.headers) {
    // A line break would smuggle a header (or a request) of its own.
    if (line.find_first_of("\r\n") != std::string::npos) {
      return failed(request.operation, "cannot start an HTTP request");
    }
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (!list) return failed(request.operation, "cannot start an HTTP request");
    // The first line starts the list; the others extend it in place.
    if (!headers) headers.reset(list);
  }
  Received received;
  if (!configure(easy.get(), server, server.base + request.path, headers.get(),
                 request, received)) {
    return failed(request.operation, "cannot start an HTTP request");
  }
  const Transfer transfer(multi.get(), easy.get());
  if (!transfer.added()) {
    return failed(request.operation, "cannot start an HTTP request");
  }
  const auto started = Clock::now();
  if (drive(multi.get(), server) == Ended::kStopped) {
    return failed(request.operation, "stopped");
  }
  CURLcode code = CURLE_GOT_NOTHING;
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  if (code != CURLE_OK && received.untrusted) {
    return failed(request.operation, received.untrusted->message,
                  Failed::kTrustStore);
  }
  if (code != CURLE_OK) {
    const Reason reason =
        reasonFor(code, received, server, Clock::now() - started);
    return failed(request.operation, reason.text, reason.kind);
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return HttpAnswer{static_cast<int>(status), std::move(received.body),
                    std::move(received.headers)};
}

}  // namespace

std::expected<HttpAnswer, HttpError> CallHttp(const HttpServer& server,
                                              const HttpRequest& request) {
  return call(server, request);
}

std::string_view HeaderOf(const HttpAnswer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace chorusdeck
