// Test support for driving the bot against the fake chat server.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "chat/bot.h"
#include "fixtures/fake_chat_server.h"
#include "support/console_capture.h"

namespace chorusdeck::testing {

// A bot record pointed at `server` on 127.0.0.1, with a password loaded.
tuneBot BotFor(const FakeChatServer& server, bool tls = false);

// Stands in for StopSignals (os/os.h) where a real signal would reach the
// whole test process: fd() turns readable, holding the signal's number, on
// Request, as on the first stop signal.
class FakeStop {
 public:
  FakeStop();
  int fd() const { return read_.get(); }
  void Request(int signo);

 private:
  Fd read_;
  Fd write_;
};

// Waits until the console holds `needle` `count` times; false on timeout.
bool WaitForConsole(const ConsoleCapture& console, std::string_view needle,
                    int count = 1, std::chrono::milliseconds timeout = 10s);

// The lines of the file at `path`, without their line feeds; none when it
// cannot be read.
std::vector<std::string> FileLines(const std::string& path);

// The lines of the file `name` of the tests' data (tests/data/).
std::vector<std::string> DataLines(const char* name);

}  // namespace chorusdeck::testing
