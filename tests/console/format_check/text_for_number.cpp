// A text given to %d or %f fails to build.
#include "console/console.h"

namespace chorusdeck {

void printATextAsANumber(const char* waiting) {
  printCyan("[%s] %d waiting\n", timeStamp(), waiting);
}

}  // namespace chorusdeck
