// The console's writes, one for each line, seen through a packet socket,
// which keeps the boundaries of the writes: POSIX systems alone have one.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "console/console.h"

namespace chorusdeck {
namespace {

// The writes `print` makes to the console, one string for each.
std::vector<std::string> writesOf(const std::function<void()>& print) {
  // A packet socket keeps write boundaries: one packet per write.
  int fds[2];
  // With no socket the result is empty, which matches none of the expectations below, so the tests
  // fail instead of passing unseen.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return {};
  const int previous = RedirectConsole(fds[0]);
  // Nothing reads the socket while this runs, so the packets wait in its buffer. What is printed
  // must stay small, or a write would block for ever.
  print();
  RedirectConsole(previous);
  std::vector<std::string> packets;
  // A packet longer than this would lose its end, since recv drops what does not fit; keep the
  // test lines shorter than 256 bytes.
  char buf[256];
  ::shutdown(fds[0], SHUT_WR);
  // Because the writing side is shut down, recv gives 0 after the last packet; without that the
  // loop would hang.
  for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;) {
    packets.emplace_back(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return packets;
}

// Colour, text and closing sequence must arrive in one packet, so that output from elsewhere
// cannot land between them.
TEST(Printers, EachLineIsOneWrite) {
  EXPECT_EQ(
      writesOf([] {
        printYellow("[%s] %s\n", "T", "one");
        printPlain("two", 2);
        printCyan("[%s] Card asked for!\n", "T");
      }),
      (std::vector<std::string>{"\x1b[0;33m[T] one\n\x1b[0m", "two 2\n",
                                "\x1b[0;36m[T] Card asked for!\n\x1b[0m"}));
}

TEST(Printers, WithColoursOffWriteTheSameLinesWithoutSequences) {
  struct Case {
    const char* name;
    std::function<void()> print;
    std::string coloured;
    std::string uncoloured;
  };
  // An escape, a lone '%' and a C1 control: Visible() must escape the first and the last, while
  // the raw operand passes unchanged and its '%' starts no conversion.
  const std::string outside = "\x1b[2J 100% \xc2\x9b";
  const Case cases[] = {
      {"yellow", [] { printYellow("[%s] Connecting to %s...\n", "T", "host"); },
       "\x1b[0;33m[T] Connecting to host...\n\x1b[0m",
       "[T] Connecting to host...\n"},
      {"green, outside text shown",
       [&] { printGreen("[%s] %s: %s\n", "T", Visible(outside), outside); },
       "\x1b[0;32m[T] \\x1b[2J 100% \\u009b: \x1b[2J 100% \xc2\x9b\n\x1b[0m",
       "[T] \\x1b[2J 100% \\u009b: \x1b[2J 100% \xc2\x9b\n"},
      {"cyan, a number",
       [] { printCyan("[%s] %d waiting, %f%%\n", "T", 3, 2.5); },
       "\x1b[0;36m[T] 3 waiting, 2.500000%\n\x1b[0m",
       "[T] 3 waiting, 2.500000%\n"},
      {"no newline", [] { printCyan("%s", "end"); }, "\x1b[0;36mend\x1b[0m",
       "end"},
      // The card and the streamer's warnings: styles no other line has.
      {"the card, bold cyan",
       [&] {
         printCard("[%s] Card for %s: %s\n", "T", Visible("al\x1b[2Jice"),
                   outside);
       },
       "\x1b[1;36m[T] Card for al\\x1b[2Jice: \x1b[2J 100% \xc2\x9b\n\x1b[0m",
       "[T] Card for al\\x1b[2Jice: \x1b[2J 100% \xc2\x9b\n"},
      {"a warning, bold magenta",
       [&] {
         printWarning("[%s] Warning %s; %d%%\n", "T", Visible(outside), 7);
       },
       "\x1b[1;35m[T] Warning \\x1b[2J 100% \\u009b; 7%\n\x1b[0m",
       "[T] Warning \\x1b[2J 100% \\u009b; 7%\n"},
      {"plain", [] { printPlain("two", 2); }, "two 2\n", "two 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writesOf(c.print), std::vector<std::string>{c.coloured});
    // The former setting is kept and put back below, as it holds for the whole process and would
    // reach later tests.
    const bool before = SetConsoleColours(false);
    EXPECT_EQ(writesOf(c.print), std::vector<std::string>{c.uncoloured});
    // The value returned is the setting being replaced, here the false set just before.
    EXPECT_FALSE(SetConsoleColours(before));
    EXPECT_EQ(writesOf(c.print), std::vector<std::string>{c.coloured});
  }
}

}  // namespace
}  // namespace chorusdeck
