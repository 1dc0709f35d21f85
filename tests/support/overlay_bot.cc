#include "support/overlay_bot.h"

#include "chat/connection.h"
#include "chat/handler.h"
#include "deck/deck.h"
#include "dock/token.h"
#include "support/chat_bot.h"

namespace chorusdeck::testing {

OverlayBot::OverlayBot(const OverlayBotOptions& options)
    : bot_(BotFor(server_)) {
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
  bot_.replies.cardListeners.push_back(overlay_->Listener());
  bot_.replies.cooldown.length = options.cooldown;
  if (options.dock) {
    dock_.states = overlay_->dockFeed();
    dock_.builtin = options.builtin;
    dock_.bonusFile = options.bonusFile;
    AttachDock(bot_, dock_);
  }
  Connect(bot_);
  session_ = server_.Accept();
  if (!session_) return;
  watcher_ = std::jthread([this] { (void)HandleChat(bot_); });
  ok_ = WaitForConsole(console_, "Watching #lanternhall...");
}

OverlayBot::~OverlayBot() {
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
