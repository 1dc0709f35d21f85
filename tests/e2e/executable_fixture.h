// What the tests of the real executable share: the expected console and
// login lines, and a fixture with a home folder of the test's own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/reply_desk.h"
#include "console/console.h"
#include "deck/deck.h"
#include "fixtures/fake_chat_server.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck::executable_test {

using namespace std::chrono_literals;
using testing::BaseEnvironment;
using testing::ChatLine;
using testing::ChildProcess;
using testing::Count;
using testing::DeadPort;
using testing::FakeChatServer;
using testing::Launch;
using testing::RunProcess;
using testing::ScratchDir;
using testing::TlsIdentity;

constexpr std::string_view kCountLine = "178  prompts available.\n";
constexpr std::string_view kPassword = "oauth:e2e-s3cret";
using testing::LoginLines;

// Stamps vary; the tests compare lines with "[STAMP]" in their place.
inline std::string masked(std::string_view text) {
  static const RE2 stamp(
      R"(\[[A-Z][a-z]{2} [1-3]?[0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] )"
      R"([A-Za-z0-9+-]{1,16}\])");
  std::string out(text);
  RE2::GlobalReplace(&out, stamp, "[STAMP]");
  return out;
}

inline std::string yellow(std::string_view text) {
  return std::string(kYellow) + "[STAMP] " + std::string(text) + "\n" +
         std::string(kColourEnd);
}

// A warning the streamer must act on: a style of its own.
inline std::string streamerWarning(std::string_view text) {
  return std::string(kWarningStyle) + "[STAMP] " + std::string(text) + "\n" +
         std::string(kColourEnd);
}

inline std::string cyan(std::string_view text) {
  return std::string(kCyan) + "[STAMP] " + std::string(text) + "\n" +
         std::string(kColourEnd);
}

// The pattern of the closing line, with any uptime.
inline std::string closingPattern(std::string_view server) {
  return RE2::QuoteMeta(std::string(kYellow) +
                        "[STAMP] Closed connection from " +
                        std::string(server) + "! | Live for: ") +
         R"([0-9]+\.[0-9]{6}s\n)" + RE2::QuoteMeta(std::string(kColourEnd));
}

// The folder of the bot's executable, or of the copy a child runs.
inline std::string binaryDir(const std::string& program = CHORUSDECK_BINARY) {
  return std::filesystem::canonical(program).parent_path().string();
}

// What every run without a bonus file beside the binary prints first.
inline std::string noBonusLine(const std::string& dir) {
  return "Could not read `strings.json`, will only have builtin prompts. File "
         "reading error open " +
         dir + "/strings.json: No such file or directory\n";
}

inline std::string preamble(const std::string& program = CHORUSDECK_BINARY) {
  return noBonusLine(binaryDir(program)) + std::string(kCountLine);
}

constexpr std::string_view kCreateHint =
    "Create it with chorusdeck-login --client-id <id> (README: Your first "
    "stream).\n";

// What follows the preamble when TWITCH_OAUTH_JSON names no file.
inline std::string missingNamedFile(const std::string& path) {
  return "The credentials file " + VisibleText(path) +
         " that TWITCH_OAUTH_JSON names does not exist.\n" +
         std::string(kCreateHint);
}

inline Launch bot(std::vector<std::string> env) {
  Launch launch;
  launch.argv = {CHORUSDECK_BINARY};
  launch.env = std::move(env);
  return launch;
}

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    home = scratch.path() + "/home";
    std::filesystem::create_directories(home);
    ASSERT_FALSE(std::filesystem::exists(binaryDir() + "/strings.json"))
        << "a bonus file beside the binary changes every expected output";
  }

  std::string WriteUserCredentials(std::string_view content) {
    std::filesystem::create_directories(home + "/.twitch");
    return scratch.Write("home/.twitch/oauth.json", content);
  }

  ScratchDir scratch;
  std::string home;
};

// Reads one line the bot sent from byte `from` on; empty on timeout.
inline std::string lineFrom(testing::ServerSession& session, size_t from) {
  if (!session.WaitFor("\r\n", from)) return "";
  const std::string& received = session.Received();
  return received.substr(from, received.find("\r\n", from) + 2 - from);
}

// What the bot sends first with the default channel and nick.
inline std::string defaultLogin() { return LoginLines(kPassword); }

}  // namespace chorusdeck::executable_test
