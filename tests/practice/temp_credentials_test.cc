#include "practice/temp_credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "jsonfile/jsonfile.h"
#include "os/files.h"
#include "support/scratch_dir.h"

namespace chorusdeck::practice {
namespace {

using chorusdeck::testing::ScratchDir;

// On Windows as Windows gives them: 0700 for a directory, 0600 for a file
// that may be written.
Permissions modeOf(const std::filesystem::path& path) {
  const auto info = InfoOf(path.string(), "look");
  EXPECT_TRUE(info && *info) << path;
  return info && *info ? (*info)->permissions : 0;
}

// Only this user may read the password, and nothing stays behind.
TEST(TempCredentials, KeepsThePasswordPrivateAndRemovesItAll) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  {
    TempCredentials credentials;
    ASSERT_TRUE(credentials.Create(scratch.path()));
    const std::filesystem::path file = credentials.path();
    const std::filesystem::path dir = file.parent_path();
    EXPECT_EQ(file.filename(), "oauth.json");
    EXPECT_EQ(dir.parent_path(), scratch.path());
    EXPECT_TRUE(dir.filename().string().starts_with("chorusdeck-practice-"))
        << dir;
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    const auto content = ReadWholeFile(credentials.path());
    ASSERT_TRUE(content) << content.error().message;
    EXPECT_EQ(*content, "{\"password\": \"" + credentials.password() + "\"}\n");
    // Drawn for the run: another run's is another.
    const std::string& password = credentials.password();
    ASSERT_EQ(password.size(), 15u + 32u) << password;
    EXPECT_TRUE(password.starts_with("oauth:practice-")) << password;
    EXPECT_EQ(password.find_first_not_of("0123456789abcdef", 15),
              std::string::npos)
        << password;
    TempCredentials other;
    ASSERT_TRUE(other.Create(scratch.path()));
    EXPECT_NE(other.password(), password);
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// Over EventSub the file names the client id the stand-in's API expects.
TEST(TempCredentials, NamesTheClientIdWhenGivenOne) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  TempCredentials credentials;
  ASSERT_TRUE(credentials.Create(scratch.path(), "chorusdeck-practice"));
  const auto content = ReadWholeFile(credentials.path());
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(*content, "{\"password\": \"" + credentials.password() +
                          "\", \"client_id\": \"chorusdeck-practice\"}\n");
}

// For the channel-point reward: the owner's file beside the bot's, with a
// password of its own; it goes with the rest, with the lock the bot takes
// to save the reward's id into it.
TEST(TempCredentials, WritesTheOwnersFileBesideAndRemovesItToo) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  {
    TempCredentials credentials;
    ASSERT_TRUE(credentials.Create(scratch.path(), "chorusdeck-practice"));
    ASSERT_TRUE(credentials.CreateBroadcaster("chorusdeck-practice"));
    const std::filesystem::path file = credentials.broadcasterPath();
    EXPECT_EQ(file.filename(), "broadcaster.json");
    EXPECT_EQ(file.parent_path(),
              std::filesystem::path(credentials.path()).parent_path());
    EXPECT_EQ(modeOf(file), 0600u);
    const std::string& password = credentials.broadcasterPassword();
    EXPECT_TRUE(password.starts_with("oauth:practice-")) << password;
    EXPECT_NE(password, credentials.password());
    const auto content = ReadWholeFile(credentials.broadcasterPath());
    ASSERT_TRUE(content) << content.error().message;
    EXPECT_EQ(*content, "{\"password\": \"" + password +
                            "\", \"client_id\": \"chorusdeck-practice\"}\n");
    std::ofstream(credentials.broadcasterPath() + ".lock") << "";
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

}  // namespace
}  // namespace chorusdeck::practice
