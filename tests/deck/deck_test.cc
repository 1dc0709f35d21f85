/*
 * Exercises the prompt deck from its JSON source to the drawn prompt: decoding a bonus file,
 * reading and writing it on disk, choosing its path, assembling the deck, and drawing from it at
 * random or in dealt rounds. Most tests walk a table of cases, with an empty optional marking
 * input that must be refused. The deck is process-wide state, so tests that change it first create
 * a SavedDeck or DealtDeck, which restores it on destruction. The generator's seed is not
 * restored, so tests that check draws seed it themselves. Printed lines are read from a
 * ConsoleCapture created before the call under test.
 */
#include "deck/deck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"
#include "jsonfile/jsonfile.h"
#include "os/files.h"
#include "support/console_capture.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using testing::ConsoleCapture;
using testing::ScratchDir;
using Texts = std::vector<std::string>;

// The constant ends in a space because the system's reason follows directly. The message names
// plain `strings.json` although the tests read it from a scratch directory.
constexpr std::string_view kCouldNotRead =
    "Could not read `strings.json`, will only have builtin prompts. File "
    "reading error ";
constexpr std::string_view kCouldNotUnmarshal =
    "Could not unmarshal `strings.json`, will only have builtin prompts. "
    "Unmarshal error ";
// The raw string's own delimiters take one pair of parentheses, so the outer pair in the text is
// part of the printed message.
constexpr std::string_view kExpectedShape =
    R"((expected {"strings": ["...", ...]}))";

// Puts the process-wide deck back as it was when the test ends.
class SavedDeck {
 public:
  // Takes a full copy, so a test may clear, replace or resize the deck freely. The destructor also
  // runs when an ASSERT leaves the test early. Only the texts are kept, not the draw mode or the
  // seed.
  SavedDeck() : saved_(selectablePrompts) {}
  ~SavedDeck() { selectablePrompts = std::move(saved_); }

 private:
  Texts saved_;
};

// What ReadBonusFile returned and printed for the file at `path`.
std::pair<Texts, std::string> readBonus(const std::string& path) {
  // The capture must exist before the read and still be alive when its text is taken in the return
  // statement.
  const ConsoleCapture console;
  Texts texts = ReadBonusFile(path);
  return {std::move(texts), console.Text()};
}

TEST(BonusDecode, RejectsDeepNestingWithoutExhaustingTheStack) {
  // Nested arrays where texts belong: a wrong type however deep it goes.
  for (const size_t depth : {size_t{2}, size_t{30000}, size_t{1000000}}) {
    SCOPED_TRACE(depth);
    const std::string file = R"({"strings":[)" + std::string(depth, '[') +
                             std::string(depth, ']') + "]}";
    const auto decoded = DecodeBonusStrings(file);
    // An ASSERT, because the next check reads the error, which exists only after a refusal.
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message.find("type must be string"),
              std::string::npos)
        << decoded.error().message;
  }
}

TEST(BonusDecode, FollowsTheFileRules) {
  struct Case {
    std::string_view json;
    std::optional<Texts> texts;   // nullopt: the file is refused
    // Compared only as a prefix, because a parse error goes on with details of the position and
    // the input. Accepted cases leave it empty and it is not looked at.
    std::string_view error = "";  // the start of the library's message
  };
  // Accepted inputs come first, then refused ones. A null in place of the list gives no texts,
  // while a null inside it gives an empty text and keeps its position, so ["a", null, "c"] stays
  // three long. The text with a zero byte is built with an explicit length of 3, since a plain C
  // string would end after the "a".
  const Case cases[] = {
      {R"({"strings": ["a", "b"]})", Texts{"a", "b"}},
      {R"({"STRINGS": ["a", "b"]})", Texts{"a", "b"}},  // any case
      {R"({"StRiNgS": ["a"], "other": {"x": [1, 2]}})", Texts{"a"}},
      {R"({"strings": []})", Texts{}},
      {R"({"other": ["a"]})", Texts{}},  // missing member: no texts
      {"{}", Texts{}},
      {"null", Texts{}},
      {R"({"strings": null})", Texts{}},
      {R"({"strings": ["a", null, "c"]})", Texts{"a", "", "c"}},
      // Taken unchanged: no trimming, no removal of repeats or empties.
      {R"({"strings": [" a ", "a", "a", ""]})", Texts{" a ", "a", "a", ""}},
      {R"({"strings": ["a\u0000b", "\u00e9"]})",
       Texts{std::string("a\0b", 3), "\xc3\xa9"}},
      // Several members match: the last one wins, a null one included.
      {R"({"strings": ["a"], "Strings": ["b"]})", Texts{"b"}},
      {R"({"strings": ["a"], "Strings": ["b"], "strings": ["c"]})", Texts{"c"}},
      {R"({"strings": ["a"], "STRINGS": null})", Texts{}},
      {"{\"strings\": [\"a\"]}\n\t \r\n", Texts{"a"}},  // white space after
      // Refused.
      {R"({"strings": ["a", 5]})", std::nullopt,
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"strings": [["a"]]})", std::nullopt,
       "[json.exception.type_error.302] type must be string, but is array"},
      {R"({"strings": "a"})", std::nullopt,
       "[json.exception.type_error.302] type must be array, but is string"},
      {R"({"strings": {"a": "b"}})", std::nullopt,
       "[json.exception.type_error.302] type must be array, but is object"},
      // A wrong type counts even in a member that a later one replaces.
      {R"({"strings": 5, "Strings": ["b"]})", std::nullopt,
       "[json.exception.type_error.302] type must be array, but is number"},
      {R"(["a"])", std::nullopt,
       "[json.exception.type_error.303] incompatible ReferenceType for "
       "get_ref, actual type is array"},
      {"5", std::nullopt,
       "[json.exception.type_error.303] incompatible ReferenceType for "
       "get_ref, actual type is number"},
      {R"("a")", std::nullopt,
       "[json.exception.type_error.303] incompatible ReferenceType for "
       "get_ref, actual type is string"},
      {"true", std::nullopt,
       "[json.exception.type_error.303] incompatible ReferenceType for "
       "get_ref, actual type is boolean"},
      {R"({"strings": ["a"]} x)", std::nullopt,
       "[json.exception.parse_error.101]"},
      {R"({"strings": ["a"]} {})", std::nullopt,
       "[json.exception.parse_error.101]"},
      {"", std::nullopt, "[json.exception.parse_error.101]"},
      {" \n", std::nullopt, "[json.exception.parse_error.101]"},
      {R"({"strings": ["a")", std::nullopt, "[json.exception.parse_error.101]"},
      {R"({"strings": ['a']})", std::nullopt,
       "[json.exception.parse_error.101]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto decoded = DecodeBonusStrings(c.json);
    // The presence of texts picks the branch; each branch asserts the outcome before it touches
    // the value or the error.
    if (c.texts) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      EXPECT_EQ(decoded->Strings, *c.texts);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_TRUE(decoded.error().message.starts_with(c.error))
          << decoded.error().message;
    }
  }
}

TEST(BonusFile, PrintsOneLineAndTakesAllOrNothing) {
  struct Case {
    std::optional<std::string_view> json;  // nullopt: no file
    Texts texts;
    // Only the start of the line is fixed here, because the count or reason that decides a case
    // comes first; PrintsTheLinesByteForByte pins some lines in full.
    std::string_view line_start;
  };
  // One wrong element costs the whole file: ["a", 5] returns no texts, not just "a". An empty or
  // null list is no failure and reports 0 prompts, and a null element counts as one, giving "Read
  // 1  prompts".
  const Case cases[] = {
      {R"({"STRINGS": ["a", "b"]})", {"a", "b"}, "Read  2  prompts"},
      {R"({"strings": []})", {}, "Read  0  prompts"},
      {R"({"strings": ["a", 5]})", {}, kCouldNotUnmarshal},  // not even a
      {"null", {}, "Read  0  prompts"},
      {R"({"strings": null})", {}, "Read  0  prompts"},
      {R"({"strings": [null]})", {""}, "Read  1  prompts"},
      {R"({"strings": ["a"]} trailing)", {}, kCouldNotUnmarshal},
      {"{\"strings\": [\"a\"]}\n\n", {"a"}, "Read  1  prompts"},
      {R"(["a"])", {}, kCouldNotUnmarshal},
      {"", {}, kCouldNotUnmarshal},
      {std::nullopt, {}, kCouldNotRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.value_or("(no file)"));
    // A new directory for each case, so the case without a file cannot find one written by an
    // earlier case.
    const ScratchDir dir;
    const std::string path = c.json ? dir.Write("strings.json", *c.json)
                                    : dir.path() + "/strings.json";
    const auto [texts, printed] = readBonus(path);
    EXPECT_EQ(texts, c.texts);
    EXPECT_TRUE(printed.starts_with(c.line_start)) << printed;
    // Exactly one newline: the reader prints one line whether it succeeds or fails, and a reason
    // from the library must not break it in two.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    // The expected line is built by decoding the same text again, so this check covers how the
    // message is put together without repeating the library's wording.
    if (c.json && c.line_start == kCouldNotUnmarshal) {
      // The shape expected, then the decoder's reason, made safe for the
      // terminal.
      EXPECT_EQ(
          printed,
          std::string(kCouldNotUnmarshal) + std::string(kExpectedShape) + " " +
              VisibleText(DecodeBonusStrings(*c.json).error().message) + "\n");
    }
  }
}

TEST(BonusFile, PrintsTheLinesByteForByte) {
  const ScratchDir dir;
  const std::string missing = dir.path() + "/strings.json";
  // The 1,048,576 letters plus 17 bytes of JSON around them make 1,048,593 bytes, just over 1 MiB.
  // The text is valid JSON, so size alone is the reason to refuse it.
  const std::string bigFile =
      R"({"strings": [")" + std::string(1024 * 1024, 'x') + R"("]})";
  struct Case {
    // A view, so bigFile has to outlive the table; it does, being declared before it.
    std::optional<std::string_view> json;
    std::string line;
  };
  const Case cases[] = {
      {R"({"strings": ["a", "b"]})", "Read  2  prompts from `strings.json`\n"},
      {R"({"strings": ["a", 5]})",
       "Could not unmarshal `strings.json`, will only have builtin prompts. "
       "Unmarshal error (expected {\"strings\": [\"...\", ...]}) "
       "[json.exception.type_error.302] type must be string, but is number\n"},
      {std::nullopt,
       "Could not read `strings.json`, will only have builtin prompts. File "
       "reading error open " +
           missing + ": No such file or directory\n"},
      // Over the bound, the whole file is left out, however valid.
      {bigFile,
       "Could not read `strings.json`, will only have builtin prompts. File "
       "reading error read " +
           missing + ": the file is larger than 1 MiB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path =
        c.json ? dir.Write("strings.json", *c.json) : missing;
    // The cases share one directory because the expected lines contain its path. The file left by
    // the preceding cases must therefore go before the case that needs it missing.
    if (!c.json) std::filesystem::remove(missing);
    EXPECT_EQ(readBonus(path).second, c.line);
  }
}

TEST(BonusFile, NamesTheSystemFileByItsWholePath) {
  // The installed bot's lines say where the streamer is to look.
  if (std::filesystem::exists(kSystemBonusFile)) {
    GTEST_SKIP() << kSystemBonusFile << " exists on this machine";
  }
  const std::string name = VisibleText(kSystemBonusFile);
  const auto [texts, printed] = readBonus(kSystemBonusFile);
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(printed.starts_with("Could not read `" + name +
                                  "`, will only have builtin prompts. File "
                                  "reading error "))
      << printed;
  // The path appears twice: once quoted in the opening words and again in the system's reason,
  // where a colon follows it.
  EXPECT_NE(printed.find(name + ": "), std::string::npos) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
}

TEST(BonusFile, ShowsControlBytesOfTheFileVisibly) {
  // The library quotes the bytes it read last, DEL and the C1 controls (here
  // CSI, U+009B) unchanged; they must not reach the terminal as such.
  const ScratchDir dir;
  // C2 9B is the UTF-8 form of U+009B. The literal is split before "2J" because a hex escape takes
  // as many hex digits as follow and would swallow the 2. The text is left unterminated so that
  // the parser fails and quotes these bytes in its message.
  const std::string json =
      std::string("{\"strings\": [\"") + "\xc2\x9b" + "2J\x7f";
  const auto [texts, printed] = readBonus(dir.Write("strings.json", json));
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(printed.starts_with(kCouldNotUnmarshal)) << printed;
  EXPECT_EQ(printed.find("\xc2\x9b"), std::string::npos) << printed;
  EXPECT_EQ(printed.find('\x7f'), std::string::npos) << printed;
  EXPECT_NE(printed.find("\\u009b2J\\x7f"), std::string::npos) << printed;
}

TEST(BonusFile, ComesFromBesideTheExecutableNotTheCurrentDirectory) {
  // Whatever lies beside the test binary is only read, never written: the
  // build directory also holds the real program.
  const auto executable = ExecutablePath("where am I");
  ASSERT_TRUE(executable) << executable.error().message;
  const std::string beside = JoinPath(DirectoryOf(*executable), "strings.json");
  // Taken before the directory changes and used as the reference, since a strings.json may or may
  // not lie beside the test binary. Either way readBonusStrings has to give the same texts and the
  // same printed line.
  const auto expected = readBonus(beside);

  const ScratchDir dir;
  // A decoy: if the lookup went by the current directory, this text would turn up in the result.
  dir.Write("strings.json", R"({"strings": ["from the current directory"]})");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::pair<Texts, std::string> got;
  {
    // Does the same as readBonus, for a reader that takes no path and finds the file itself.
    const ConsoleCapture console;
    got.first = readBonusStrings();
    got.second = console.Text();
  }
  // The current directory belongs to the whole process, so it is put back before the comparison
  // and before the scratch directory goes out of scope.
  std::filesystem::current_path(previous);
  EXPECT_EQ(got, expected);
}

// Differs from the bonus file in how it fails: a deck file that cannot be used comes back as an
// error and nothing is printed, whereas ReadBonusFile prints a line and returns no texts.
TEST(DeckFile, IsReadWholeOrRefusedWithOneLine) {
  const ScratchDir dir;
  const std::string missing = dir.path() + "/missing.json";
  const std::string big =
      R"({"strings": [")" + std::string(1024 * 1024, 'x') + R"("]})";
  struct Case {
    const char* name;
    std::optional<std::string> json;  // nullopt: no file
    std::optional<Texts> texts;       // nullopt: refused
    // For an accepted file this is the exact console text; for a refused one it is only the start
    // of the error message, so that the parser's details can follow.
    std::string line;                 // printed, or the error's message
  };
  const std::string deck = dir.path() + "/deck.json";
  const Case cases[] = {
      {"a deck", R"({"strings": ["Lied", "Schlager"]})",
       Texts{"Lied", "Schlager"}, "Read  2  prompts from `" + deck + "`\n"},
      {"an empty deck", R"({"strings": []})", Texts{},
       "Read  0  prompts from `" + deck + "`\n"},
      {"a wrong type", R"({"strings": ["a", 5]})", std::nullopt,
       "CHORUSDECK_DECK: " + deck +
           " is not a deck file (expected {\"strings\": [\"...\", ...]}): "
           "[json.exception.type_error.302] type must be string, but is "
           "number"},
      {"a bare list", R"(["a"])", std::nullopt,
       "CHORUSDECK_DECK: " + deck +
           " is not a deck file (expected {\"strings\": [\"...\", ...]}): "
           "[json.exception.type_error.303]"},
      {"an empty file", "", std::nullopt,
       "CHORUSDECK_DECK: " + deck +
           " is not a deck file (expected {\"strings\": [\"...\", ...]}): "
           "[json.exception.parse_error.101]"},
      {"over the bound", big, std::nullopt,
       "CHORUSDECK_DECK: cannot read the deck file: read " + deck +
           ": the file is larger than 1 MiB"},
      {"no file", std::nullopt, std::nullopt,
       "CHORUSDECK_DECK: cannot read the deck file: open " + missing +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing file has a name of its own that no case writes, so nothing has to be deleted
    // between cases.
    const std::string path = c.json ? dir.Write("deck.json", *c.json) : missing;
    const ConsoleCapture console;
    const auto read = ReadDeckFile(path);
    // Both sides must agree before the branches below, since each reads a value or error that
    // exists in only one of the outcomes.
    ASSERT_EQ(read.has_value(), c.texts.has_value());
    if (read) {
      EXPECT_EQ(*read, *c.texts);
      EXPECT_EQ(console.Text(), c.line);
    } else {
      EXPECT_TRUE(read.error().message.starts_with(c.line))
          << read.error().message;
      EXPECT_EQ(read.error().message.find('\n'), std::string::npos);
      EXPECT_EQ(console.Text(), "");  // the caller prints it
    }
  }
}

TEST(DeckFile, ShowsControlBytesOfItsPathAndContentVisibly) {
  const ScratchDir dir;
  // Control bytes arrive by two routes: ESC in the file name and DEL in the content, where a value
  // should start. The message quotes both, so both have to be made visible.
  const std::string path = dir.Write("deck\x1b[2J.json", "{\"strings\": \x7f");
  const auto read = ReadDeckFile(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message.find('\x1b'), std::string::npos);
  EXPECT_EQ(read.error().message.find('\x7f'), std::string::npos);
  EXPECT_NE(read.error().message.find("deck\\x1b[2J.json"), std::string::npos)
      << read.error().message;

  // Windows names hold no control bytes: there the file above was missing.
  if (!kPosixFileSystem) return;
  const std::string good =
      dir.Write("good\x1b[2J.json", R"({"strings": ["a"]})");
  // The success line prints the path too, so it needs the same treatment as the error message.
  const ConsoleCapture console;
  ASSERT_TRUE(ReadDeckFile(good));
  EXPECT_EQ(console.Text(),
            "Read  1  prompts from `" + VisibleText(good) + "`\n");
}

// The writer replaces the list inside an existing document and leaves the other members alone; a
// file it cannot make sense of is refused and not overwritten.
TEST(BonusWrite, ChangesOnlyTheStringsAndKeepsTheRestOfTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file yet
    std::string after;                  // compact; empty: refused
  };
  // The expected text also fixes the order of members: an object sorted by name would give notes,
  // strings, title instead of title, strings, notes. With two matching names, the first keeps its
  // place and spelling, "Strings", and receives the new list, while the later "strings" is
  // dropped.
  const Case cases[] = {
      {"no file yet", std::nullopt, R"({"strings":["a","b"]})"},
      {"null", "null", R"({"strings":["a","b"]})"},
      {"members around it, in their order",
       R"({"title": "Mine", "strings": ["x"], "notes": {"k": [1, 2.5, null]}})",
       R"({"title":"Mine","strings":["a","b"],"notes":{"k":[1,2.5,null]}})"},
      {"no strings yet", R"({"title": "Mine"})",
       R"({"title":"Mine","strings":["a","b"]})"},
      // The reader takes the last of the names in any case: one is left.
      {"two of the name", R"({"Strings": ["x"], "keep": true, "strings": []})",
       R"({"Strings":["a","b"],"keep":true})"},
      {"not an object", R"(["x"])", ""},
      {"not JSON", R"({"strings": [)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string file = c.before ? dir.Write("strings.json", *c.before)
                                      : dir.path() + "/strings.json";
    const Status written = WriteBonusPrompts(file, {"a", "b"});
    // Read before the outcome is examined, because both branches need it: a refusal must leave the
    // old bytes, a success must leave parseable JSON.
    auto content = ReadWholeFile(file);
    // Both refused cases have a file beforehand, so reading c.before in this branch is valid.
    if (c.after.empty()) {
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().message.starts_with("Deck: "))
          << written.error().message;
      ASSERT_TRUE(content);
      EXPECT_EQ(*content, *c.before);  // left as it was
      continue;
    }
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_TRUE(content);
    auto document = ParseJson(*content, JsonExtent::kWholeText);
    ASSERT_TRUE(document) << *content;
    // Dumping without indentation removes differences in white space, so only members, values and
    // order are compared.
    EXPECT_EQ(document->dump(), c.after);
    // Closes the loop: what the writer stored is what the reader finds, also where the file held
    // two names that match.
    EXPECT_EQ(ReadBonusPrompts(file), (Texts{"a", "b"}));
  }
}

TEST(ParseBuiltin, TakesOnOrOff) {
  // An empty value means on. Otherwise the match is exact: a capital letter or a trailing space is
  // refused, as are common words for "off", so a typing slip is reported and does not silently
  // change the deck.
  const std::pair<std::string_view, std::optional<Builtin>> cases[] = {
      {"", Builtin::kOn},
      {"on", Builtin::kOn},
      {"off", Builtin::kOff},
      {"Off", std::nullopt},
      {"off ", std::nullopt},
      {"0", std::nullopt},
      {"no", std::nullopt},
      {"false", std::nullopt},
      {"red\x1b[31m", std::nullopt},
  };
  for (const auto& [value, builtin] : cases) {
    SCOPED_TRACE(value);
    const auto parsed = ParseBuiltin(value);
    ASSERT_EQ(parsed.has_value(), builtin.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *builtin);
    } else {
      // The closing quote and the space after it belong to the prefix, which proves that the value
      // is quoted whole; for "off " the trailing space is then visible.
      EXPECT_TRUE(parsed.error().message.starts_with(
          "CHORUSDECK_BUILTIN: \"" + VisibleText(value) + "\" "))
          << parsed.error().message;
      EXPECT_EQ(parsed.error().message.find('\x1b'), std::string::npos);
    }
  }
}

TEST(DeckAssemble, LeavesTheBuiltInPromptsOutWhenOff) {
  const SavedDeck saved;
  struct Case {
    Builtin builtin;
    Texts bonus;
    size_t size;
  };
  const Case cases[] = {
      {Builtin::kOn, {}, kBuiltinPromptCount},
      {Builtin::kOn, {"Lied"}, kBuiltinPromptCount + 1},
      {Builtin::kOff, {"Lied", "Schlager", "Lied"}, 3},
      {Builtin::kOff, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    AssembleDeck(c.bonus, c.builtin);
    // The size must be right before the next check steps back from the end by the number of bonus
    // texts; a shorter deck would put that iterator out of range.
    ASSERT_EQ(selectablePrompts.size(), c.size);
    // The bonus texts stand at the tail in their given order, repeats included: with the built-ins
    // off, "Lied", "Schlager", "Lied" are the whole deck of 3.
    EXPECT_TRUE(std::equal(c.bonus.begin(), c.bonus.end(),
                           selectablePrompts.end() - c.bonus.size()));
  }
}

TEST(LoadDeck, TakesTheNamedFileAndRefusesAnEmptyDeck) {
  const SavedDeck saved;
  const ScratchDir dir;
  const std::string deck = dir.path() + "/deck.json";
  const std::string missing = dir.path() + "/missing.json";
  const std::string noPrompt =
      "No prompt to draw: CHORUSDECK_BUILTIN=off leaves out the built-in "
      "prompts, and " +
      deck + " gave none.";
  struct Case {
    const char* name;
    Builtin builtin;
    std::optional<std::string_view> json;  // nullopt: no file
    std::optional<Texts> bonus;  // after the built-in prompts; nullopt: refused
    std::string error = "";      // the start of its message
  };
  // A named deck file that is missing or malformed is refused even with the built-ins on; they do
  // not stand in for it. A valid but empty file is acceptable as long as the built-ins remain, and
  // refused once nothing is left to draw.
  const Case cases[] = {
      {"built-ins off", Builtin::kOff, R"({"strings": ["Lied", "Fado"]})",
       Texts{"Lied", "Fado"}},
      {"built-ins on", Builtin::kOn, R"({"strings": ["Lied"]})", Texts{"Lied"}},
      {"empty, with built-ins", Builtin::kOn, R"({"strings": []})", Texts{}},
      {"nothing left", Builtin::kOff, R"({"strings": []})", std::nullopt,
       noPrompt},
      {"null: nothing left either", Builtin::kOff, "null", std::nullopt,
       noPrompt},
      {"malformed", Builtin::kOn, R"({"strings": "Lied"})", std::nullopt,
       "CHORUSDECK_DECK: " + deck + " is not a deck file"},
      {"missing", Builtin::kOff, std::nullopt, std::nullopt,
       "CHORUSDECK_DECK: cannot read the deck file: open " + missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.json ? dir.Write("deck.json", *c.json) : missing;
    // A marker entry: after a refusal it must still be there, which shows that LoadDeck changes
    // the deck only once it has succeeded. After a success it must be gone.
    selectablePrompts = {"as it was"};
    const ConsoleCapture console;
    const auto loaded = LoadDeck(c.builtin, path);
    if (c.bonus) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      Texts expected;
      if (c.builtin == Builtin::kOn) {
        expected.assign(chorusdeck.begin(), chorusdeck.end());
      }
      expected.insert(expected.end(), c.bonus->begin(), c.bonus->end());
      EXPECT_EQ(selectablePrompts, expected);
      EXPECT_TRUE(console.Text().starts_with("Read ")) << console.Text();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().message.starts_with(c.error))
          << loaded.error().message;
      EXPECT_EQ(selectablePrompts, Texts{"as it was"});
    }
  }
}

TEST(BonusFilePath, PrefersTheFileBesideTheExecutableThenTheSystemOne) {
  struct Case {
    std::string_view executable;
    // The paths that count as present in this case, so the choice can be tested without creating
    // files in system directories.
    std::vector<std::string> existing;
    std::string path;
    bool posix = true, windows = true;  // the systems where the case holds
    std::string_view installedIn = "/usr/bin";
  };
  const std::string system(kSystemBonusFile);
  // The order of choice is the file beside the executable, then the system one. With neither, the
  // path beside the executable is returned unless its directory is exactly installedIn:
  // /usr/bin/sub does not count as /usr/bin, and an empty installedIn matches nothing. A bare
  // "chorusdeck" has no directory and gives an empty path even though the system file exists. At
  // the root the result is "/strings.json", with a single slash.
  const Case cases[] = {
      {"/usr/bin/chorusdeck",
       {"/usr/bin/strings.json", system},
       "/usr/bin/strings.json",
       true,
       false},
      {"/usr/bin/chorusdeck", {system}, system},
      // Neither: the installed bot names the system's, where the streamer
      // is to create it; any other the one beside it.
      {"/usr/bin/chorusdeck", {}, system, true, false},
      {"/usr/bin/chorusdeck", {}, "/usr/bin/strings.json", true, false, ""},
      {"/usr/bin/chorusdeck",
       {},
       "/usr/bin/strings.json",
       true,
       false,
       "/usr/local/bin"},
      {"/usr/bin/sub/chorusdeck", {}, "/usr/bin/sub/strings.json", true, false},
      {"/home/a/build/chorusdeck",
       {"/usr/bin/strings.json"},
       "/home/a/build/strings.json",
       true,
       false},
      {"/home/a/build/chorusdeck",
       {},
       "/home/a/build/strings.json",
       true,
       false},  // Windows joins with a backslash
      {"/chorusdeck", {"/strings.json"}, "/strings.json", true, false},
      {"chorusdeck", {system}, ""},  // no directory: nothing is read
      {"C:\\Chorusdeck\\chorusdeck.exe",
       {"C:\\Chorusdeck\\strings.json", system},
       "C:\\Chorusdeck\\strings.json",
       false,
       true},
      {"C:\\Chorusdeck\\chorusdeck.exe",
       {},
       "C:\\Chorusdeck\\strings.json",
       false,
       true},
      {"C:/Chorusdeck/chorusdeck.exe",
       {"C:/Chorusdeck\\strings.json"},
       "C:/Chorusdeck\\strings.json",
       false,
       true},
  };
  if (kPosixFileSystem) {
    EXPECT_EQ(system, "/etc/chorusdeck/strings.json");
  } else {
    EXPECT_TRUE(system.ends_with("\\Chorusdeck\\strings.json")) << system;
  }
  for (const Case& c : cases) {
    // Picks the flag for the running system and skips the case if it does not hold there, mainly
    // because the separators differ.
    if (kPosixFileSystem ? !c.posix : !c.windows) continue;
    SCOPED_TRACE(std::string(c.executable) + " installed in " +
                 std::string(c.installedIn));
    const std::string path = BonusFilePath(
        c.executable, c.installedIn, [&](const std::string& file) {
          return std::ranges::find(c.existing, file) != c.existing.end();
        });
    EXPECT_EQ(path, c.path);
  }
}

TEST(DeckAssemble, PutsTheBonusAfterTheBuiltInPrompts) {
  const SavedDeck saved;
  // "Rock" is also a built-in text and "" is empty; both have to stay as entries of their own. The
  // count of 5 below is four built-in copies plus this one.
  const Texts bonus = {"Sung in a whisper", "Rock", ""};
  // If AssembleDeck appended to the old deck, the second round would find too many entries.
  for (int round = 0; round < 2; ++round) {  // a second call starts afresh
    SCOPED_TRACE(round);
    AssembleDeck(bonus);
    ASSERT_EQ(selectablePrompts.size(), kBuiltinPromptCount + bonus.size());
    EXPECT_TRUE(std::equal(chorusdeck.begin(), chorusdeck.end(),
                           selectablePrompts.begin()));
    EXPECT_TRUE(std::equal(bonus.begin(), bonus.end(),
                           selectablePrompts.begin() + kBuiltinPromptCount));
    // A bonus copy of a built-in text is one more entry for it.
    EXPECT_EQ(
        std::count(selectablePrompts.begin(), selectablePrompts.end(), "Rock"),
        5);
  }
  // Calling it without bonus texts must also remove those of the previous call.
  AssembleDeck({});
  EXPECT_EQ(selectablePrompts.size(), kBuiltinPromptCount);
}

// The index in the deck of the entry DrawPrompt returned.
size_t drawIndex() {
  // Bound by reference on purpose: DrawPrompt returns an element of selectablePrompts, and its
  // address gives the index. Comparing texts could not tell equal entries apart, and a copy would
  // have lost the address.
  const std::string& drawn = DrawPrompt();
  const auto index = static_cast<size_t>(&drawn - selectablePrompts.data());
  // A draw from outside the deck shows up here; a negative difference has become a huge size_t and
  // fails as well.
  EXPECT_LT(index, selectablePrompts.size());
  return index;
}

TEST(DeckDraw, ReachesEveryEntryEvenly) {
  const SavedDeck saved;
  constexpr size_t kDrawsPerEntry = 500;
  for (size_t size : {1, 2, 3, 7, 179}) {
    SCOPED_TRACE(size);
    selectablePrompts.clear();
    for (size_t i = 0; i < size; ++i) {
      selectablePrompts.push_back("entry " + std::to_string(i));
    }
    // A fixed seed makes the counts the same on every run, so the bounds below cannot fail by
    // chance now and then.
    SeedGenerator(20240601);
    std::vector<size_t> counts(size);
    for (size_t i = 0; i < size * kDrawsPerEntry; ++i) ++counts[drawIndex()];
    // 500 expected per entry with a spread of about 22: these bounds sit
    // six spreads out.
    for (size_t i = 0; i < size; ++i) {
      // 500 * 7 / 10 is 350 and 500 * 13 / 10 is 650. The multiplication has to come first, since
      // 7 / 10 on its own is 0 in integer arithmetic.
      EXPECT_GT(counts[i], kDrawsPerEntry * 7 / 10) << "entry " << i;
      EXPECT_LT(counts[i], kDrawsPerEntry * 13 / 10) << "entry " << i;
    }
  }
}

TEST(DeckDraw, FollowsTheSeed) {
  const SavedDeck saved;
  AssembleDeck({});
  // Seeds anew for each run, so a sequence depends on its seed and not on the draws made before
  // it.
  const auto draws = [](std::int64_t seed) {
    SeedGenerator(seed);
    std::vector<size_t> indices;
    for (int i = 0; i < 40; ++i) indices.push_back(drawIndex());
    return indices;
  };
  const auto first = draws(1718000000123456789);
  EXPECT_EQ(draws(1718000000123456789), first);
  // A seed only one higher must give other draws. A conversion to double on the way would make the
  // two equal, as neighbouring doubles of this size are 256 apart.
  EXPECT_NE(draws(1718000000123456790), first);
  EXPECT_NE(draws(-1), first);  // a clock before 1970 still seeds
}

TEST(ParseDrawMode, TakesRandomOrShuffle) {
  const std::pair<std::string_view, std::optional<DrawMode>> cases[] = {
      {"", DrawMode::kRandom},         {"random", DrawMode::kRandom},
      {"shuffle", DrawMode::kShuffle}, {"Shuffle", std::nullopt},
      {"shuffle ", std::nullopt},      {"deal", std::nullopt},
  };
  for (const auto& [value, mode] : cases) {
    SCOPED_TRACE(value);
    const auto parsed = ParseDrawMode(value);
    ASSERT_EQ(parsed.has_value(), mode.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *mode);
    } else {
      EXPECT_TRUE(parsed.error().message.starts_with(
          "CHORUSDECK_DRAW: \"" + std::string(value) + "\" "));
    }
  }
}

// Deals from `texts` for the test's length, then draws as at start again.
class DealtDeck {
 public:
  // The saved copy is a member, so it is taken before this body replaces the deck.
  explicit DealtDeck(Texts texts) {
    selectablePrompts = std::move(texts);
    SetDrawMode(DrawMode::kShuffle);
  }
  // The mode goes back first; the old texts follow when the member is destroyed after this body.
  ~DealtDeck() { SetDrawMode(DrawMode::kRandom); }

 private:
  const SavedDeck saved_;
};

// Callers count on seeding to begin a new round as well: the first index returned opens a round,
// even if the previous call stopped in the middle of one.
std::vector<size_t> dealIndices(std::int64_t seed, size_t count) {
  SeedGenerator(seed);
  std::vector<size_t> indices;
  for (size_t i = 0; i < count; ++i) indices.push_back(drawIndex());
  return indices;
}

TEST(DeckDeal, DealsEveryEntryOnceARound) {
  // Three of the seven entries read "Rock", which makes equal texts likely to meet where one round
  // ends and the next begins.
  const Texts deck = {"Rock", "Pop", "Rock", "Soul", "Rap", "Rock", "Folk"};
  const DealtDeck dealt(deck);
  constexpr size_t kRounds = 300;
  const auto indices = dealIndices(20240601, deck.size() * kRounds);
  std::vector<size_t> opened(deck.size());
  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto start = indices.begin() + round * deck.size();
    // A copy, because it gets sorted below while the check across rounds still needs the dealt
    // order.
    std::vector<size_t> order(start, start + deck.size());
    ++opened[order.front()];
    // Each entry once, so a text comes as often as it stands in the deck.
    std::sort(order.begin(), order.end());
    // Once sorted, a full round must read 0, 1, 2 up to 6; a repeated or missing entry breaks the
    // row at its place.
    for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
    // Compares texts, not indices: a round ending on entry 0 and the next opening on entry 2 would
    // be "Rock" twice. The first round has nothing before it, and equal texts inside a round are
    // allowed.
    if (round > 0) {
      EXPECT_NE(deck[*start], deck[*(start - 1)]) << "a repeat across rounds";
    }
  }
  // The order is random: every entry opens some round (about 43 each).
  for (size_t i = 0; i < deck.size(); ++i) EXPECT_GT(opened[i], 15u) << i;
}

// Each round holds both texts and may not open with the one just drawn, so after "a", "b" the next
// round can only be "a", "b" again.
TEST(DeckDeal, TwoTextsAlternateForEver) {
  const DealtDeck dealt({"a", "b"});
  SeedGenerator(7);
  // Starts empty, which equals neither text, so the first draw passes.
  std::string last;
  for (int i = 0; i < 200; ++i) {
    const std::string& next = DrawPrompt();
    EXPECT_NE(next, last) << i;
    last = next;
  }
}

// No order can avoid a repeat here, so the rule against repeats across rounds has to give way. Ten
// draws are three full rounds and the start of a fourth.
TEST(DeckDeal, ADeckOfOneTextStillDeals) {
  const DealtDeck dealt({"same", "same", "same"});
  SeedGenerator(7);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(DrawPrompt(), "same");
}

TEST(DeckDeal, FollowsTheSeedAndStartsAfreshOnANewDeck) {
  // Used for the shuffle mode and the clean-up; the deck itself comes from AssembleDeck on the
  // next line.
  const DealtDeck dealt({});
  AssembleDeck({"bonus"});
  // Two full rounds and part of a third, so the comparison covers reshuffling and the next seeding
  // finds a round half dealt.
  const size_t count = selectablePrompts.size() * 2 + 5;
  const auto first = dealIndices(1718000000123456789, count);
  EXPECT_EQ(dealIndices(1718000000123456789, count), first);
  EXPECT_NE(dealIndices(1718000000123456790, count), first);
  // Half a round dealt, then a smaller deck: its rounds are whole.
  (void)dealIndices(3, 90);
  // Shrinks the deck directly, without AssembleDeck, so the dealer has to notice the change by
  // itself. An index left over from the old round could lie past the new end, which drawIndex
  // would report.
  selectablePrompts.resize(3);
  // Three draws are exactly one round of the smaller deck, so after sorting they must be 0, 1 and
  // 2.
  std::vector<size_t> round = {drawIndex(), drawIndex(), drawIndex()};
  std::sort(round.begin(), round.end());
  EXPECT_EQ(round, (std::vector<size_t>{0, 1, 2}));
}

}  // namespace
}  // namespace chorusdeck
