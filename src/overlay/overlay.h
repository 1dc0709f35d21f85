// The overlay: a web page for the streaming software's browser source that
// shows every answered card on the stream picture. An HTTP server on threads
// of its own serves the page, the cards as Server-Sent Events and the last
// card; the chat thread only hands cards to its feed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "chat/card.h"
#include "error.h"
#include "overlay/card_feed.h"

namespace httplib {
class Server;
}

namespace chorusdeck {

using namespace std::chrono_literals;

// The page, embedded at build time from src/overlay/page.html.
extern const std::string_view kOverlayPage;

// Where the overlay listens.
struct OverlayAddress {
  std::string host = "127.0.0.1";
  std::string port;
  friend bool operator==(const OverlayAddress&,
                         const OverlayAddress&) = default;
};

// Parses CHORUSDECK_OVERLAY: "PORT" (on 127.0.0.1) or "HOST:PORT", an IPv6
// host in brackets. Fails with a line saying what is wrong and what is
// expected.
[[nodiscard]] Result<OverlayAddress> ParseOverlayAddress(
    std::string_view value);

// True for 127.0.0.0/8, ::1 and "localhost": only this machine can connect.
bool IsLoopbackHost(std::string_view host);

// The page's address for the browser: "http://127.0.0.1:7070/".
std::string OverlayUrl(const OverlayAddress& address);

// The Content-Security-Policy for `page`: nothing may load or connect but
// the page's own inline style and script (by their SHA-256) and requests to
// the page's own origin.
std::string PagePolicy(std::string_view page);

// Time and size bounds of every connection, and how often an idle event
// stream gets a comment to keep it open.
inline constexpr std::chrono::seconds kEventKeepAlive = 15s;
inline constexpr std::chrono::seconds kRequestTime = 10s;
inline constexpr size_t kMaxRequestBytes = 64 * 1024;  // head and body
inline constexpr size_t kMaxRequestBodyBytes = 1024;
inline constexpr std::chrono::seconds kWriteTimeout = 5s;
inline constexpr std::chrono::seconds kIdleKeepAlive = 2s;
// How long a browser waits before it connects again after losing the
// stream (the bot restarted).
inline constexpr std::chrono::milliseconds kReconnectAfter = 2s;

// A running overlay server. Destroying it closes the streams and stops the
// server.
class Overlay {
 public:
  // Listens on `address` and serves from threads of its own. Fails with
  // "Overlay: cannot listen on HOST:PORT: <reason>" when the port cannot be
  // bound.
  [[nodiscard]] static Result<std::unique_ptr<Overlay>> Start(
      const OverlayAddress& address);

  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;
  ~Overlay();

  // The listener to tell of every answered card; it stays valid after the
  // overlay is gone.
  CardListener Listener() const;

  const std::shared_ptr<CardFeed>& feed() const { return feed_; }
  const OverlayAddress& address() const { return address_; }

 private:
  explicit Overlay(OverlayAddress address);

  OverlayAddress address_;
  std::shared_ptr<CardFeed> feed_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
};

// Reads CHORUSDECK_OVERLAY: nothing when it is unset or empty (no overlay).
// Fails with ParseOverlayAddress's line on a malformed value.
[[nodiscard]] Result<std::optional<OverlayAddress>> OverlayFromEnvironment();

// Starts the overlay on `address`: prints a yellow warning first when the
// host is not a loopback address, then "Overlay at <url> (add it as a
// browser source)" in yellow; the caller adds its Listener() to the bot.
// On every address (0.0.0.0 or ::) it then prints, in yellow, one "Overlay
// for another computer at <url> (<interface>)" line for each address of
// this machine the socket takes (IPv4 only for 0.0.0.0), or one plain line
// when they cannot be listed. When the port cannot be bound it prints the
// reason in one plain line and returns null: the bot then runs without an
// overlay.
std::unique_ptr<Overlay> StartOverlay(const OverlayAddress& address);

}  // namespace chorusdeck
