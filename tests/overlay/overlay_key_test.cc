// The overlay's key: made once, kept privately in the state folder, reused,
// renewed on demand, and never read or written through a link.
#include "overlay/overlay_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "os/files.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using testing::BaseEnvironment;
using testing::Launch;
using testing::RunProcess;
using testing::ScratchDir;

// Reads the file's bytes unchanged: binary mode keeps line ends as they are, so a test can compare
// the key and its final newline exactly. A file that cannot be opened gives an empty string.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives 0 both when the lookup fails and when there is no such entry, so a missing file fails a
// comparison with 0600 or 0700 instead of stopping the test.
Permissions modeOf(const std::string& path) {
  const auto info = EntryInfoOf(path, "look");
  return info && *info ? (*info)->permissions : 0;
}

TEST(OverlayKey, IsThirtyTwoHexDigitsNewEachTime) {
  const auto a = NewOverlayKey();
  const auto b = NewOverlayKey();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsOverlayKey(*a)) << *a;
  EXPECT_NE(*a, *b);
  // One fault each: empty, 31 digits, 33 digits, capital letters, and a 'g' among 32 characters of
  // the right length.
  for (const std::string_view text :
       {"", "0123456789abcdef0123456789abcde",
        "0123456789abcdef0123456789abcdef0", "0123456789ABCDEF0123456789abcdef",
        "0123456789abcdeg0123456789abcdef"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IsOverlayKey(text));
  }
  EXPECT_TRUE(SameOverlayKey(*a, *a));
  EXPECT_FALSE(SameOverlayKey(*a, *b));
  // The last 31 characters of the same key: a partial match must not count as the key.
  EXPECT_FALSE(SameOverlayKey(a->substr(1), *a));
  EXPECT_FALSE(SameOverlayKey("", *a));
}

TEST(LoadOverlayKey, MakesItOncePrivatelyThenReusesIt) {
  ScratchDir state;
  const std::string folder = state.path() + "/chorusdeck";
  const auto first = LoadOverlayKey(state.path());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->path, folder + "/overlay-key");
  EXPECT_EQ(first->path, OverlayKeyPath(state.path()));
  // Empty because there was no earlier file to reject; a reason appears here only when an existing
  // one was replaced.
  EXPECT_EQ(first->replaced, "");
  EXPECT_EQ(contentOf(first->path), first->key + "\n");
  if (kPosixFileSystem) {
    EXPECT_EQ(modeOf(first->path), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
  }
  const auto again = LoadOverlayKey(state.path());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->key, first->key);
  // Nothing else was left in the folder (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

  const auto renewed = RenewOverlayKey(state.path());
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_NE(renewed->key, first->key);
  // Loads from disk again, so the renewed key must have been stored and not just returned.
  EXPECT_EQ(LoadOverlayKey(state.path())->key, renewed->key);
}

TEST(LoadOverlayKey, ReplacesAFileItCannotTrustAndNeverFollowsALink) {
  if (!kPosixFileSystem) GTEST_SKIP() << "POSIX modes and links";
  struct Case {
    const char* name;
    std::string content;
    Permissions mode;
    bool link;
    // The reason LoadOverlayKey must report; empty means the file is kept and its key used.
    std::string_view replaced;
  };
  const std::string good = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"kept", good + "\n", 0600, false, ""},
      {"no line end", good, 0600, false, ""},
      {"others may read it", good + "\n", 0644, false, "others could read it"},
      {"not a key", "hello\n", 0600, false, "it holds no key"},
      {"empty", "", 0600, false, "it holds no key"},
      {"a link", good + "\n", 0600, true, "it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir state;
    const std::string folder = state.path() + "/chorusdeck";
    std::filesystem::create_directory(folder);
    // Owner-only, since a folder that others may write is refused before its key file matters, and
    // each case here is about the file.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    const std::string target = state.path() + "/elsewhere";
    // In the link case the content and mode go to a file outside the folder, and only a link to it
    // stands at the key's path. The target holds a good key with mode 0600, so the link alone is
    // the ground for replacing it.
    const std::string file = c.link ? target : folder + "/overlay-key";
    std::ofstream(file, std::ios::binary) << c.content;
    // Set explicitly after writing, because the mode of a newly created file depends on the umask:
    // under 077, the 0644 case would otherwise be 0600 and test nothing.
    std::filesystem::permissions(file,
                                 static_cast<std::filesystem::perms>(c.mode));
    if (c.link)
      std::filesystem::create_symlink(target, folder + "/overlay-key");
    const auto kept = LoadOverlayKey(state.path());
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->replaced, c.replaced);
    if (c.replaced.empty()) {
      EXPECT_EQ(kept->key, good);
      continue;
    }
    EXPECT_NE(kept->key, good);
    EXPECT_EQ(modeOf(kept->path), 0600u);  // a file of its own, not a link
    EXPECT_EQ(contentOf(kept->path), kept->key + "\n");
    if (c.link) {
      EXPECT_EQ(contentOf(target), c.content);  // left alone
    }
  }
}

TEST(LoadOverlayKey, RefusesAFolderOthersMayWriteAndNoFolderAtAll) {
  // An empty state path is refused on every platform, so this comes before the POSIX check.
  EXPECT_FALSE(LoadOverlayKey(""));
  if (!kPosixFileSystem) return;
  ScratchDir state;
  const std::string folder = state.path() + "/chorusdeck";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  const auto kept = LoadOverlayKey(state.path());
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message,
            "Overlay key: " + folder +
                " is not a folder of this user's alone (a symbolic link, "
                "another user's, or one others may write)");
  // The refusal must come before anything is written: no key may be left in a folder where others
  // could swap it.
  EXPECT_FALSE(std::filesystem::exists(folder + "/overlay-key"));
}

// chorusdeck --new-overlay-key: one line naming the file and the new URL,
// status 0; the next start's URL holds that key.
TEST(OverlayKeyExecutable, NewOverlayKeyMakesANewKeyAndSaysWhere) {
  ScratchDir home;
  const std::string state = home.path() + "/state";
  // The state folder does not exist yet, so this also needs the missing parent to be created. It
  // leaves an old key for the program to replace.
  const auto old = LoadOverlayKey(state);
  ASSERT_TRUE(old) << old.error().message;
  Launch launch;
  launch.argv = {CHORUSDECK_BINARY, "--new-overlay-key"};
  // XDG_STATE_HOME leads the program to the folder this test loads from; CHORUSDECK_OVERLAY
  // supplies the port 7171 expected in the printed URL.
  launch.env = BaseEnvironment(
      home.path(), {"XDG_STATE_HOME=" + state, "CHORUSDECK_OVERLAY=7171"});
  const auto run = RunProcess(launch);
  EXPECT_EQ(run.status, 0);
  const auto now = LoadOverlayKey(state);
  ASSERT_TRUE(now) << now.error().message;
  EXPECT_NE(now->key, old->key);
  // Built from the key just read from disk, so the printed URL must carry the stored key and not
  // merely a new one.
  EXPECT_EQ(run.out, "A new overlay key is in " + now->path +
                         ": from the bot's next start the overlay is at "
                         "http://127.0.0.1:7171/?key=" +
                         now->key +
                         " (the old URL no longer works; put this one in the "
                         "browser source).\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace chorusdeck
