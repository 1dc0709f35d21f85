#include "support/overlay_bot.h"

#include "chat/connection.h"
#include "chat/handler.h"
#include "deck/deck.h"
#include "support/chat_bot.h"

namespace chorusdeck::testing {

OverlayBot::OverlayBot() : bot_(BotFor(server_)) {
  if (selectablePrompts.empty()) AssembleDeck({});
  auto overlay = Overlay::Start({.host = "127.0.0.1", .port = "0"},
                                std::string(kTestOverlayKey));
  if (!overlay) return;
  overlay_ = std::move(*overlay);
  bot_.replies.cardListeners.push_back(overlay_->Listener());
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

void OverlayBot::Say(std::string_view nick, std::string_view text) {
  session_->SendLine(ChatLine(nick, bot_.Channel, text));
}

}  // namespace chorusdeck::testing
