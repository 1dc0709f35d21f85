// An operand that no conversion of the format takes fails to build.
#include "console/console.h"

namespace chorusdeck {

void printAnOperandTooMany(const char* one, const char* two) {
  printGreen("[%s] 100%%\n", one, two);
}

}  // namespace chorusdeck
