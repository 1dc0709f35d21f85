// One bounded HTTP(S) request over libcurl, shared by the identity client
// and the API client: a deadline, a stop descriptor, a bounded head and
// body, the system's trust store, no proxy and no redirect.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace chorusdeck {

using namespace std::chrono_literals;

// The largest answer read; a longer one is a failure.
inline constexpr size_t kMaxAnswerBytes = 64 * 1024;
// The largest head of an answer (status line and header lines together),
// and the most header lines; more is a failure.
inline constexpr size_t kMaxHeadBytes = 16 * 1024;
inline constexpr int kMaxHeaderLines = 100;

// Where a service is and how long a call may take.
struct HttpServer {
  std::string base;  // scheme://host[:port], no path
  bool tls = true;   // false: plain http://
  std::chrono::milliseconds connectTimeout = 10s;
  std::chrono::milliseconds totalTimeout = 20s;
  // When set and true, a call in progress fails with "stopped" within a few
  // milliseconds, wherever it is.
  const std::atomic<bool>* cancel = nullptr;
  // Not owned: a descriptor that turns readable on a stop request (see
  // StopSignals in os/process.h); -1 for none. A call starts no more once
  // it is readable, unless stopGrace is set; one in progress is given
  // stopGrace from the moment it turned readable, then fails with
  // "stopped".
  int stopFd = -1;
  std::chrono::milliseconds stopGrace{0};
};

struct HttpRequest {
  std::string_view operation;  // "POST /oauth2/token", first in a failure
  std::string_view method;     // "GET", "POST" or "PATCH"
  std::string path;            // with its query, if any
  // Whole header lines ("Client-Id: x"); none may hold a line break.
  std::vector<std::string> headers;
  std::string body;  // sent as given (POST, PATCH); empty: none
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  // The answer's header lines, names lowered, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
};

// What a caller tells apart in a failed call, beyond its words.
struct HttpError : Error {
  bool trustStore = false;  // TrustSystemRoots failed: "OPERATION: " its words
  // The call got no answer at all (no connection, a failed TLS check,
  // nothing in time), rather than an answer it could not use: "OPERATION:
  // no answer: " and the HTTP client's reason ("none within N ms" when the
  // call's time ran out).
  bool noAnswer = false;
};

// error.noAnswer: for callers that read better with a verb.
inline bool NoAnswer(const HttpError& error) { return error.noAnswer; }

// Makes `request` of `server`. Fails with "OPERATION: " and the reason: a
// stop ("stopped"), a transport failure (NoAnswer), or an answer beyond the
// bounds: "the answer's head is larger than 16 KiB", "the answer has more
// than 100 header lines", "the answer is larger than 64 KiB", "the answer
// is not HTTP". Any status is an answer.
[[nodiscard]] std::expected<HttpAnswer, HttpError> CallHttp(
    const HttpServer& server, const HttpRequest& request);

// The first header named `name` (lower case) of `answer`; empty if none.
std::string_view HeaderOf(const HttpAnswer& answer, std::string_view name);

}  // namespace chorusdeck
