// The overlay: a web page for the streaming software's browser source that
// shows every answered card on the stream picture. An HTTP server on a
// thread of its own (libmicrohttpd, event-driven: a connection holds no
// thread) serves the page, the cards as Server-Sent Events and the last
// card; the chat thread only hands cards to its feed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "card/card.h"
#include "error.h"
#include "overlay/card_feed.h"
#include "overlay/overlay_key.h"
#include "settings/settings.h"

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

// The page's address for the browser, with the key the cards' paths
// require: "http://127.0.0.1:7070/?key=KEY".
std::string OverlayUrl(const OverlayAddress& address, std::string_view key);

// "host:port", an IPv6 host in brackets.
std::string HostPort(const OverlayAddress& address);

// True when a request's Host header names the overlay at `address`:
// 127.0.0.1:PORT, localhost:PORT, [::1]:PORT, the address's own HOST:PORT
// or one of `otherNames` with the port (an IPv6 host in brackets; an
// overlay on 0.0.0.0 or :: passes this machine's addresses), names in any
// case, and the port left out only when it is 80. Any other name may be a
// page that had its name point at this machine (DNS rebinding): the overlay
// answers it 421.
bool IsOverlayHost(std::string_view host, const OverlayAddress& address,
                   std::span<const std::string> otherNames = {});

// The Content-Security-Policy for `page`: nothing may load or connect but
// the page's own inline style and script (by their SHA-256) and requests to
// the page's own origin.
std::string PagePolicy(std::string_view page);

// How often an idle event stream gets a comment to keep it open.
inline constexpr std::chrono::seconds kEventKeepAlive = 15s;
// A request's head must be whole within this time of the connection's
// opening, or of the end of the previous answer on a kept-alive connection:
// a connection that has sent no whole head by then, slow or idle, is closed.
inline constexpr std::chrono::seconds kRequestHeadTime = 3s;
inline constexpr size_t kMaxRequestBytes = 64 * 1024;  // the head
// A request declaring a longer body is answered 413; no body is ever read.
inline constexpr size_t kMaxRequestBodyBytes = 1024;
// An answer whose client takes none of it for this long is dropped.
inline constexpr std::chrono::seconds kWriteTimeout = 5s;
// An event stream whose client has acknowledged no byte for this long is
// closed. When all kMaxEventClients places are held, a new stream takes the
// place of the one whose events have waited longest untaken, else of the
// oldest: a page that comes back (OBS reloads its source) gets in at once.
inline constexpr std::chrono::seconds kEventStall = 30s;
// An event stream that has taken none of the events waiting for it for
// this long is closed, whatever the acknowledgements say: the kernel
// acknowledges for a client that never reads until the client's buffer is
// full, which cards alone take hours to fill.
inline constexpr std::chrono::seconds kEventWait = 60s;
// Connections one peer address may hold beyond its event streams, and all
// peers together: beyond them the longest-waiting connections with no
// request under way are closed, once the newest have had their heads read
// (a browser sends its head with its connection, so it is served).
inline constexpr size_t kMaxConnectionsPerPeer = 8;
inline constexpr size_t kMaxConnections = 256;
// How long a browser waits before it connects again after losing the
// stream (the bot restarted).
inline constexpr std::chrono::milliseconds kReconnectAfter = 2s;

// The bounds on event streams that tests shorten.
struct OverlayBounds {
  std::chrono::milliseconds eventStall = kEventStall;
  std::chrono::milliseconds eventWait = kEventWait;
};

// What a POST to the dock's API is answered: its status and a body, JSON
// or one line of text.
struct DockAnswer {
  unsigned status = 202;
  std::string body;
  friend bool operator==(const DockAnswer&, const DockAnswer&) = default;
};

// Where the dock's handler sends an answer it gives later: callable once,
// from any thread, at once (a lock and a write to the server's wake-up);
// once the connection has had an answer, or the overlay is gone, it does
// nothing.
using DockReply = std::function<void(DockAnswer)>;

// How long a POST waits at most for an answer given later; then it gets
// DockRoutes::late.
inline constexpr std::chrono::seconds kDockAnswerTime = 2s;

// The streamer's dock (dock/dock.h), served beside the overlay.
struct DockRoutes {
  std::string token;      // what every API call's Authorization: Bearer holds
  std::string_view page;  // GET /dock
  // A POST to /api/<action> with its body, on the server's thread, after
  // the token and the content type were checked: returns at once, with the
  // answer, or with none when it has handed `reply` on, which the answer is
  // then given to (the connection waits meanwhile, holding no thread).
  std::function<std::optional<DockAnswer>(
      std::string_view action, std::string_view body, DockReply reply)>
      post;
  // The answer of a POST whose reply did not come within kDockAnswerTime.
  DockAnswer late;
  // The descriptors `post` uses (the wake-up it signals): the server's
  // thread keeps them in its own table of descriptors (OwnDescriptorTable).
  std::vector<int> descriptors;
};

// A running overlay server. Destroying it closes the streams and stops the
// server.
class Overlay {
 public:
  // Listens on `address` and serves from a thread of its own: GET of /,
  // /card and /events, for a Host that IsOverlayHost (400 without one, 421
  // for another, 400 for two different Content-Length headers). /card and
  // /events require the query's key to be `key` (IsOverlayKey), and
  // /events a Sec-Fetch-Site header absent or "same-origin" (a page of
  // another site, in an iframe or a link, holds no place): else 403 and no
  // content. Fails with "Overlay: cannot listen on HOST:PORT: <reason>" when
  // the port cannot be bound, with "Overlay: its key is not 32 hexadecimal
  // digits" for another key.
  //
  // With `dock` it also serves GET /dock (the page, to anyone: it holds no
  // secret), and, only to a request whose one Authorization header is
  // "Bearer <dock.token>" (else 401), GET /api/state (dockFeed()'s last
  // state, 503 before the first), GET /api/events (the states as
  // "state" events, the current one first; the same Sec-Fetch-Site rule as
  // /events) and POST /api/<action> with a body of type application/json
  // (else 415; with no length given, 411) handed to dock.post. Every 503
  // answer carries "Retry-After: 1".
  [[nodiscard]] static Result<std::unique_ptr<Overlay>> Start(
      const OverlayAddress& address, std::string key,
      const OverlayBounds& bounds = {},
      std::optional<DockRoutes> dock = std::nullopt);

  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Closes every connection and stops the server, at once whatever the
  // clients do.
  ~Overlay();

  // The listener to tell of every answered card; it stays valid after the
  // overlay is gone.
  CardListener Listener() const;

  const std::shared_ptr<CardFeed>& feed() const { return feed_; }
  // Where the dock's states go, as JSON (PushJson); null without a dock.
  const std::shared_ptr<CardFeed>& dockFeed() const { return dockFeed_; }
  const OverlayAddress& address() const { return address_; }
  const std::string& key() const { return key_; }
  // OverlayUrl of the bound address and the key.
  std::string url() const { return OverlayUrl(address_, key_); }

 private:
  struct Server;  // the HTTP server and its thread, in overlay.cc
  Overlay(OverlayAddress address, std::string key,
          std::unique_ptr<Server> server);

  OverlayAddress address_;
  std::string key_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<CardFeed> feed_;
  std::shared_ptr<CardFeed> dockFeed_;
};

// The row of CHORUSDECK_OVERLAY (ParseOverlayAddress) into `address`, which
// must outlive it; left unset or empty, `address` stays empty: no overlay.
std::vector<Setting> OverlaySettings(std::optional<OverlayAddress>& address);

// Starts the overlay on `address` with the key LoadOverlayKey keeps in
// `stateFolder` (StateDirectory(); when it cannot, it says why in a warning and
// takes a key for this run alone; when it replaced an unusable key file, it
// says so): prints a yellow warning first when the host is not a loopback
// address, then "Overlay at <url> (add it as a browser source)" in yellow,
// the URL with its key; the caller adds its Listener() to the bot.
// On every address (0.0.0.0 or ::) it then prints, in yellow, one "Overlay
// for another computer at <url> (<interface>)" line for each address of
// this machine the socket takes (IPv4 only for 0.0.0.0), or one plain line
// when they cannot be listed. When the port cannot be bound it prints the
// reason in one plain line and returns null: the bot then runs without an
// overlay.
std::unique_ptr<Overlay> StartOverlay(
    const OverlayAddress& address, std::string_view stateFolder,
    std::optional<DockRoutes> dock = std::nullopt);

// How the lines about a key file kept in the state folder name it: the
// overlay's, the dock's token (dock/token.h).
struct KeyWords {
  std::string_view page;    // "overlay": whose key it is
  std::string_view key;     // "key", "token"
  std::string_view holder;  // "the browser source": who needs a new URL
  std::string_view path;    // "/?key=": what comes before it in the URL
};

inline constexpr KeyWords kOverlayKeyWords = {"overlay", "key",
                                              "the browser source", "/?key="};

// The key kept in `file` (LoadKeyFile in `stateFolder`): when it replaced
// an unusable file, a yellow warning says so; when it cannot be kept, one
// for this run alone, after a yellow warning saying why.
std::string KeptKey(std::string_view stateFolder, const KeyFile& file,
                    const KeyWords& words);

// Writes a new key to `file` with RenewKeyFile and prints one line with the
// URL that holds it (of CHORUSDECK_OVERLAY's address, when set). Returns
// the exit status: 0, or 2 after a line with the reason.
int RenewKeyCommand(std::string_view stateFolder, const KeyFile& file,
                    const KeyWords& words);

// chorusdeck --new-overlay-key: writes a new key in `stateFolder`
// (StateDirectory()) with RenewOverlayKey and
// prints one line with the URL that holds it (of CHORUSDECK_OVERLAY's
// address, when set). Returns the exit status: 0, or 2 after a line with
// the reason.
int NewOverlayKeyCommand(std::string_view stateFolder);

}  // namespace chorusdeck
