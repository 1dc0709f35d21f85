// What the chat handler's tests share: a bot on one side of a connection
// to the fake chat server, and the start of its card replies.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "chat/connection.h"
#include "chat/handler.h"
#include "chat/reply_desk.h"
#include "console/console.h"
#include "deck/deck.h"
#include "fixtures/fake_chat_server.h"
#include "history/history.h"
#include "overlay/card_feed.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/scratch_dir.h"
#include "times/times.h"

namespace chorusdeck::handler_test {

using namespace std::chrono_literals;
using testing::BotFor;
using testing::ChatLine;
using testing::ConsoleCapture;
using testing::Count;
using testing::DataLines;
using testing::FakeChatServer;
using testing::FakeStop;
using testing::FileLines;
using testing::ServerSession;
using testing::WaitForConsole;
using testing::WithoutColour;

constexpr std::string_view kReplyStart =
    "PRIVMSG #lanternhall :Your prompt is : ";

// A bot watching the chat of the fake server in a thread of its own.
class HandleChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AssembleDeck({});
    SeedGenerator(1);
    bot = BotFor(server);
    bot.PrivatePath = "/home/singer/.twitch/oauth.json";
  }
  void Watch() {
    Connect(bot);
    session = server.Accept();
    ASSERT_TRUE(session);
    watcher = std::jthread([this] { result = HandleChat(bot); });
    ASSERT_TRUE(WaitForConsole(console, "Watching #lanternhall..."));
  }
  // Ends the watch as the owner does and waits for the handler to return.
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

  ConsoleCapture console;
  FakeChatServer server;
  tuneBot bot;
  std::unique_ptr<ServerSession> session;
  std::jthread watcher;
  Status result;
};

}  // namespace chorusdeck::handler_test
