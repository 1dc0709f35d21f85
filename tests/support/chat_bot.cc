/*
 * Points a bot at the fake server, stands in for a stop signal with a socket pair, and polls the
 * captured console until a text shows up. DataLines puts a name under the CHORUSDECK_TEST_DATA
 * folder and leaves the reading to FileLines.
 */
#include "support/chat_bot.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

namespace chorusdeck::testing {

tuneBot BotFor(const FakeChatServer& server, bool tls) {
  tuneBot bot;
  bot.Server = "127.0.0.1";
  bot.Port = server.port();
  bot.options.UseTls = tls;
  bot.Credentials = OAuthCred{"oauth:testtoken", ""};
  return bot;
}

FakeStop::FakeStop() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  read_ = Fd(ends[0]);
  write_ = Fd(ends[1]);
}

void FakeStop::Request(int signo) {
  // The number travels as one byte, so whoever reads fd() gets it whole in a single read.
  const auto byte = static_cast<unsigned char>(signo);
  EXPECT_EQ(::send(write_.get(), &byte, 1, MSG_NOSIGNAL), 1);
}

bool WaitForConsole(const ConsoleCapture& console, std::string_view needle,
                    int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the clock, so even a zero timeout gets one check; more than `count`
    // occurrences also pass.
    if (Count(console.Text(), needle) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);  // polling the log file, not a wait
  }
}

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> DataLines(const char* name) {
  return FileLines(std::string(CHORUSDECK_TEST_DATA) + "/" + name);
}

}  // namespace chorusdeck::testing
