// A WebSocket client over the program's own connection (chat/net.h): the
// opening handshake, checked, then wslay's framing. The bot sends no data
// frames: it answers pings (wslay does) and closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/eventsub/settings.h"
#include "chat/net.h"
#include "error.h"

struct wslay_event_context;

namespace chorusdeck {

// The WebSocket GUID of the accept key.
inline constexpr std::string_view kWebSocketGuid =
    "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The most messages one PumpWebSocket takes before its caller handles them.
inline constexpr size_t kMaxQueuedMessages = 64;

// Close codes this program sends or tells apart.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// Sec-WebSocket-Accept for `key`: base64 of SHA-1 of the key and the GUID.
std::string WebSocketAccept(std::string_view key);

// Checks the head of the server's answer to the opening handshake (status
// line to the blank line, included) made with `key`. Fails with the
// reason: "the server answered HTTP 403" (or "not HTTP"), "no Upgrade:
// websocket", "no Connection: Upgrade", "a wrong Sec-WebSocket-Accept".
[[nodiscard]] Status CheckHandshakeAnswer(std::string_view head,
                                          std::string_view key);

struct WslayFree {
  void operator()(wslay_event_context* ctx) const;
};

struct WebSocket {
  Connection conn;
  std::unique_ptr<wslay_event_context, WslayFree> ctx;
  std::string early;  // bytes that came after the handshake's head
  std::deque<std::string> messages;  // text messages received, oldest first
  // The close frame's code once the server sent one (0 when it gave none).
  std::optional<std::uint16_t> closeReceived;
  // The code of the close frame this end sent (1009 for a message too big).
  std::optional<std::uint16_t> closeSent;
  // Set when a read stopped at kMaxQueuedMessages with more to come, which
  // a poll would not show (it may sit in the TLS session's buffer).
  bool more = false;
  bool failed = false;  // the stream ended or broke without a close frame
  std::string failure;  // why, when failed
};

// Dials `url` (TLS with verification and SNI for wss://), makes the opening
// handshake and checks the answer, each step within `limit`; a stop
// request on `stopFd` ends it. Text messages over kMaxEventSubMessageBytes
// are refused with a close (1009). Fails with "WebSocket to HOST: " and
// the reason (Dial's, CheckHandshakeAnswer's, "the answer's head is larger
// than 16 KiB", "no answer within N ms").
[[nodiscard]] Result<std::unique_ptr<WebSocket>> OpenWebSocket(
    const WebSocketUrl& url, std::chrono::nanoseconds limit, int stopFd);

// Reads what has arrived (without waiting), answers pings, and writes what
// wslay has queued. Messages go to ws.messages, a close frame's code to
// ws.closeReceived; after the stream ended or broke ws.failed is set.
// True while the socket is still worth watching.
bool PumpWebSocket(WebSocket& ws);

// Sends a close frame with `code` (once) and writes it out, within a few
// seconds at most; then closes the connection.
void CloseWebSocket(WebSocket& ws, std::uint16_t code);

}  // namespace chorusdeck
