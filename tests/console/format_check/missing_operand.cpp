// A format with a conversion for which no operand is given fails to build.
#include "console/console.h"

namespace chorusdeck {

void printWithoutAnOperand(const char* one) { printYellow("[%s] %s\n", one); }

}  // namespace chorusdeck
