#include "auth/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "jsonfile/jsonfile.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

const OAuthCred kFresh{"oauth:fresh-access-7Qx", "client-9",
                       "fresh-refresh-7Qx", "singer", "2026-12-20T16:31:04Z"};

std::string contentOf(const std::string& path) {
  auto content = ReadWholeFile(path);
  return content ? *content : "(unreadable)";
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(dir)) {
    ++n;
  }
  return n;
}

TEST(WriteCredentialsFile, WritesPrivatelyAndKeepsTheOtherMembers) {
  const ScratchDir dir;
  const std::string path =
      dir.Write("oauth.json",
                R"({"Password": "oauth:old", "notes": "rotate monthly",
          "CLIENT_ID": "old-client", "extra": {"a": [1, 2]}, "Login": "x"})");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteCredentialsFile(path, kFresh));

  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entriesIn(dir.path()), 1u);  // no temporary file left behind
  const std::string content = contentOf(path);
  auto decoded = DecodeCredentials(content);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(*decoded == kFresh);
  const auto document = nlohmann::json::parse(content);
  EXPECT_EQ(document.at("notes"), "rotate monthly");
  EXPECT_EQ(document.at("extra").dump(), R"({"a":[1,2]})");
  // The old members under other spellings are gone, not left beside ours.
  EXPECT_EQ(document.size(), 7u);
  EXPECT_FALSE(document.contains("Password"));
  EXPECT_FALSE(document.contains("CLIENT_ID"));
}

TEST(WriteCredentialsFile, CreatesAMissingFileAndReplacesOneThatIsNotJson) {
  const ScratchDir dir;
  const std::string fresh = dir.path() + "/new.json";
  const std::string broken = dir.Write("broken.json", "{\"password\": ");
  for (const std::string& path : {fresh, broken}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(WriteCredentialsFile(path, kFresh));
    EXPECT_EQ(modeOf(path), 0600u);
    auto decoded = DecodeCredentials(contentOf(path));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == kFresh);
  }
}

TEST(WriteCredentialsFile, WritesAChosenChannelAndOtherwiseKeepsTheFiles) {
  struct Case {
    const char* name;
    std::string old;      // the file before
    std::string channel;  // cred.Channel
    std::string members;  // the document after, without our five members
    std::string decoded;  // the channel the bot reads back
  };
  const Case cases[] = {
      // A refresh of a file without one never adds an empty one.
      {"none, none chosen", R"({"password": "oauth:old"})", "", "{}", ""},
      {"kept as it was", R"({"channel": "MyChannel", "x": 1})", "",
       R"({"channel":"MyChannel","x":1})", "MyChannel"},
      {"kept though not a text", R"({"Channel": 5})", "", R"({"Channel":5})",
       ""},
      {"chosen", R"({"x": 1})", "mychannel", R"({"channel":"mychannel","x":1})",
       "mychannel"},
      {"chosen over every old one", R"({"CHANNEL": "a", "channel": "b"})",
       "mychannel", R"({"channel":"mychannel"})", "mychannel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const std::string path = dir.Write("oauth.json", c.old);
    OAuthCred cred = kFresh;
    cred.Channel = c.channel;
    ASSERT_TRUE(WriteCredentialsFile(path, cred));
    auto document = nlohmann::json::parse(contentOf(path));
    for (const char* own :
         {"password", "client_id", "refresh_token", "login", "expires_at"}) {
      EXPECT_EQ(document.erase(own), 1u) << own;
    }
    EXPECT_EQ(document.dump(), c.members);
    auto decoded = LoadCredentials(path);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Channel, c.decoded);
  }
}

TEST(WriteCredentialsFile, ARefreshKeepsTheChannelItRead) {
  // What the upkeep does: the record read from the file, a new pair in it.
  const ScratchDir dir;
  const std::string path = dir.Write(
      "oauth.json",
      R"({"password": "oauth:old", "refresh_token": "r", "Channel": "Mine"})");
  auto cred = LoadCredentials(path);
  ASSERT_TRUE(cred);
  cred->Password = kFresh.Password;
  cred->RefreshToken = kFresh.RefreshToken;
  ASSERT_TRUE(WriteCredentialsFile(path, *cred));
  const auto document = nlohmann::json::parse(contentOf(path));
  EXPECT_EQ(document.at("channel"), "Mine");
  EXPECT_FALSE(document.contains("Channel"));
  EXPECT_EQ(LoadCredentials(path).value_or(OAuthCred{}).Channel, "Mine");
}

TEST(WriteCredentialsFile, WritesThroughASymbolicLinkToItsTarget) {
  const ScratchDir dir;
  std::filesystem::create_directory(dir.path() + "/real");
  const std::string target = dir.Write("real/oauth.json", R"({"keep": 1})");
  const std::string link = dir.path() + "/oauth.json";
  ASSERT_EQ(::symlink("real/oauth.json", link.c_str()), 0);

  ASSERT_TRUE(WriteCredentialsFile(link, kFresh));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(CredentialsTarget(link).value(), dir.path() + "/real/oauth.json");
  const auto document = nlohmann::json::parse(contentOf(target));
  EXPECT_EQ(document.at("keep"), 1);
  EXPECT_TRUE(document.at("refresh_token") == kFresh.RefreshToken);
  EXPECT_EQ(modeOf(target), 0600u);
}

TEST(WriteCredentialsFile, LeavesAFileItCannotReplaceAsItWas) {
  const ScratchDir dir;
  const std::string old = R"({"password": "oauth:old"})";
  const std::string readOnly = dir.Write("ro.json", old);
  ASSERT_EQ(::chmod(readOnly.c_str(), 0400), 0);
  const std::string inDirectory = dir.path() + "/sub";
  std::filesystem::create_directory(inDirectory);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {readOnly, "WriteCredentials: " + readOnly + " is read-only"},
      {inDirectory,
       "WriteCredentials: " + inDirectory + " is not a regular file"},
      {dir.path() + "/missing/oauth.json",
       "WriteCredentials: create a file in " + dir.path() +
           "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Status status = WriteCredentialsFile(c.path, kFresh);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_EQ(status.error().message.find("fresh"), std::string::npos);
  }
  EXPECT_EQ(contentOf(readOnly), old);
  EXPECT_EQ(modeOf(readOnly), 0400u);
  EXPECT_EQ(entriesIn(dir.path()), 2u);
}

TEST(StampOf, ChangesWithEveryWrite) {
  const ScratchDir dir;
  const std::string path = dir.Write("oauth.json", "{}");
  const auto before = StampOf(path);
  ASSERT_TRUE(before);
  ASSERT_TRUE(WriteCredentialsFile(path, kFresh));
  const auto after = StampOf(path);
  ASSERT_TRUE(after);
  EXPECT_NE(*before, *after);  // a new file: another inode
  EXPECT_EQ(StampOf(path), after);
  EXPECT_FALSE(StampOf(dir.path() + "/missing"));
}

TEST(CredentialsLock, HoldsTheLockFileBesideTheTargetUntilDestroyed) {
  const ScratchDir dir;
  const std::string target = dir.Write("oauth.json", "{}");
  const std::string link = dir.path() + "/link.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const auto lockedBySomeoneElse = [&] {
    const int fd = ::open((target + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
  };
  {
    auto lock = CredentialsLock::Take(link);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_TRUE(*lock);
    EXPECT_TRUE(lockedBySomeoneElse());
    EXPECT_EQ(modeOf(target + ".lock"), 0600u);
  }
  EXPECT_FALSE(lockedBySomeoneElse());
}

TEST(CredentialsLock, GivesUpWhenAnotherHoldsItPastTheWait) {
  const ScratchDir scratch;
  const std::string path = scratch.Write("oauth.json", "{}");
  {
    auto first = CredentialsLock::Take(path, 0s);
    ASSERT_TRUE(first && *first);
  }
  // flock locks belong to an open file description: another open of the
  // file stands for another process.
  Fd held(::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  for (const auto wait : {0ms, 150ms}) {
    SCOPED_TRACE(wait.count());
    const auto start = std::chrono::steady_clock::now();
    auto lock = CredentialsLock::Take(path, wait);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_FALSE(*lock);
    EXPECT_GE(std::chrono::steady_clock::now() - start, wait);  // it tried on
  }
  held.Close();
  auto free = CredentialsLock::Take(path, 0s);
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
}

}  // namespace
}  // namespace chorusdeck
