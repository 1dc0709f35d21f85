/*
 * Opens a WebSocket as a client, then moves its frames between the connection and wslay.
 * OpenWebSocket dials, writes an HTTP upgrade request and checks the answer, and only then creates
 * the wslay context. From there PumpWebSocket drives wslay, which calls back into onRecv, onSend
 * and onMessage; these share one WebSocket object, passed as the user pointer, and leave messages,
 * close codes and failures in it for the caller. Bytes read past the handshake's head wait in
 * ws.early and must reach wslay before anything newer. CloseWebSocket comes last and ends the
 * connection.
 */
#include "chat/eventsub/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <array>

#include "chat/eventsub/message.h"
#include "http/http.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// How long a write of a control frame (a pong, a close) may take.
constexpr std::chrono::seconds kControlWriteLimit{5};

std::string base64(const unsigned char* data, size_t size) {
  // Four characters for every three bytes begun: 16 bytes give 24, a 20-byte SHA-1 digest gives
  // 28. EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                data, static_cast<int>(size));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// ASCII only, whatever the locale; other bytes pass through unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// True when the comma-separated `list` holds `token` in any letter case.
bool holdsToken(std::string_view list, std::string_view token) {
  // For "keep-alive, Upgrade" the first turn compares "keep-alive", the second "Upgrade" without
  // its leading space. When no comma is left, substr takes npos as "the rest", and the loop ends
  // after that word.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (sameWord(trimmed(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

ssize_t onRecv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int,
               void* user) {
  auto& ws = *static_cast<WebSocket*>(user);
  // Frames may have arrived in the same read as the handshake's head. They are older than anything
  // still in the connection, so they go first; what does not fit in buf stays for the next call.
  if (!ws.early.empty()) {
    const size_t n = std::min(len, ws.early.size());
    std::copy_n(ws.early.data(), n, reinterpret_cast<char*>(buf));
    ws.early.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  // Stops before reading, so that what is left stays in the connection until the caller has taken
  // messages off the queue. WOULDBLOCK makes wslay_event_recv return without an error.
  if (ws.messages.size() >= kMaxQueuedMessages) {
    ws.more = true;
    wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
    return -1;
  }
  size_t got = 0;
  // The deadline now: wslay reads until there is nothing more, then the
  // caller's poll loop waits.
  switch (
      ReadSome(ws.conn, reinterpret_cast<char*>(buf), len, Clock::now(), got)) {
    case ReadOutcome::kData:
      return static_cast<ssize_t>(got);
    // A stop request ends this round of reading as a timeout does, without marking the socket
    // failed.
    case ReadOutcome::kTimeout:
    case ReadOutcome::kStopped:
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    case ReadOutcome::kEnd:
      ws.failure = "the server ended the connection";
      break;
    case ReadOutcome::kError:
      ws.failure = "the connection broke";
      break;
  }
  ws.failed = true;
  wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
  return -1;
}

ssize_t onSend(wslay_event_context_ptr ctx, const uint8_t* data, size_t len,
               int, void* user) {
  auto& ws = *static_cast<WebSocket*>(user);
  // WriteAll writes the whole block or fails, so success reports len and leaves wslay no remainder
  // to resend. Each call gets a fresh time limit.
  const auto written = WriteAll(
      ws.conn, std::string_view(reinterpret_cast<const char*>(data), len),
      Clock::now() + kControlWriteLimit);
  if (!written) {
    ws.failed = true;
    ws.failure = written.error().message;
    wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }
  return static_cast<ssize_t>(len);
}

// The protocol has clients mask their frames with unpredictable bytes. RAND_bytes reports success
// as 1, wslay expects 0.
int onGenmask(wslay_event_context_ptr, uint8_t* buf, size_t len, void*) {
  return RAND_bytes(buf, static_cast<int>(len)) == 1 ? 0 : -1;
}

void onMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg,
               void* user) {
  auto& ws = *static_cast<WebSocket*>(user);
  // Other opcodes, such as binary and ping, leave no trace here. The text is copied because
  // arg->msg belongs to wslay and lasts only for the callback.
  if (arg->opcode == WSLAY_TEXT_FRAME) {
    ws.messages.emplace_back(reinterpret_cast<const char*>(arg->msg),
                             arg->msg_length);
  } else if (arg->opcode == WSLAY_CONNECTION_CLOSE) {
    ws.closeReceived = arg->status_code;
  }
}

// Reads the head of the handshake's answer, to its blank line, within the
// bounds of an HTTP answer's head; what came after it is kept in ws.early.
Status readHead(WebSocket& ws, std::string& head, Clock::time_point deadline,
                std::chrono::nanoseconds limit) {
  std::array<char, 4096> buf;
  for (;;) {
    // Searched from the start after each read, as the blank line's four bytes may be split between
    // two reads. Looking before the bounds are checked keeps frames that follow the head from
    // counting against them.
    const size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Must come before the resize, which drops these bytes from head.
      ws.early = head.substr(end + 4);
      head.resize(end + 4);
      return {};
    }
    if (head.size() > kMaxHeadBytes) {
      return Fail("the answer's head is larger than 16 KiB");
    }
    if (std::ranges::count(head, '\n') > kMaxHeaderLines) {
      return Fail("the answer has more than 100 header lines");
    }
    size_t got = 0;
    switch (ReadSome(ws.conn, buf.data(), buf.size(), deadline, got)) {
      case ReadOutcome::kData:
        head.append(buf.data(), got);
        break;
      case ReadOutcome::kTimeout:
        return Fail(
            "no answer within " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(limit)
                    .count()) +
            " ms");
      case ReadOutcome::kStopped:
        return Fail("stopped");
      case ReadOutcome::kEnd:
      case ReadOutcome::kError:
        return Fail("the server ended the connection during the handshake");
    }
  }
}

}  // namespace

// Defined here because the header only forward-declares the context and does not include wslay.
void WslayFree::operator()(wslay_event_context* ctx) const {
  wslay_event_context_free(ctx);
}

std::string WebSocketAccept(std::string_view key) {
  const std::string joined = std::string(key) + std::string(kWebSocketGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  // The key is hashed as the base64 text that was sent, not decoded first.
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(),
       digest);
  return base64(digest, sizeof digest);
}

Status CheckHandshakeAnswer(std::string_view head, std::string_view key) {
  const size_t first = head.find("\r\n");
  const std::string_view status = head.substr(0, first);
  // Twelve is the nine characters of "HTTP/1.1 " plus a three-digit code, so the substr below
  // finds all three.
  if (!status.starts_with("HTTP/1.1 ") || status.size() < 12) {
    return Fail("the answer is not HTTP");
  }
  const std::string_view code = status.substr(9, 3);
  if (!std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail("the answer is not HTTP");
  }
  if (code != "101")
    return Fail("the server answered HTTP " + std::string(code));
  // Upgrade and Connection may be repeated: one fitting header is enough, and a later one cannot
  // undo it.
  bool upgrade = false;
  bool connection = false;
  std::optional<std::string_view> accept;
  std::string_view rest =
      first == std::string_view::npos ? "" : head.substr(first + 2);
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    // Advances before the line is judged, or the continue below would loop on the same line
    // forever. The blank line ending the head has no colon and is skipped that way.
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (sameWord(name, "upgrade"))
      upgrade = upgrade || sameWord(value, "websocket");
    if (sameWord(name, "connection")) {
      connection = connection || holdsToken(value, "upgrade");
    }
    if (sameWord(name, "sec-websocket-accept")) {
      // Two accept keys: neither is trusted.
      if (accept) return Fail("a wrong Sec-WebSocket-Accept");
      accept = value;
    }
  }
  if (!upgrade) return Fail("no Upgrade: websocket");
  if (!connection) return Fail("no Connection: Upgrade");
  // Compared exactly, since letter case carries meaning in base64.
  if (!accept || *accept != WebSocketAccept(key)) {
    return Fail("a wrong Sec-WebSocket-Accept");
  }
  return {};
}

Result<std::unique_ptr<WebSocket>> OpenWebSocket(const WebSocketUrl& url,
                                                 std::chrono::nanoseconds limit,
                                                 int stopFd) {
  const std::string where = "WebSocket to " + url.host;
  const auto failed = [&](std::string_view reason) {
    return Fail(where + ": " + std::string(reason));
  };
  auto conn = Dial(url.host, url.port, url.tls, limit, stopFd);
  if (!conn) return failed(conn.error().message);
  // On the heap because wslay keeps this address as its user pointer: the object must not move
  // while the context lives.
  auto ws = std::make_unique<WebSocket>();
  ws->conn = std::move(*conn);
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return failed("no random bytes for the key");
  }
  const std::string key = base64(nonce, sizeof nonce);
  // A colon in the host marks an IPv6 address, which the Host header needs in brackets: "::1" on
  // port 8080 becomes "[::1]:8080". A scheme's default port is left out.
  const bool v6 = url.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + url.host + "]" : url.host;
  if (url.port != (url.tls ? "443" : "80")) host += ":" + url.port;
  const std::string request = "GET " + url.target +
                              " HTTP/1.1\r\n"
                              "Host: " +
                              host +
                              "\r\n"
                              "Upgrade: websocket\r\n"
                              "Connection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key +
                              "\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "User-Agent: chorusdeck/" CHORUSDECK_VERSION
                              "\r\n\r\n";
  // Dial has had its own limit; this one covers writing the request and reading the answer
  // together.
  const auto deadline = Clock::now() + limit;
  if (auto written = WriteAll(ws->conn, request, deadline); !written) {
    return failed(written.error().message);
  }
  std::string head;
  if (auto read = readHead(*ws, head, deadline, limit); !read) {
    return failed(read.error().message);
  }
  if (auto checked = CheckHandshakeAnswer(head, key); !checked) {
    return failed(checked.error().message);
  }
  // The three nulls are wslay's per-frame callbacks; onMessage gets whole messages, joined from
  // their fragments.
  static const wslay_event_callbacks kCallbacks = {
      onRecv, onSend, onGenmask, nullptr, nullptr, nullptr, onMessage};
  wslay_event_context_ptr ctx = nullptr;
  if (wslay_event_context_client_init(&ctx, &kCallbacks, ws.get()) != 0) {
    return failed("cannot start the WebSocket");
  }
  ws->ctx.reset(ctx);
  wslay_event_config_set_max_recv_msg_length(ws->ctx.get(),
                                             kMaxEventSubMessageBytes);
  // ws.early may already hold frames that a poll on the socket would not show, so pump once before
  // the first wait.
  return ws;
}

bool PumpWebSocket(WebSocket& ws) {
  if (!ws.ctx || ws.failed) return false;
  wslay_event_context* ctx = ws.ctx.get();
  // Cleared before reading, since onRecv sets it again if this round also stops at the full queue.
  ws.more = false;
  // When onRecv failed it has already left its reason, and the second check of ws.failed keeps
  // that from being overwritten.
  if (wslay_event_want_read(ctx) && wslay_event_recv(ctx) != 0 && !ws.failed) {
    ws.failed = true;
    ws.failure = "the server broke the WebSocket's framing";
  }
  // Writing follows reading so that the pongs and close replies wslay queued while reading go out
  // in the same call.
  if (!ws.failed && wslay_event_want_write(ctx) && wslay_event_send(ctx) != 0 &&
      !ws.failed) {
    ws.failed = true;
    ws.failure = "the connection broke";
  }
  if (wslay_event_get_close_sent(ctx)) {
    ws.closeSent = wslay_event_get_status_code_sent(ctx);
  }
  // A close in either direction also ends the watching, with ws.failed still false; the caller
  // tells the cases apart by closeReceived and closeSent.
  return !ws.failed && !ws.closeReceived && !ws.closeSent &&
         (wslay_event_want_read(ctx) || wslay_event_want_write(ctx));
}

void CloseWebSocket(WebSocket& ws, std::uint16_t code) {
  // If a close frame has already gone out, perhaps as the reply to the server's, no second one is
  // queued.
  if (ws.ctx && !ws.failed && !wslay_event_get_close_sent(ws.ctx.get())) {
    (void)wslay_event_queue_close(ws.ctx.get(), code, nullptr, 0);
  }
  if (ws.ctx && !ws.failed && wslay_event_want_write(ws.ctx.get())) {
    (void)wslay_event_send(ws.ctx.get());  // a failed close changes nothing
  }
  if (ws.ctx && wslay_event_get_close_sent(ws.ctx.get())) {
    ws.closeSent = wslay_event_get_status_code_sent(ws.ctx.get());
  }
  // Reached on every path, and without waiting for the server's own close frame.
  CloseConnection(ws.conn);
}

}  // namespace chorusdeck
