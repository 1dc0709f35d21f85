// The test binary runs the program's code as its executables do: each of
// them ignores SIGPIPE first thing in main, so that a write to a peer that
// hung up fails with EPIPE. The tests of those failures need the same.
#include "os/os.h"

namespace {

const bool kBrokenPipesIgnored = [] {
  chorusdeck::IgnoreBrokenPipes();
  return true;
}();

}  // namespace
