// What the tests of the tagged chat share: a bot against the fake server
// with tags and commands granted, a viewer's tags and the reply's start.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chat/connection.h"
#include "chat/handler.h"
#include "chat/reply_desk.h"
#include "chat/tags.h"
#include "console/console.h"
#include "deck/deck.h"
#include "fixtures/fake_chat_server.h"
#include "history/history.h"
#include "overlay/card_feed.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/scratch_dir.h"

namespace chorusdeck::tagged_chat_test {

using namespace std::chrono_literals;
using testing::BotFor;
using testing::CapAnswer;
using testing::ChatLine;
using testing::ConsoleCapture;
using testing::Count;
using testing::FakeChatServer;
using testing::kCapAck;
using testing::ServerSession;
using testing::TaggedChatLine;
using testing::WaitForConsole;
using testing::WithoutColour;

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReply = "PRIVMSG #lanternhall :Your prompt is : ";

// A viewer's tags as the service sends them, with `extra` at the end.
inline std::string viewerTags(std::string_view id,
                              std::string_view extra = "") {
  return "badge-info=;badges=;color=;display-name=Viewer;emotes=;id=" +
         std::string(id) + ";mod=0;room-id=1000;user-id=2000" +
         std::string(extra);
}

// A bot watching the fake server's chat in a thread of its own; by default
// the service grants the tags as it starts.
class TaggedChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AssembleDeck({});
    SeedGenerator(1);
    selectablePrompts = {"Rock"};
    Fresh();
  }
  // A new bot record, whose cards wait out no refusal window unless a test
  // says so: the refusal of a card, if it comes, is always in time.
  void Fresh() {
    bot = BotFor(server);
    bot.replies.refusalWindow = 1h;
  }
  void Watch(bool grant = true) {
    Connect(bot);
    session = server.Accept();
    ASSERT_TRUE(session);
    watcher = std::jthread([this] { result = HandleChat(bot); });
    ASSERT_TRUE(WaitForConsole(console, "Watching #lanternhall...", ++watches));
    if (grant) session->SendLine(kCapAck);
  }
  // The owner's !tbdown; every line sent before it has been handled once the
  // handler has returned.
  void ShutDown() {
    session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
    ASSERT_TRUE(session->WaitForClose());
    watcher.join();
    EXPECT_TRUE(result);
  }
  void TearDown() override {
    if (watcher.joinable()) {
      session->Close();
      watcher.join();
    }
  }

  // What the current bot record does with `lines` on a connection of its
  // own, up to the owner's !tbdown: what it printed, without colours.
  std::string Run(const std::vector<std::string>& lines, bool grant = true) {
    const size_t before = console.Text().size();
    Watch(grant);
    std::string all;
    for (const std::string& line : lines) all += line + "\r\n";
    session->Send(all);
    ShutDown();
    lastRun = console.Text().substr(before);
    return WithoutColour(lastRun);
  }

  ConsoleCapture console;
  FakeChatServer server;
  tuneBot bot;
  std::unique_ptr<ServerSession> session;
  std::jthread watcher;
  Status result;
  int watches = 0;
  std::string lastRun;  // what Run printed, with the colours
};

}  // namespace chorusdeck::tagged_chat_test
