// Every program's help, as its executable prints it: made from the same
// rows the program applies, so that no variable it reads goes unnamed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "login/login.h"
#include "settings/settings.h"
#include "startup/startup_settings.h"
#include "support/process.h"

namespace chorusdeck {
namespace {

using testing::Launch;
using testing::RunProcess;

struct Program {
  const char* path;
  std::vector<Setting> rows;  // every variable it reads
  // Each row names its entry at the start of a line of --help-all; the
  // practice chat lists the bot's in a paragraph.
  bool entries;
};

std::vector<Program> programs() {
  std::vector<Setting> practice = ChorusdeckSettingsForHelp();
  practice.push_back(ColourSetting());
  return {
      {CHORUSDECK_BINARY, ChorusdeckSettingsForHelp(), true},
      {CHORUSDECK_LOGIN_BINARY, LoginSettingsForHelp(), true},
      {CHORUSDECK_PRACTICE_BINARY, practice, false},
  };
}

std::string helpOf(const char* program, const char* option) {
  Launch launch;
  launch.argv = {program, option};
  const auto run = RunProcess(launch);
  EXPECT_EQ(run.status, 0) << option;
  EXPECT_EQ(run.err, "") << option;
  return run.out;
}

// The lines of `text`, which must end with a line end.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string_view::npos) << "the help ends with a line end";
    if (end == std::string_view::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool isNameByte(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

// True when `text` holds `name` as a whole word: CHORUSDECK_REPLY is not
// found in CHORUSDECK_REPLY_TEXT.
bool namesWord(std::string_view text, std::string_view name) {
  for (size_t at = text.find(name); at != std::string_view::npos;
       at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || !isNameByte(name.front()) || !isNameByte(text[at - 1])) &&
        (end == text.size() || !isNameByte(text[end]))) {
      return true;
    }
  }
  return false;
}

TEST(ProgramHelp, ShortHelpStartsWithTheUsageAndFitsOneScreen) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.path);
    const std::string help = helpOf(program.path, "--help");
    EXPECT_TRUE(help.starts_with("Usage: ")) << help;
    const auto lines = linesOf(help);
    EXPECT_LE(lines.size(), 23u);  // and a prompt below it, in 80 x 24
    for (std::string_view line : lines) EXPECT_LE(line.size(), 80u) << line;
    // The man page is made of the whole text when the short one names it.
    EXPECT_NE(help.find("--help-all"), std::string::npos);
  }
}

TEST(ProgramHelp, WholeHelpNamesEveryVariableTheProgramReads) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.path);
    const std::string help = helpOf(program.path, "--help-all");
    EXPECT_TRUE(help.starts_with("Usage: ")) << help;
    for (std::string_view line : linesOf(help)) {
      EXPECT_LE(line.size(), 80u) << line;
    }
    ASSERT_FALSE(program.rows.empty());
    for (const Setting& row : program.rows) {
      SCOPED_TRACE(row.variable);
      if (program.entries) {
        EXPECT_TRUE(namesWord(help, "\n  " + std::string(row.variable)));
        EXPECT_FALSE(row.help.empty());
      } else {
        EXPECT_TRUE(namesWord(help, row.variable));
      }
    }
  }
}

// Every CHORUSDECK_* name in the sources (a read, a message, a comment) is
// a row of a program, so --help-all names it; and no source reads one but
// through its row.
TEST(ProgramHelp, EveryVariableTheSourcesNameIsARowOfAProgram) {
  std::set<std::string, std::less<>> rows;
  for (const Program& program : programs()) {
    for (const Setting& row : program.rows) rows.emplace(row.variable);
  }
  // What the build defines for the code, not settings.
  const std::set<std::string, std::less<>> definitions = {
      "CHORUSDECK_VERSION", "CHORUSDECK_INSTALL_BINDIR"};
  // CHORUSDECK_TEST_DATA is tests/data of the source tree.
  const std::filesystem::path sources =
      std::filesystem::path(CHORUSDECK_TEST_DATA).parent_path().parent_path() /
      "src";
  std::set<std::string, std::less<>> named;
  size_t files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(sources)) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".cc" && extension != ".cpp" && extension != ".h") {
      continue;
    }
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in),
                           std::istreambuf_iterator<char>()};
    SCOPED_TRACE(entry.path().string());
    for (std::string_view read :
         {"EnvValue(\"CHORUSDECK_", "getenv(\"CHORUSDECK_"}) {
      EXPECT_EQ(text.find(read), std::string::npos) << read;
    }
    constexpr std::string_view kPrefix = "CHORUSDECK_";
    for (size_t at = text.find(kPrefix); at != std::string::npos;
         at = text.find(kPrefix, at + 1)) {
      if (at > 0 && isNameByte(text[at - 1])) continue;
      size_t end = at + kPrefix.size();
      while (end < text.size() && isNameByte(text[end])) ++end;
      const std::string name = text.substr(at, end - at);
      // "CHORUSDECK_*": all of them.
      if (name == kPrefix || definitions.contains(name)) continue;
      named.insert(name);
      EXPECT_TRUE(rows.contains(name)) << name;
    }
  }
  EXPECT_GT(files, 20u) << sources;
  EXPECT_TRUE(named.contains("CHORUSDECK_COOLDOWN"));
}

}  // namespace
}  // namespace chorusdeck
