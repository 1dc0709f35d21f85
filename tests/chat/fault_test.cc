// Faults from the server's side and long runs of connections: after each,
// the bot must still answer the next card, and nothing may leak.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "chat/connection.h"
#include "chat/handler.h"
#include "chat/reply_desk.h"
#include "chat/run.h"
#include "deck/deck.h"
#include "fixtures/fake_chat_server.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::BotFor;
using testing::ChatLine;
using testing::ConsoleCapture;
using testing::Count;
using testing::FakeChatServer;
using testing::ServerSession;
using testing::TlsIdentity;

// Only its length is used, to wait until the whole login has arrived. The password must therefore
// match the one SetUp writes to oauth.json.
const std::string kLogin = testing::LoginLines("oauth:s3cret");
constexpr std::string_view kReply = "PRIVMSG #lanternhall :Your prompt is : ";

// The iterator's own descriptor is in the count each time, so it cancels out when two counts are
// compared.
int openDescriptors() {
  int n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer brings its own allocator, so glibc's heap figures say nothing about the
// program's memory then.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::unique_ptr<FakeChatServer> makeServer(bool tls) {
  return tls ? std::make_unique<FakeChatServer>(TlsIdentity::ForLoopback())
             : std::make_unique<FakeChatServer>();
}

// Counts the bytes in allocated blocks rather than the heap's size, so memory that was freed but
// not returned to the system does not pass for a leak.
size_t heapInUse() { return mallinfo2().uordblks; }

// What a fault does to a connection, and whether the bot keeps it.
struct Fault {
  const char* name;
  std::function<void(ServerSession&)> act;
  // If false, the test expects the bot to dial again and log in on a second connection.
  bool connectionSurvives;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TrustTestAuthority();
    AssembleDeck({});
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() /
          ("chorusdeck-fault-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "oauth.json") << R"({"password": "oauth:s3cret"})";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
};

const std::string& cardLine() {
  static const std::string line =
      ChatLine("viewer", "lanternhall", "!card") + "\r\n";
  return line;
}

// The rows are picked by index: a new row also needs a higher end of the Range in
// INSTANTIATE_TEST_SUITE_P, or it never runs.
const std::vector<Fault>& faults() {
  static const std::vector<Fault> table = {
      {"closes in the middle of a line",
       [](ServerSession& s) {
         // No line end follows, so the bot is left with part of a command when the connection
         // goes.
         s.Send(
             ":viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #lanternhall :!ca");
         s.Close();
       },
       false},
      {"resets the connection", [](ServerSession& s) { s.Reset(); }, false},
      {"sends one byte at a time",
       [](ServerSession& s) {
         for (const char c : "PING :tmi.twitch.tv\r\n" + cardLine()) {
           if (c) s.Send(std::string_view(&c, 1));
         }
         // Waits for this card's reply here, so that it is not taken for the reply to the card
         // sent after the fault.
         ASSERT_TRUE(s.WaitFor(kReply));
       },
       true},
      {"sends a 10 MiB line",
       [](ServerSession& s) {
         s.Send(
             ":viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #lanternhall "
             ":!card ");
         // Ten chunks of 1,048,576 bytes, all in one line that begins like a valid card command.
         const std::string chunk(1 << 20, 'z');
         for (int i = 0; i < 10; ++i) s.Send(chunk);
         s.Send("\r\n");
       },
       true},
      {"sends NUL bytes, invalid UTF-8 and terminal escapes",
       [](ServerSession& s) {
         // The length is given because a string built from the bare literal would end at its first
         // NUL.
         s.Send(std::string("\0\0\0\r\n", 5));
         s.Send(ChatLine("viewer", "lanternhall", std::string("!card\0x", 7)) +
                "\r\n");
         // 0xff and 0xfe never occur in UTF-8, 0xc3 lacks its continuation byte, and the last
         // three bytes encode a surrogate.
         s.Send(ChatLine("viewer", "lanternhall",
                         "\xff\xfe\xc3\x28 \xed\xa0\x80") +
                "\r\n");
         // Sequences that set the clipboard, ask for the cursor's position and clear the screen,
         // the last one opened by the single byte 0x9b. The literal is split there because the "2"
         // would otherwise be read as part of the hex escape.
         s.Send(ChatLine("viewer", "lanternhall",
                         "\x1b]52;c;b3duZWQ=\x07\x1b[6n\x9b"
                         "2J") +
                "\r\n");
         s.Send("\x1b[2J\x1b[H\r\n");
       },
       true},
      {"stops talking",  // the idle limit is shortened below
       [](ServerSession& s) { ASSERT_TRUE(s.WaitForClose()); }, false},
  };
  return table;
}

class FaultCase
    : public FaultTest,
      public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(FaultCase, TheNextCardIsAnsweredAfterTheFault) {
  const auto [index, tls] = GetParam();
  const Fault& fault = faults()[index];
  {
    {
      SCOPED_TRACE(std::string(fault.name) + (tls ? " (TLS)" : " (plain)"));
      ConsoleCapture console;
      auto server = makeServer(tls);
      tuneBot bot = BotFor(*server, tls);
      // With no credentials in memory, the login has to come from the file SetUp wrote.
      bot.Credentials.reset();
      bot.PrivatePath = (dir / "oauth.json").string();
      bot.options.IdleLimit = 1500ms;
      bot.options.ReconnectPause = 10ms;
      // Declared after the server and the bot, so it is joined before the objects its thread uses
      // are destroyed.
      std::jthread runner([&] { Start(bot); });

      auto session = server->Accept();
      ASSERT_TRUE(session);
      ASSERT_TRUE(session->WaitForBytes(kLogin.size()));
      fault.act(*session);
      if (!fault.connectionSurvives) {
        session = server->Accept();
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->WaitForBytes(kLogin.size()));
      }
      // Only bytes after this point count, since the fault may already have drawn a reply.
      const size_t before = session->Received().size();
      // Wait out the reply pacing a card of the fault may have started,
      // with traffic so that the shortened idle limit stays away.
      session->Send("PING :tmi.twitch.tv\r\n");
      std::this_thread::sleep_for(kReplyGap);
      session->Send(cardLine());
      EXPECT_TRUE(session->WaitFor(kReply, before));
      session->SendLine(ChatLine("lanternhall", "lanternhall", "!tbdown"));
      ASSERT_TRUE(session->WaitForClose());
      runner.join();
      // Far below the 10 MiB line, so this fails if that line is logged in full.
      EXPECT_LT(console.Text().size(), 64u * 1024) << "the log stays small";
    }
  }
}

// Six faults, each over plain TCP and TLS: twelve cases.
INSTANTIATE_TEST_SUITE_P(EachFault, FaultCase,
                         ::testing::Combine(::testing::Range<size_t>(0, 6),
                                            ::testing::Bool()));

TEST_F(FaultTest, HundredsOfConnectionsLeaveDescriptorsAndMemoryAsTheyWere) {
  ConsoleCapture console;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto server = makeServer(tls);
    tuneBot bot = BotFor(*server, tls);
    const int cycles = tls ? 100 : 300;
    // Dialling has its own thread because a handshake needs both ends to run at once. A failed
    // ASSERT in here leaves only this cycle, not the test.
    auto cycle = [&] {
      std::jthread dialer([&] {
        Connect(bot);
        JoinChannel(bot);
      });
      auto session = server->Accept();
      ASSERT_TRUE(session);
      ASSERT_TRUE(session->WaitFor("JOIN #lanternhall\r\n"));
      // HandleChat uses the same bot, so the dialer must be done with it first.
      dialer.join();
      session->SendLine("PING :tmi.twitch.tv");
      session->Close();
      EXPECT_FALSE(HandleChat(bot));  // answers, then sees the close
    };
    // What is allocated once and then kept must be there before the baseline is taken.
    for (int i = 0; i < 5; ++i) cycle();  // warm up caches and pools
    const int fds = openDescriptors();
    const size_t heap = heapInUse();
    for (int i = 0; i < cycles; ++i) cycle();
    EXPECT_EQ(openDescriptors(), fds);
    if (!kSanitized) {
      // The slack of 262,144 bytes is about 873 for each of 300 plain cycles, so a leak of 1 KiB
      // per connection would show.
      EXPECT_LT(heapInUse(), heap + 256 * 1024)
          << "heap grew by " << heapInUse() - heap;
    }
  }
}

}  // namespace
}  // namespace chorusdeck
