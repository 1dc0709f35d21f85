/*
 * Checks how LineReader cuts a connection's byte stream into lines, and which ReadOutcome it
 * reports when it has no line to give: a timeout, the end of the stream, an error or a stop. The
 * tests put one end of a local socket pair under the reader, write raw bytes to the other end and
 * collect what Next returns. Unfinished bytes carry over between calls, so several tests call one
 * reader again and again with short deadlines.
 */
#include "chat/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/chat_bot.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection over one end of a socket pair; the test writes the other.
struct Pair {
  Connection conn;
  Fd peer;
  Pair() {
    int fds[2];
    // Only the reader's end, fds[0], is made non-blocking. The peer stays blocking, so Write waits
    // when the socket's buffer is full instead of failing.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    conn.socket = Fd(fds[0]);
    peer = Fd(fds[1]);
  }
  // A stream write may take fewer bytes than offered, so the rest is offered again until none is
  // left. A failed ASSERT_GT leaves this function only, not the test that called it.
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(peer.get(), bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
};

// Returns a copy of the text, which outlives the local Line. An empty line and a result other than
// kData both give an empty string, so only the checked outcome tells them apart.
std::string next(LineReader& reader, ReadOutcome expect = ReadOutcome::kData,
                 std::chrono::milliseconds wait = 5s) {
  Line line;
  const ReadOutcome got = reader.Next(line, Clock::now() + wait);
  EXPECT_EQ(static_cast<int>(got), static_cast<int>(expect));
  return got == ReadOutcome::kData ? std::string(line.text) : std::string();
}

TEST(LineReader, SplitsAStreamIntoLinesWhateverTheWrites) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"several lines in one write",
       {"PING :tmi.twitch.tv\r\n:a!a@a.tmi.twitch.tv PRIVMSG #c :hi\r\nx\r\n"},
       {"PING :tmi.twitch.tv", ":a!a@a.tmi.twitch.tv PRIVMSG #c :hi", "x"}},
      {"a line split across writes",
       {"PI", "NG :tmi.tw", "itch.tv\r", "\n"},
       {"PING :tmi.twitch.tv"}},
      {"a lone LF ends a line too", {"one\ntwo\r\n"}, {"one", "two"}},
      {"a CR inside a line is kept", {"a\rb\r\n"}, {"a\rb"}},
      {"empty lines", {"\r\n\n"}, {"", ""}},
      {"CR LF split between writes", {"end\r", "\nnext\r\n"}, {"end", "next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    LineReader reader(pair.conn);
    std::vector<std::string> got;
    for (const std::string& w : c.writes) {
      pair.Write(w);
      // Whatever is complete so far; a partial line waits for more.
      for (;;) {
        Line line;
        // This deadline ends the loop once no complete line is left. For the split PING the first
        // three writes each end in a timeout, and the lone LF then completes the line.
        if (reader.Next(line, Clock::now() + 20ms) != ReadOutcome::kData) break;
        got.emplace_back(line.text);
      }
    }
    EXPECT_EQ(got, c.lines);
  }
}

TEST(LineReader, OneByteAtATime) {
  Pair pair;
  LineReader reader(pair.conn);
  const std::string stream =
      ":tmi.twitch.tv 001 bot :Welcome, GLHF!\r\nPING :tmi.twitch.tv\r\n";
  std::vector<std::string> got;
  for (const char c : stream) {
    pair.Write(std::string_view(&c, 1));
    Line line;
    // One byte completes at most one line, so a single call per byte is enough.
    if (reader.Next(line, Clock::now() + 1ms) == ReadOutcome::kData) {
      got.emplace_back(line.text);
    }
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{":tmi.twitch.tv 001 bot :Welcome, GLHF!",
                                      "PING :tmi.twitch.tv"}));
}

TEST(LineReader, KeepsOverlongLinesToTheBoundAndCountsThem) {
  struct Case {
    size_t length;
    std::string terminator;
  };
  const Case cases[] = {
      {kMaxLineBytes, "\r\n"},      // the bound itself is kept whole
      {kMaxLineBytes + 1, "\r\n"},  // one past it is cut
      {kMaxLineBytes, "\n"},       {kMaxLineBytes + 1, "\n"},
      {10 * 1024 * 1024, "\r\n"},  // 10 MiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Pair pair;
    LineReader reader(pair.conn);
    // The writer needs its own thread: 10 MiB overfills the socket's buffer, and a write from the
    // test's thread would block with nobody reading. Declared after the pair, the thread is joined
    // before the sockets close.
    std::jthread writer([&] {
      pair.Write(std::string(c.length, 'x') + c.terminator + "after\r\n");
    });
    Line line;
    ASSERT_EQ(reader.Next(line, Clock::now() + 10s), ReadOutcome::kData);
    // The length counts the whole line without its terminator, while the text stops at the bound.
    // For kMaxLineBytes + 1 the text is one byte shorter than the length, and the line is
    // overlong.
    EXPECT_EQ(line.length, c.length);
    EXPECT_EQ(line.text.size(), std::min(c.length, kMaxLineBytes));
    EXPECT_EQ(line.overlong(), c.length > kMaxLineBytes);
    EXPECT_EQ(line.text.find_first_not_of('x'), std::string_view::npos);
    // The rest of a cut line has to be dropped up to its terminator, or its x's would come back
    // here as a line.
    EXPECT_EQ(next(reader), "after");
  }
}

TEST(LineReader, TimesOutKeepingWhatArrived) {
  Pair pair;
  LineReader reader(pair.conn);
  pair.Write("PING :tmi");
  // The deadline passes with nine bytes held, which the next read must join to the rest.
  next(reader, ReadOutcome::kTimeout, 20ms);
  pair.Write(".twitch.tv\r\n");
  EXPECT_EQ(next(reader), "PING :tmi.twitch.tv");
}

TEST(LineReader, AStreamThatEndsMidLineEndsWithoutThatLine) {
  Pair pair;
  LineReader reader(pair.conn);
  pair.Write("whole\r\n:a!a@a.tmi.twitch.tv PRIVMSG #c :!ca");
  pair.peer.Close();
  // Bytes sent before the close can still be read, so the whole line comes before the end.
  EXPECT_EQ(next(reader), "whole");
  next(reader, ReadOutcome::kEnd);
}

TEST(LineReader, AResetIsAnError) {
  Pair pair;
  LineReader reader(pair.conn);
  pair.conn.socket.Close();  // reading a closed connection fails, never blocks
  next(reader, ReadOutcome::kError);
}

TEST(LineReader, AStopRequestEndsTheReadEvenWithBytesWaiting) {
  struct Case {
    const char* name;
    std::string waiting;  // bytes the peer wrote before the read
    bool stopFirst;       // requested before the read, else while it waits
  };
  const Case cases[] = {
      {"nothing has arrived", "", true},
      // A server that never pauses cannot hold a stop off.
      {"a line waits", "PING :tmi.twitch.tv\r\n", true},
      {"the read waits when the stop comes", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    testing::FakeStop stop;
    pair.conn.stopFd = stop.fd();
    LineReader reader(pair.conn);
    pair.Write(c.waiting);
    std::jthread requester;
    if (c.stopFirst) {
      stop.Request(SIGTERM);
    } else {
      requester = std::jthread([&stop] { stop.Request(SIGTERM); });
    }
    // With an hour to wait, a prompt kStopped can come only from the request, whether it lands
    // before the read or during it.
    next(reader, ReadOutcome::kStopped, 1h);
    next(reader, ReadOutcome::kStopped, 1h);  // and stays stopped
  }
}

}  // namespace
}  // namespace chorusdeck
