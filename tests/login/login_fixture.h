// What the tests of chorusdeck-login share: the secrets the fake identity
// service hands out, its device answer, and a fixture that runs the tool.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "auth/store.h"
#include "fixtures/fake_chat_server.h"
#include "fixtures/fake_identity_service.h"
#include "jsonfile/jsonfile.h"
#include "login/login.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "times/times.h"

namespace chorusdeck::login_test {

using testing::BaseEnvironment;
using testing::ChildProcess;
using testing::DeviceAnswer;
using testing::FakeIdentityService;
using testing::IdentityAnswer;
using testing::Launch;
using testing::RunProcess;
using testing::ScratchDir;
using testing::ServiceError;
using testing::TokenGrant;
using testing::ValidAnswer;

// Each of these values is matched as a plain substring of the output by expectNoSecret, so a leak
// shows even inside a longer line or behind a prefix such as "oauth:".
constexpr std::string_view kAccess = "acc-Lg5xq-secret";
constexpr std::string_view kRefresh = "ref-Lg5xq-secret";
constexpr std::string_view kDevice = "dev-Lg5xq-secret";
// "password" is what a new login replaces; "notes" is a member the tool does not write itself, so
// it shows whether the rest of the file survives.
const std::string kOldFile =
    R"({"password": "oauth:old-Lg5xq-token", "notes": "keep me"})";

// An interval of 0 lets the polls follow one another without a pause; the tests that stop a
// waiting login pass 1 instead.
inline IdentityAnswer deviceAnswer(int expiresIn = 1800, int interval = 0) {
  return DeviceAnswer(std::string(kDevice), expiresIn, interval);
}

// Scripts `service` to grant the login at the first poll: the device code,
// the pair of kAccess and kRefresh, and its validation as `login` with
// `scopes` (a JSON array).
inline void scriptGrant(
    FakeIdentityService& service, const std::string& login = "chorusdeck",
    const std::string& scopes = R"(["chat:edit","chat:read"])") {
  // A login that goes through makes one request to each of these three paths, in this order.
  service.Script("/oauth2/device", {deviceAnswer()});
  service.Script("/oauth2/token",
                 {TokenGrant(std::string(kAccess), std::string(kRefresh))});
  service.Script("/oauth2/validate", {ValidAnswer(login, 14000, scopes)});
}

// The mask keeps the permission, set-ID and sticky bits and drops the file type. A path that
// cannot be examined gives 0, which no comparison with 0600 or 0700 accepts.
inline mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline std::string contentOf(const std::string& path) {
  auto content = ReadWholeFile(path);
  return content ? *content : "(none)";
}

// No secret in what the program printed; only positions are reported.
inline void expectNoSecret(const std::string& output) {
  // The last element is made a string_view because a braced list in a range-for needs all its
  // elements to be of one type.
  for (const std::string_view secret :
       {kAccess, kRefresh, kDevice, std::string_view("old-Lg5xq-token")}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << "secret " << secret;
  }
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TrustTestAuthority();
    // Only the home directory is made here, not .twitch, so that a test can tell whether the tool
    // created it.
    home = scratch.path() + "/home";
    std::filesystem::create_directories(home);
    file = home + "/.twitch/oauth.json";
  }

  Launch login(std::vector<std::string> args = {"--client-id", "client9"},
               std::vector<std::string> extra = {}) {
    return loginAt(service, std::move(args), std::move(extra));
  }

  // Builds the command without running it. The address is copied into the environment as text, so
  // the Launch stays usable after `at` is gone. Entries in `extra` come before the ones added
  // here. SSL_CERT_FILE must be set in the test's own environment, as a null pointer cannot be
  // appended to a string.
  Launch loginAt(const FakeIdentityService& at, std::vector<std::string> args,
                 std::vector<std::string> extra = {}) {
    Launch launch;
    launch.argv = {CHORUSDECK_LOGIN_BINARY};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    extra.push_back("CHORUSDECK_AUTH_SERVER=" + at.url());
    extra.push_back(std::string("SSL_CERT_FILE=") +
                    std::getenv("SSL_CERT_FILE"));
    launch.env = BaseEnvironment(home, std::move(extra));
    return launch;
  }

  void writeOldFile() {
    std::filesystem::create_directories(home + "/.twitch");
    // The path is relative to the scratch directory and names the same file as `file`.
    scratch.Write("home/.twitch/oauth.json", kOldFile);
  }

  ScratchDir scratch;
  FakeIdentityService service;
  std::string home;
  std::string file;
};

}  // namespace chorusdeck::login_test
