// Test support for the process tests: starts the test child
// (tests/os/process_child.cc, built beside the test binary) in a part it
// plays, and reads what it prints.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.h"

namespace chorusdeck::testing {

using namespace std::chrono_literals;

// This process's environment, entry by entry.
inline std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (const char* const* entry = EnvironmentList(); *entry != nullptr;
       ++entry) {
    env.emplace_back(*entry);
  }
  return env;
}

// The test child's path: beside this executable.
inline std::string TestChildPath() {
  const auto self = ExecutablePath("the tests' own path");
  if (!self) return "";
  return JoinPath(DirectoryOf(*self),
                  "chorusdeck_test_child" + std::string(kExecutableSuffix));
}

// The test child playing `part` (and its arguments), with this process's
// environment, its output piped, its error this process's own.
inline ChildLaunch TestChild(std::vector<std::string> part) {
  ChildLaunch launch;
  launch.program = TestChildPath();
  launch.arguments = std::move(part);
  launch.environment = CurrentEnvironment();
  launch.input = ChildStream::kNull;
  launch.output = ChildStream::kPipe;
  launch.error = ChildStream::kInherit;
  return launch;
}

// What a reader gave: its bytes, and whether its end came.
struct ReadText {
  std::string text;
  bool ended = false;
};

// Reads `reader` into `got` until the text holds `needle` (empty: until the
// end) or `timeout` passes.
inline void ReadUntil(PolledReader& reader, ReadText& got,
                      std::string_view needle,
                      std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!got.ended &&
         (needle.empty() || got.text.find(needle) == std::string::npos)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int fds[1] = {reader.fd()};
    bool ready[1] = {};
    if (WaitReadable(fds, ready, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buf[4096];
    const long n = reader.Read(buf, sizeof buf);
    if (n == 0) got.ended = true;
    if (n > 0) got.text.append(buf, static_cast<size_t>(n));
  }
}

// Everything `fd` gives until its end, or until `timeout` passes.
inline ReadText ReadAll(Fd fd, std::chrono::milliseconds timeout = 30s) {
  ReadText got;
  auto reader = PolledReader::Start(std::move(fd));
  if (reader) ReadUntil(*reader, got, "", timeout);
  return got;
}

}  // namespace chorusdeck::testing
