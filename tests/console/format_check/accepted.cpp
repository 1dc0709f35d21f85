// Formats that match their operands build: compiled alone, never run.
#include <string>
#include <string_view>

#include "console/console.h"

namespace chorusdeck {

void printMatchingFormats(const std::string& nick, std::string_view text,
                          const Operand& either) {
  printYellow("[%s] %s\n", timeStamp(), nick);
  printGreen("[%s] %s: %s\n", timeStamp(), Visible(nick), text);
  printCyan("[%s] Card asked for!\n", timeStamp());
  printYellow("100%% done, no operand\n");
  printCyan("%d waiting, %s bytes, %f s\n", 3u, 4L, 2.5);
  printYellow("%d and %f of an Operand\n", either, either);
  printYellow("%s of an error\n", Error{"failed"});
  printYellow("%x and a lone %");  // not conversions: no operand for them
  printPlain("no format", 2, nick);
}

}  // namespace chorusdeck
