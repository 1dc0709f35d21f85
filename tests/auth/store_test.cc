/*
 * Checks how the login file is written, updated and locked, using real files, links, FIFOs and
 * permission bits in scratch directories. A typical test builds a directory, calls
 * WriteCredentialsFile, SaveRewardId or CredentialsLock::Take on a path in it, and then reads
 * content, mode, owner and number of entries back. A refused call is thus shown to have changed
 * nothing and left nothing behind. Error texts are mostly compared whole, so rewording a message
 * in the store means changing it here too. Lock contention is produced inside one process by
 * opening the lock file a second time, and the tests that give files to another user skip
 * themselves unless run as root.
 */
#include "auth/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "jsonfile/jsonfile.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

// The record that most tests write. It sets five strings and leaves Channel and RewardId empty,
// which is what lets the tests see whether a channel or reward already in the file survives. Both
// tokens contain the word "fresh", which a later test searches for in error messages.
const OAuthCred kFresh{"oauth:fresh-access-7Qx", "client-9",
                       "fresh-refresh-7Qx", "singer", "2026-12-20T16:31:04Z"};

// Gives a marker text instead of failing when the file cannot be read. The marker equals none of
// the expected contents and is not JSON, so a comparison fails on it and a parse throws.
std::string contentOf(const std::string& path) {
  auto content = ReadWholeFile(path);
  return content ? *content : "(unreadable)";
}

// stat follows links, so for a link this is the mode of the file it leads to. The mask keeps the
// permission, set-id and sticky bits and drops the file type: a regular file with 0600 gives 0600,
// not 0100600. A failed stat gives 0, which matches no mode expected here.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Counts one level, without "." and "..". Hidden names count as well, so a leftover temporary or
// lock file raises the number whatever it is called.
size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(dir)) {
    ++n;
  }
  return n;
}

// A user id no account of the test machine has: "another user".
constexpr uid_t kOtherUser = 12345;

// lstat does not follow a link, so a link reports its own owner. Failure gives 0, which is also
// root's id, so the caller checks the file's content as well.
uid_t ownerOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : 0;
}

// The directory `name` in `scratch`, made with exactly `mode` whatever the
// umask; returns its path.
std::string makeDirectory(const ScratchDir& scratch, const std::string& name,
                          mode_t mode) {
  const std::string path = scratch.path() + "/" + name;
  EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  // mkdir's mode is cut by the umask, chmod's is not: under umask 022, asking mkdir for 0777 would
  // give 0755, and the cases about directories open to others would test the wrong thing.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

// The common tail of the refusal message. Callers put "WriteCredentials: " or "lock LINK.lock: "
// in front, depending on which step refused.
std::string refusal(const std::string& link, const std::string& target) {
  return link + " is a link to " + target +
         ", which is not a private file of this user; nothing was written.";
}

// The old file has five members. Password, CLIENT_ID and Login are replaced by their lower-case
// forms, refresh_token and expires_at are added, notes and extra stay: 5 - 3 + 5 = 7 members
// afterwards.
TEST(WriteCredentialsFile, WritesPrivatelyAndKeepsTheOtherMembers) {
  const ScratchDir dir;
  const std::string path =
      dir.Write("oauth.json",
                R"({"Password": "oauth:old", "notes": "rotate monthly",
          "CLIENT_ID": "old-client", "extra": {"a": [1, 2]}, "Login": "x"})");
  // Starts from a wider mode, so that the 0600 expected below must come from the write and cannot
  // be left over from before.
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

// Decides which old contents may be overwritten. A missing file, or text that decodes as an empty
// record, gives a new file; other content is refused and must stay byte for byte.
TEST(WriteCredentialsFile, CreatesAMissingFileAndLeavesOneThatIsNoObject) {
  struct Case {
    // No value and an empty string are different cases: the first leaves the path missing, the
    // second makes a file of zero bytes.
    std::optional<std::string> old;  // none: no file yet
    bool written;
  };
  const Case cases[] = {
      {std::nullopt, true},
      // What the credentials decoder reads as an empty record.
      {"", true},
      {" \n\t", true},
      {"null", true},
      {"{} and what follows is not read", true},
      // Anything else may be some other file of the user's.
      {"{\"password\": ", false},
      {"[1, 2]", false},
      {"\"oauth:abc\"", false},
      {"5", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old.value_or("(no file)"));
    const ScratchDir dir;
    const std::string path = dir.path() + "/oauth.json";
    if (c.old) dir.Write("oauth.json", *c.old);
    const Status status = WriteCredentialsFile(path, kFresh);
    // Holds for both outcomes: one entry is either the file just written or the one left alone.
    // The case that starts with no file is among those written, so it ends with one entry too.
    EXPECT_EQ(entriesIn(dir.path()), 1u);
    if (c.written) {
      // A failed ASSERT returns from the whole test, not just from this case, so the rows after it
      // do not run.
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_EQ(modeOf(path), 0600u);
      auto decoded = DecodeCredentials(contentOf(path));
      ASSERT_TRUE(decoded);
      EXPECT_TRUE(*decoded == kFresh);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message,
                "WriteCredentials: " + path +
                    " does not hold a JSON object; nothing was written (mend "
                    "the file or move it away).");
      // Reading *c.old is valid here because the row without an old file expects a write and takes
      // the other branch.
      EXPECT_EQ(contentOf(path), *c.old);
    }
  }
}

// An empty cred.Channel means that none was chosen, and the file's own channel member then stays
// as it is, spelling and type included. A chosen channel replaces the old ones under any spelling
// in the table: "CHANNEL" and "channel" together become one "channel".
TEST(WriteCredentialsFile, WritesAChosenChannelAndOtherwiseKeepsTheFiles) {
  struct Case {
    const char* name;
    std::string old;      // the file before
    std::string channel;  // cred.Channel
    std::string members;  // the document after, without our five members
    // May differ from what the document holds: {"Channel": 5} stays in the file, but a number is
    // not read as a channel, so the bot reads back an empty one.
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
      // erase returns how many members it removed, so 1 proves that the member was there under
      // exactly this name. What remains is the part of the document the write was to leave or to
      // set as the channel.
      EXPECT_EQ(document.erase(own), 1u) << own;
    }
    // nlohmann::json keeps object members sorted by name, so dump gives one fixed text, such as
    // {"channel":"mychannel","x":1}, whatever the order in the file.
    EXPECT_EQ(document.dump(), c.members);
    auto decoded = LoadCredentials(path);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Channel, c.decoded);
  }
}

// Differs from a write with an empty Channel in how the member ends up: here the record carries
// "Mine", so it is written as "channel" and the old "Channel" goes.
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
  // If the load failed, value_or would supply an empty record and the comparison with "Mine" would
  // fail, instead of an empty result being read.
  EXPECT_EQ(LoadCredentials(path).value_or(OAuthCred{}).Channel, "Mine");
}

// Saves just the reward id, then checks that two kinds of later write leave it in place: one with
// a record that has read it, and one with a record that has none.
TEST(SaveRewardId, WritesTheRewardIdAndKeepsEveryOtherMember) {
  const ScratchDir dir;
  const std::string path =
      dir.Write("oauth.json",
                R"({"notes": "keep me", "password": "oauth:a", "client_id": "c",
          "refresh_token": "r", "login": "streamer", "expires_at": "x",
          "Channel": "Mine", "REWARD_ID": "old-reward"})");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SaveRewardId(path, "92af127c-7326-4483-a52b-b0da0be61c01"));
  EXPECT_EQ(modeOf(path), 0600u);
  // Comparing parsed documents ignores member order and white space but not names: "Channel" has
  // to have become "channel", and "REWARD_ID" has to be replaced by "reward_id" rather than joined
  // by it.
  EXPECT_EQ(nlohmann::json::parse(contentOf(path)), nlohmann::json::parse(R"({
      "notes": "keep me", "channel": "Mine", "password": "oauth:a",
      "client_id": "c", "refresh_token": "r", "login": "streamer",
      "expires_at": "x", "reward_id": "92af127c-7326-4483-a52b-b0da0be61c01"})"));
  // A refresh after it keeps the reward it read; the lock file is beside.
  auto cred = LoadCredentials(path);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->RewardId, "92af127c-7326-4483-a52b-b0da0be61c01");
  cred->Password = kFresh.Password;
  ASSERT_TRUE(WriteCredentialsFile(path, *cred));
  EXPECT_EQ(nlohmann::json::parse(contentOf(path)).at("reward_id"),
            "92af127c-7326-4483-a52b-b0da0be61c01");
  // The lock file remains after the save has finished and the lock is free again, which is why no
  // count of directory entries is made in this test.
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
  // So does a write of a record without one (a new login of the same file).
  ASSERT_TRUE(WriteCredentialsFile(path, kFresh));
  EXPECT_EQ(nlohmann::json::parse(contentOf(path)).at("reward_id"),
            "92af127c-7326-4483-a52b-b0da0be61c01");
}

// Covers a missing file, a file without a login, one that is no object, and ids refused for their
// form. Whatever the reason, the file must end as it began, and a missing one must not be created.
TEST(SaveRewardId, LeavesTheFileAsItWasWhenItCannotSave) {
  const ScratchDir dir;
  const std::string login = R"({"password": "oauth:a", "x": 1})";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string rewardId;
    // Empty for the missing file, where just the "SaveRewardId: " prefix is checked.
    std::string error;  // after "SaveRewardId: "; PATH for the path
  };
  const Case cases[] = {
      {"no file", std::nullopt, "r-1", ""},
      {"no login", R"({"client_id": "c"})", "r-1", "PATH holds no login"},
      {"not a JSON object", "[1]", "r-1",
       "ReadCredentials: PATH: the JSON value is not an object"},
      {"an empty id", login, "", "the reward id is malformed"},
      {"a query in the id", login, "r-1&id=2", "the reward id is malformed"},
      {"a line break in the id", login, "r-1\n", "the reward id is malformed"},
      {"an id too long", login, std::string(129, 'a'),
       "the reward id is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/oauth.json";
    // The cases share one directory, so the file of the case before has to go first; otherwise "no
    // file" would depend on its place in the table. Removing a path that does not exist is no
    // error here.
    std::filesystem::remove(path);
    if (c.content) dir.Write("oauth.json", *c.content);
    const auto saved = SaveRewardId(path, c.rewardId);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("SaveRewardId: "))
        << saved.error().message;
    if (!c.error.empty()) {
      std::string error = c.error;
      if (const size_t at = error.find("PATH"); at != std::string::npos) {
        // Replaces the four characters of "PATH" with the real path, known only at run time: "PATH
        // holds no login" becomes the full path followed by " holds no login".
        error.replace(at, 4, path);
      }
      EXPECT_EQ(saved.error().message, "SaveRewardId: " + error);
    }
    if (c.content) {
      EXPECT_EQ(contentOf(path), *c.content);
    } else {
      // A save that failed for want of a file must not leave an empty or partial one in its place.
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

// Runs the same link twice, with a private target directory and with one that others may write.
// The first is followed, the second refused while the lock is being taken, before the file is
// touched.
TEST(SaveRewardId, WritesThroughALinkOnlyAsWriteCredentialsFileDoes) {
  const std::string old = R"({"password": "oauth:old", "keep": 1})";
  for (const mode_t targetMode : {0700, 0777}) {
    // The trace shows the mode in decimal: 448 stands for 0700 and 511 for 0777.
    SCOPED_TRACE(targetMode);
    const ScratchDir scratch;
    const std::string target = makeDirectory(scratch, "target", 0700);
    const std::string file = scratch.Write("target/oauth.json", old);
    ASSERT_EQ(::chmod(target.c_str(), targetMode), 0);
    const std::string link = scratch.path() + "/oauth.json";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const Status saved = SaveRewardId(link, "r-1", 0s);
    EXPECT_EQ(std::filesystem::read_symlink(link), file);  // the link stays
    if (targetMode == 0700) {
      ASSERT_TRUE(saved) << saved.error().message;
      const auto document = nlohmann::json::parse(contentOf(file));
      EXPECT_EQ(document.at("keep"), 1);
      EXPECT_EQ(document.at("reward_id"), "r-1");
      EXPECT_EQ(modeOf(file), 0600u);
    } else {
      ASSERT_FALSE(saved);
      // The message names the lock after the link the caller gave, and the "lock" part shows that
      // the refusal came from taking the lock and not from the write.
      EXPECT_EQ(saved.error().message,
                "SaveRewardId: lock " + link + ".lock: " + refusal(link, file));
      EXPECT_EQ(contentOf(file), old);
    }
  }
}

// A save that cannot get the lock within its wait gives up with an error and leaves the file
// alone. The same call succeeds once the lock is free.
TEST(SaveRewardId, WaitsForTheLockAndGivesUpAfterTheWait) {
  const ScratchDir scratch;
  const std::string content = R"({"password": "oauth:a"})";
  const std::string path = scratch.Write("oauth.json", content);
  // This first save also creates the lock file. The open below has no O_CREAT and would fail
  // without it.
  ASSERT_TRUE(SaveRewardId(path, "r-1", 0s));
  const std::string saved = contentOf(path);
  // Another open of the lock file stands for another process.
  Fd held(::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC));
  // A lock attempt on a descriptor that failed to open fails as well, so this one check covers
  // both calls.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const auto refused = SaveRewardId(path, "r-2", 100ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "SaveRewardId: " + path + " stayed locked by another program");
  EXPECT_EQ(contentOf(path), saved);
  // Closing the last descriptor of an open file description drops its flock lock, so the next save
  // can succeed with no wait at all.
  held.Close();
  ASSERT_TRUE(SaveRewardId(path, "r-2", 0s));
  EXPECT_EQ(LoadCredentials(path).value_or(OAuthCred{}).RewardId, "r-2");
}

TEST(WriteCredentialsFile, WritesThroughASymbolicLinkToItsTarget) {
  const ScratchDir dir;
  std::filesystem::create_directory(dir.path() + "/real");
  const std::string target = dir.Write("real/oauth.json", R"({"keep": 1})");
  const std::string link = dir.path() + "/oauth.json";
  // The link's text is relative, so it is resolved from the directory that holds the link and not
  // from the working directory of the test.
  ASSERT_EQ(::symlink("real/oauth.json", link.c_str()), 0);

  ASSERT_TRUE(WriteCredentialsFile(link, kFresh));
  // The link must still be a link with the same text. Putting a new file at the link's own path
  // would turn it into a regular file and leave the target stale.
  EXPECT_EQ(std::filesystem::read_symlink(link), "real/oauth.json");
  const auto document = nlohmann::json::parse(contentOf(target));
  EXPECT_EQ(document.at("keep"), 1);
  // EXPECT_TRUE on a comparison prints the expression on failure and not the two values, so no
  // token text lands in the test output.
  EXPECT_TRUE(document.at("refresh_token") == kFresh.RefreshToken);
  EXPECT_EQ(modeOf(target), 0600u);
}

// Goes through what a link may lead to. A regular file in a directory that others cannot write is
// followed, directly or by a second link; a directory writable by group or others, even with the
// sticky bit, or a target that is no regular file is refused. The link itself must outlive both
// outcomes.
TEST(WriteCredentialsFile, FollowsALinkOnlyToAPrivateFileOfThisUser) {
  const std::string old = R"({"password": "oauth:old", "keep": 1})";
  enum What { kFile, kDirectory, kNothing, kFifo };
  struct Case {
    const char* name;
    mode_t targetDirMode;
    What target;              // what target/oauth.json is
    bool relative = false;    // the link's text: ../target/oauth.json
    bool secondLink = false;  // through creds/second, a link to the target
    // Rows that leave this out expect a refusal.
    bool followed = false;
  };
  const Case cases[] = {
      // As a streamer may keep it: ~/.twitch/oauth.json -> ~/secrets/...
      {"a private file elsewhere", 0700, kFile, true, false, true},
      {"a private file, through a second link", 0700, kFile, false, true, true},
      {"a private file in a directory others may read", 0755, kFile, false,
       false, true},
      {"a file in a world-writable directory", 0777, kFile},
      {"a file in a group-writable directory", 0770, kFile},
      {"a file in a shared directory with the sticky bit", 01777, kFile},
      {"a directory", 0700, kDirectory},
      {"nothing", 0700, kNothing},
      {"a FIFO", 0700, kFifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const std::string creds = makeDirectory(scratch, "creds", 0700);
    const std::string target = makeDirectory(scratch, "target", 0700);
    const std::string file = target + "/oauth.json";
    if (c.target == kFile) scratch.Write("target/oauth.json", old);
    if (c.target == kDirectory) {
      ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    }
    if (c.target == kFifo) scratch.MakeFifo("target/oauth.json");
    ASSERT_EQ(::chmod(target.c_str(), c.targetDirMode), 0);
    const std::string link = creds + "/oauth.json";
    // The relative text starts from creds, where the link lies: "../target/oauth.json" leads from
    // creds to target/oauth.json. No row asks for a relative text and a second link together.
    const std::string text = c.relative     ? "../target/oauth.json"
                             : c.secondLink ? creds + "/second"
                                            : file;
    ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0);
    if (c.secondLink) {
      // The first link already names this path. symlink does not check that its target exists, so
      // the two links can be made in either order.
      ASSERT_EQ(::symlink(file.c_str(), (creds + "/second").c_str()), 0);
    }
    // Counted before the call because the starting number differs by row: target holds no entry
    // when there is nothing to link to, otherwise one, and creds holds two with a second link.
    const size_t inTarget = entriesIn(target);
    const size_t inCreds = entriesIn(creds);

    const Status status = WriteCredentialsFile(link, kFresh);
    EXPECT_EQ(std::filesystem::read_symlink(link), text);  // the link stays
    EXPECT_EQ(entriesIn(target), inTarget);  // no temporary or lock file
    EXPECT_EQ(entriesIn(creds), inCreds);
    if (c.followed) {
      ASSERT_TRUE(status) << status.error().message;
      const auto document = nlohmann::json::parse(contentOf(file));
      EXPECT_EQ(document.at("keep"), 1);
      EXPECT_TRUE(document.at("password") == kFresh.Password);
      EXPECT_EQ(modeOf(file), 0600u);
      // The rest of the loop body is about refusals and does not apply to a link that was
      // followed.
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message,
              "WriteCredentials: " + refusal(link, file));
    // Just this kind of target has old content to compare; the others are a directory, a FIFO or
    // nothing.
    if (c.target == kFile) {
      EXPECT_EQ(contentOf(file), old);
    }
    // Taking the lock applies the same rule to the link as the write does, with its own prefix on
    // the message. The count after it shows that no lock file was made beside the target.
    auto lock = CredentialsLock::Take(link, 0s);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message,
              "lock " + link + ".lock: " + refusal(link, file));
    EXPECT_EQ(entriesIn(target), inTarget);
  }
}

// Changes one owner per case: of the file, of its directory or of the link. Root passes the
// kernel's ordinary permission checks, so the refusal has to come from the ownership rules of the
// store and not from a failed system call.
TEST(WriteCredentialsFile, NeverWritesThroughALinkToAnotherUsersFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give files to another user with chown";
  }
  const std::string old = R"({"password": "oauth:victim"})";
  struct Case {
    const char* name;
    mode_t credsMode;  // the directory that holds the link
    bool fileOfAnother, directoryOfAnother, linkOfAnother;
  };
  const Case cases[] = {
      {"a file of another user", 0700, true, false, false},
      {"a file in another user's directory", 0700, false, true, false},
      // Another user who may write the credentials directory put it there,
      // pointing at a private file of this user's (root's /etc/shadow).
      {"a link another user made", 0777, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const std::string creds = makeDirectory(scratch, "creds", c.credsMode);
    // Others cannot write in 0755, so the target directory's mode gives no ground for a refusal,
    // and the changed owner is what is tested.
    const std::string target = makeDirectory(scratch, "target", 0755);
    const std::string file = scratch.Write("target/oauth.json", old);
    const std::string link = creds + "/oauth.json";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    if (c.fileOfAnother) {
      // A group of -1 leaves the group as it is.
      ASSERT_EQ(::chown(file.c_str(), kOtherUser, -1), 0);
    }
    if (c.directoryOfAnother) {
      ASSERT_EQ(::chown(target.c_str(), kOtherUser, -1), 0);
    }
    if (c.linkOfAnother) {
      // lchown changes the link itself. chown would follow it and give away the target file, which
      // is a different case.
      ASSERT_EQ(::lchown(link.c_str(), kOtherUser, -1), 0);
    }
    // Read after the ownership changes, so that the later check compares with the state just
    // before the write.
    const uid_t owner = ownerOf(file);

    const Status status = WriteCredentialsFile(link, kFresh);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message,
              "WriteCredentials: " + refusal(link, file));
    auto lock = CredentialsLock::Take(link, 0s);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message,
              "lock " + link + ".lock: " + refusal(link, file));
    EXPECT_EQ(contentOf(file), old);
    EXPECT_EQ(ownerOf(file), owner);
    EXPECT_EQ(entriesIn(target), 1u);  // no temporary or lock file beside it
    EXPECT_EQ(entriesIn(creds), 1u);
  }
}

// The same 0777 directory that makes a link refused is accepted when the path is the file itself.
// The old mode of 0666 must still end as 0600.
TEST(WriteCredentialsFile, WritesInADirectoryOthersMayWrite) {
  // Refusing would lock the streamer out; the bot and chorusdeck-login warn
  // of such a directory instead (WarnIfOthersCanReplace).
  const ScratchDir scratch;
  const std::string shared = makeDirectory(scratch, "shared", 0777);
  const std::string path =
      scratch.Write("shared/oauth.json", R"({"password": "oauth:old"})");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(WriteCredentialsFile(path, kFresh));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(LoadCredentials(path).value_or(OAuthCred{}) == kFresh);
  EXPECT_EQ(entriesIn(shared), 1u);
}

// Three ways to fail before anything is replaced: a read-only file, a directory at the path, and a
// missing parent directory.
TEST(WriteCredentialsFile, LeavesAFileItCannotReplaceAsItWas) {
  const ScratchDir dir;
  const std::string old = R"({"password": "oauth:old"})";
  const std::string readOnly = dir.Write("ro.json", old);
  // The directory remains writable, so the file's own mode is what makes the write refuse.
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
    // Both tokens of kFresh contain "fresh", so its absence shows that the message quotes neither.
    EXPECT_EQ(status.error().message.find("fresh"), std::string::npos);
  }
  EXPECT_EQ(contentOf(readOnly), old);
  EXPECT_EQ(modeOf(readOnly), 0400u);
  // ro.json and sub: no temporary file was left, and the missing directory was not created.
  EXPECT_EQ(entriesIn(dir.path()), 2u);
}

// A stamp lets a caller see that a file was replaced. It must differ after a write, stay equal
// while nothing is written, and be empty for a missing file.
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
  // Tries the lock as another program would, through its own open file description, so it
  // conflicts even with a lock held in this process. It does not wait, and if it does get the
  // lock, the close gives it up again. A missing lock file counts as not locked.
  const auto lockedBySomeoneElse = [&] {
    const int fd = ::open((target + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
  };
  {
    // Taken through the link, yet the lock file checked is the one beside the target. Programs
    // that reach one file by different paths therefore meet at the same lock.
    auto lock = CredentialsLock::Take(link);
    ASSERT_TRUE(lock) << lock.error().message;
    // The result has two layers: the outer one says that no error occurred, the inner one that the
    // lock is really held.
    EXPECT_TRUE(*lock);
    EXPECT_TRUE(lockedBySomeoneElse());
    EXPECT_EQ(modeOf(target + ".lock"), 0600u);
  }
  EXPECT_FALSE(lockedBySomeoneElse());
}

// Something else may already lie at the lock's path. A link there is refused whether or not its
// target exists, since opening it with creation allowed could make a file elsewhere, and a FIFO is
// refused as no regular file.
TEST(CredentialsLock, NeverTakesALockFileThroughALinkNorOneNotAFile) {
  struct Case {
    const char* name;
    // Puts something at `lock` (oauth.json.lock) in `scratch`.
    std::function<void(const ScratchDir& scratch, const std::string& lock)>
        prepare;
    // The text after "lock PATH: " in the error.
    std::string reason;
  };
  const std::string isALink =
      "it is a symbolic link, which is never followed; nothing was written.";
  const Case cases[] = {
      {"a link to a file",
       [](const ScratchDir& scratch, const std::string& lock) {
         const std::string victim = scratch.Write("victim", "victim's own");
         ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0);
       },
       isALink},
      {"a link to nothing yet",
       [](const ScratchDir& scratch, const std::string& lock) {
         const std::string victim = scratch.path() + "/victim";
         ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0);
       },
       isALink},
      {"a FIFO",
       [](const ScratchDir& scratch, const std::string&) {
         scratch.MakeFifo("oauth.json.lock");
       },
       "it is not a regular file of this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch;
    const std::string path = scratch.Write("oauth.json", "{}");
    const std::string lockPath = path + ".lock";
    c.prepare(scratch, lockPath);
    // Read before the lock is tried. Where there is no victim this is an empty result, and the
    // comparison at the end then checks that none was created.
    const auto victim = ReadWholeFile(scratch.path() + "/victim");
    auto lock = CredentialsLock::Take(path, 0s);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, "lock " + lockPath + ": " + c.reason);
    // Neither made nor changed through the link.
    EXPECT_EQ(ReadWholeFile(scratch.path() + "/victim"), victim);
  }
}

TEST(CredentialsLock, RefusesALockFileOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give a file to another user with chown";
  }
  // Made by another user who may write the directory, to hold it forever.
  const ScratchDir scratch;
  const std::string path = scratch.Write("oauth.json", "{}");
  const std::string lockPath = scratch.Write("oauth.json.lock", "");
  // The lock file is regular and empty, so its owner is the one thing that can cause the refusal.
  ASSERT_EQ(::chown(lockPath.c_str(), kOtherUser, -1), 0);
  auto lock = CredentialsLock::Take(path, 0s);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message,
            "lock " + lockPath + ": it is not a regular file of this user");
}

TEST(CredentialsLock, GivesUpWhenAnotherHoldsItPastTheWait) {
  const ScratchDir scratch;
  const std::string path = scratch.Write("oauth.json", "{}");
  {
    // Taken and released at once, just to have the lock file created; the open below does not
    // create it.
    auto first = CredentialsLock::Take(path, 0s);
    ASSERT_TRUE(first && *first);
  }
  // flock locks belong to an open file description: another open of the
  // file stands for another process.
  Fd held(::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  // No wait at all and a short one both end the same way, the second after trying for at least 150
  // ms.
  for (const auto wait : {0ms, 150ms}) {
    SCOPED_TRACE(wait.count());
    const auto start = std::chrono::steady_clock::now();
    auto lock = CredentialsLock::Take(path, wait);
    // Running out of time is no error: the outer result is good and the inner lock is empty, so a
    // caller has to check both.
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
