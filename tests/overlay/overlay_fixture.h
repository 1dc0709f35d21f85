// What the overlay tests without a browser share: cards, the keyed paths
// and a server on a free port of 127.0.0.1 with a client for it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat/net.h"
#include "console/console.h"
#include "overlay/overlay.h"
#include "overlay/overlay_key.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/http_peer.h"
#include "support/overlay_bot.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck::overlay_test {

using namespace std::chrono_literals;
using testing::BaseEnvironment;
using testing::ConsoleCapture;
using testing::Count;
using testing::HttpPeer;
using testing::kTestOverlayKey;
using testing::Launch;
using testing::OverlayBot;
using testing::RunProcess;
using testing::ScratchDir;
using testing::WithoutColour;

inline Card cardOf(std::uint64_t n, std::string nick, std::string prompt) {
  using namespace std::chrono;
  Card card;
  card.n = n;
  card.at = sys_days{2026y / December / 20} + 12h + 31min + 4s;
  card.channel = "lanternhall";
  card.nick = std::move(nick);
  card.prompt = std::move(prompt);
  return card;
}

using Clock = std::chrono::steady_clock;

// The paths of the cards, with the test overlay's key.
const std::string kKeyQuery = "?key=" + std::string(kTestOverlayKey);
const std::string kEvents = "/events" + kKeyQuery;
const std::string kCard = "/card" + kKeyQuery;

// An overlay on a free port of 127.0.0.1, and a client for it.
class OverlayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started =
        Overlay::Start({"127.0.0.1", "0"}, std::string(kTestOverlayKey));
    ASSERT_TRUE(started) << started.error().message;
    overlay = std::move(*started);
    client = std::make_unique<httplib::Client>(
        "127.0.0.1", std::stoi(overlay->address().port));
    client->set_read_timeout(5s);
  }
  void Push(const Card& card) { overlay->Listener()(card); }

  std::unique_ptr<Overlay> overlay;
  std::unique_ptr<httplib::Client> client;
};

}  // namespace chorusdeck::overlay_test
