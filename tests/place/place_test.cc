/*
 * Checks how a symbolic link is resolved to the folder, name and open file it leads to, under
 * rules that differ by caller. Each case builds a fresh folder with a file, a FIFO or nothing in
 * it, points a link there and asks PlaceOf. A link is refused for the kind of its target, for a
 * missing target or for a folder that others can write to.
 */
#include "place/place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/files.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using testing::ScratchDir;

// The user's own link, to what each rule lets it lead to.
TEST(PlaceOf, FollowsTheUsersOwnLinkOnlyToWhatTheRulesAllow) {
  enum class Target { kFile, kFifo, kMissing };
  struct Case {
    const char* name;
    Target target;
    mode_t dirMode;
    // In order: the words that end the refusal, whether only a regular file will do, and whether
    // the target may be missing.
    LinkRules rules;
    bool followed;
  };
  const Case cases[] = {
      {"a file", Target::kFile, 0755, {"no.", true, false}, true},
      {"a FIFO, regular files only",
       Target::kFifo,
       0755,
       {"no.", true, false},
       false},
      {"a FIFO", Target::kFifo, 0755, {"no.", false, false}, true},
      {"a missing file", Target::kMissing, 0755, {"no.", false, false}, false},
      {"a missing file that may be made",
       Target::kMissing,
       0755,
       {"no.", false, true},
       true},
      {"a file in a folder others may write",
       Target::kFile,
       0777,
       {"no.", false, true},
       false},
      {"a missing file in a folder the group may write",
       Target::kMissing,
       0775,
       {"no.", false, true},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const std::string dir = scratch.path() + "/logs";
    ASSERT_EQ(MakeDirectory(dir, 0755, "mkdir"), true);
    // The umask would take the group's and others' write bits from a newly made folder, so the
    // mode is set separately.
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    const std::string target = dir + "/cards";
    if (c.target == Target::kFile) scratch.Write("logs/cards", "");
    if (c.target == Target::kFifo) scratch.MakeFifo("logs/cards");
    const std::string link = scratch.path() + "/link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const auto place = PlaceOf(link, c.rules);
    if (!c.followed) {
      ASSERT_FALSE(place);
      EXPECT_EQ(place.error().message,
                link + " is a link to " + target + ", no.");
      continue;
    }
    ASSERT_TRUE(place) << place.error().message;
    EXPECT_EQ(place->name, "cards");
    EXPECT_EQ(place->path, target);
    // A missing target that is allowed still gives a folder and a name, but no open file.
    EXPECT_EQ(place->file.has_value(), c.target != Target::kMissing);
    const auto held = InfoOf(place->dir, "look");
    const auto named = InfoOf(dir, "look");
    ASSERT_TRUE(held && named && *named);
    EXPECT_EQ(held->id, (*named)->id);  // the target's folder, held open
  }
}

}  // namespace
}  // namespace chorusdeck
