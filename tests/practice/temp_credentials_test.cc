#include "practice/temp_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "jsonfile/jsonfile.h"
#include "support/scratch_dir.h"

namespace chorusdeck::practice {
namespace {

using chorusdeck::testing::ScratchDir;

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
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
    EXPECT_EQ(*content, "{\"password\": \"oauth:practice\"}\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

}  // namespace
}  // namespace chorusdeck::practice
