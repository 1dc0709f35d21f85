#include "support/chat_bot.h"

#include <thread>

namespace chorusdeck::testing {

tuneBot BotFor(const FakeChatServer& server, bool tls) {
  tuneBot bot;
  bot.Server = "127.0.0.1";
  bot.Port = server.port();
  bot.UseTls = tls;
  bot.Credentials = OAuthCred{"oauth:testtoken", ""};
  return bot;
}

int Count(std::string_view text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

bool WaitForConsole(const ConsoleCapture& console, std::string_view needle,
                    int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Count(console.Text(), needle) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);  // polling the log file, not a wait
  }
}

}  // namespace chorusdeck::testing
