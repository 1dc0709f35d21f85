// Test support: a bot watching the fake chat server's channel in a thread of
// its own, with the overlay on a free port of 127.0.0.1, so a test can type
// chat lines and watch the cards reach the overlay's clients.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "chat/bot.h"
#include "deck/deck.h"
#include "dock/dock.h"
#include "fixtures/fake_chat_server.h"
#include "overlay/overlay.h"
#include "support/console_capture.h"

namespace chorusdeck::testing {

// The key of the overlays tests start.
inline constexpr std::string_view kTestOverlayKey =
    "0123456789abcdef0123456789abcdef";
// The token of the docks tests start.
inline constexpr std::string_view kTestDockToken =
    "fedcba9876543210fedcba9876543210";

// What an OverlayBot has beside the overlay.
struct OverlayBotOptions {
  bool dock = false;      // the dock, with kTestDockToken
  std::string bonusFile;  // the dock's bonus file
  Builtin builtin = Builtin::kOn;
  std::chrono::seconds cooldown{0};
};

class OverlayBot {
 public:
  // Starts the overlay, connects the bot and waits until it watches the
  // channel; ok() says whether all of it worked. The bot draws from
  // selectablePrompts (the built-in deck when it is empty).
  explicit OverlayBot(const OverlayBotOptions& options = {});
  // Shuts the bot down as the owner would, then stops the overlay.
  ~OverlayBot();
  OverlayBot(const OverlayBot&) = delete;
  OverlayBot& operator=(const OverlayBot&) = delete;

  bool ok() const { return ok_; }

  // `nick` says `text` in the bot's channel.
  void Say(std::string_view nick, std::string_view text);

  ServerSession& session() { return *session_; }
  Overlay& overlay() { return *overlay_; }
  const std::string& port() const { return overlay_->address().port; }
  // The page's URL with its key: "http://127.0.0.1:PORT/?key=KEY".
  std::string url() const { return overlay_->url(); }
  // The dock's URL with its token: "http://127.0.0.1:PORT/dock#TOKEN".
  std::string dockUrl() const;
  const ConsoleCapture& console() const { return console_; }

 private:
  ConsoleCapture console_;
  FakeChatServer server_;
  tuneBot bot_;
  Dock dock_;
  std::unique_ptr<Overlay> overlay_;
  std::unique_ptr<ServerSession> session_;
  std::jthread watcher_;
  bool ok_ = false;
};

}  // namespace chorusdeck::testing
