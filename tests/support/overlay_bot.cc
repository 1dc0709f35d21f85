/*
 * Brings up the overlay, the optional dock and the bot in the order their wiring needs, then runs
 * HandleChat on its own thread. A step that fails returns early and leaves ok_ false. The
 * destructor ends the chat with a typed command and joins the thread while the session still
 * exists.
 */
#include "support/overlay_bot.h"

#include "chat/connection.h"
#include "chat/handler.h"
#include "deck/deck.h"
#include "dock/token.h"
#include "support/chat_bot.h"

namespace chorusdeck::testing {

using namespace std::chrono_literals;

OverlayBot::OverlayBot(const OverlayBotOptions& options)
    : bot_(BotFor(server_)) {
  // A deck that a test has already put in place is kept.
  if (selectablePrompts.empty()) AssembleDeck({});
  std::optional<DockRoutes> routes;
  if (options.dock) {
    auto actions = DockActions::Open();
    if (!actions) return;
    dock_.actions = *actions;
    routes = DockRoutesFor(std::string(kTestDockToken), *actions);
  }
  auto overlay =
      Overlay::Start({.host = "127.0.0.1", .port = "0"},
                     std::string(kTestOverlayKey), {}, std::move(routes));
  if (!overlay) return;
  overlay_ = std::move(*overlay);
  // The bot is wired up before watcher_ starts, so these writes cannot race with the chat thread.
  bot_.replies.cardListeners.push_back(overlay_->Listener());
  bot_.replies.cooldown.length = options.cooldown;
  if (options.dock) {
    dock_.states = overlay_->dockFeed();
    dock_.builtin = options.builtin;
    dock_.bonusFile = options.bonusFile;
    AttachDock(bot_, dock_);
  }
  // Joined first, to see the state the chat thread's first turn makes.
  const auto states = options.dock ? dock_.states->Join() : nullptr;
  Connect(bot_);
  session_ = server_.Accept();
  if (!session_) return;
  watcher_ = std::jthread([this] { (void)HandleChat(bot_); });
  ok_ = WaitForConsole(console_, "Watching #lanternhall...");
  // With the dock: until the chat thread takes its actions, which its state
  // shows connected.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ok_ && states && !dock_.actions->Taking()) {
    // Each state wakes the loop to ask Taking again; the clock check ends it even if states keep
    // coming.
    ok_ = states->Next(until).has_value() &&
          std::chrono::steady_clock::now() < until;
  }
}

OverlayBot::~OverlayBot() {
  // Joinable only if construction got past Accept, so session_ is set here.
  if (watcher_.joinable()) {
    session_->SendLine(ChatLine(bot_.Channel, bot_.Channel, "!tbdown"));
    if (!session_->WaitForClose()) session_->Close();
    watcher_.join();
  }
}

std::string OverlayBot::dockUrl() const {
  return DockUrl(overlay_->address(), kTestDockToken);
}

void OverlayBot::Say(std::string_view nick, std::string_view text) {
  session_->SendLine(ChatLine(nick, bot_.Channel, text));
}

}  // namespace chorusdeck::testing
