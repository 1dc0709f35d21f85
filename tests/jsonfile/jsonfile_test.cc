/*
 * Checks how a file becomes bytes, how text becomes a JSON document and how members are looked up
 * in it. ReadWholeFile is run on real files, a FIFO and an endless device, and gives the content
 * or a message naming the failed operation and the path. ParseJson works on text in memory, and
 * the object it yields is handed to MembersNamed, which gives pointers to the matching values in
 * document order. The documents therefore stay alive in each test while those pointers are read.
 */
#include "jsonfile/jsonfile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/files.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using nlohmann::ordered_json;
using testing::FifoFeeder;
using testing::ScratchDir;

TEST(JsonFile, ReadsEveryByte) {
  // Every byte value, NUL included, over more than one read's worth.
  std::string big;
  // 7 shares no factor with 256, so i * 7 runs through all 256 byte values before it repeats.
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i * 7));
  // The length 4 keeps the NUL and what follows it; built from the bare literal, the string would
  // end after "a".
  const std::string cases[] = {"", "x", std::string("a\0b\n", 4), big};
  const ScratchDir dir;
  for (const std::string& content : cases) {
    SCOPED_TRACE(content.size());
    const auto read = ReadWholeFile(dir.Write("file", content));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, content);
  }
}

TEST(JsonFile, ReadsAtMostOneMebibyte) {
  const ScratchDir dir;
  // The bound itself is still allowed; the first size refused is kMaxFileBytes + 1.
  const std::string atBound(kMaxFileBytes, 'x');
  const auto read = ReadWholeFile(dir.Write("at", atBound));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, atBound);

  // One byte more, or a source without end (where the system has one among
  // its files), is refused as too large.
  std::vector<std::string> tooLarge = {dir.Write("over", atBound + "y")};
  // This source never ends, so the reader has to stop by counting what it has read, not by waiting
  // for the end.
  if (kPosixFileSystem) tooLarge.push_back("/dev/zero");
  for (const std::string& path : tooLarge) {
    SCOPED_TRACE(path);
    const auto over = ReadWholeFile(path);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message,
              "read " + path + ": the file is larger than 1 MiB");
  }
}

// FIFOs are in POSIX file systems only.
TEST(JsonFile, ReadsAFifoToItsEnd) {
  if (!kPosixFileSystem) GTEST_SKIP() << "no FIFOs here";
  const ScratchDir dir;
  const std::string fifo = dir.MakeFifo("fifo");
  const std::string content = R"({"password": "oauth:x"})";
  // The feeder is set up before the read, which needs a writer at the other end. A FIFO has no
  // size to ask for, so only reading to its end finds all of the content.
  const FifoFeeder feeder(fifo, content);
  const auto read = ReadWholeFile(fifo);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, content);
}

TEST(JsonFile, FailsWithTheOperationPathAndPlatformText) {
  const ScratchDir dir;
  const std::string missing = dir.path() + "/missing.json";
  const std::string with_nul = dir.Write("a", "{}") + std::string("\0b", 2);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {missing, "open " + missing + ": No such file or directory"},
      // Windows refuses to open a directory as a file; POSIX systems open
      // it, and refuse to read it.
      {dir.path(), (kPosixFileSystem ? "read " : "open ") + dir.path() +
                       ": Is a directory"},
      // Cut at the NUL, the path would name the file "a", which exists.
      {with_nul, "open " + with_nul + ": Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = ReadWholeFile(c.path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(JsonParse, KeepsRepeatedMembersInDocumentOrder) {
  const auto document =
      ParseJson(R"({"a": 1, "A": 2, "a": 3, "inner": {"x": "p", "x": "q"}})",
                JsonExtent::kWholeText);
  ASSERT_TRUE(document.has_value()) << document.error().what;
  std::vector<std::string> keys;
  // The second "a" in this list shows that repeated members stay apart instead of the later one
  // overwriting the earlier.
  for (const auto& [key, value] : document->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "A", "a", "inner"}));

  // MembersNamed takes the object's own container. get_ref throws if the document is not an
  // object.
  const auto& members = document->get_ref<const ordered_json::object_t&>();
  std::vector<int> values;
  for (const ordered_json* value : MembersNamed(members, "a")) {
    values.push_back(value->get<int>());
  }
  // 1 and 3 stand under "a" and 2 under "A": the lookup ignores case and keeps the order of the
  // text.
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));

  const auto inner = MembersNamed(members, "inner");
  ASSERT_EQ(inner.size(), 1u);
  const auto& x =
      MembersNamed(inner[0]->get_ref<const ordered_json::object_t&>(), "X");
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(*x[0], "p");
  EXPECT_EQ(*x[1], "q");
}

TEST(JsonParse, ReadsTheWholeTextOrTheFirstValue) {
  struct Case {
    std::string_view text;
    // Whether the text is one value with nothing but white space after it.
    bool whole_ok;
    // Whether a complete value stands at the front, whatever follows it. A text with no value at
    // all fails both ways.
    bool first_ok;
  };
  const Case cases[] = {
      {R"({"a": 1})", true, true},
      {"{\"a\": 1} \n\t\r", true, true},  // white space is not "more"
      {R"({"a": 1} junk)", false, true},  // the first value stands alone
      {"[1]\n[2]", false, true},
      {"null", true, true},
      {"", false, false},
      {" \n ", false, false},
      {R"({"a": 1)", false, false},
      {R"({"a" 1})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseJson(c.text, JsonExtent::kWholeText).has_value(),
              c.whole_ok);
    EXPECT_EQ(ParseJson(c.text, JsonExtent::kFirstValue).has_value(),
              c.first_ok);
  }
}

TEST(JsonParse, ReportsTheLibrarysMessageAndWhereItStopped) {
  struct Case {
    std::string_view text;
    bool ran_out;  // the text ended inside a value
  };
  const Case cases[] = {
      {"", true},      {R"({"a": "cut)", true},      {R"({"a": 1)", true},
      {"nul", true},   {R"({"a" 1})", false},        {R"({"a": 1} x)", false},
      {"[1,]", false}, {"{\"a\": \"\x01\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseJson(c.text, JsonExtent::kWholeText);
    ASSERT_FALSE(parsed.has_value());
    std::string library_message;
    // The library's own parse of the same text supplies the expected message. If it did not throw,
    // library_message would stay empty and the comparison below would fail.
    try {
      [[maybe_unused]] const auto value = ordered_json::parse(c.text);
    } catch (const ordered_json::parse_error& e) {
      library_message = e.what();
    }
    EXPECT_EQ(parsed.error().what, library_message);
    // A position past the end means that the input ran out: for "nul" it lies beyond 3. "[1,]"
    // stops at the bracket, within its 4 bytes, so more text could not have helped.
    EXPECT_EQ(parsed.error().byte > c.text.size(), c.ran_out);
  }
}

TEST(JsonParse, HandlesDeepNesting) {
  // A parser that called itself once a level could use up the stack at this depth. The value's
  // destruction at the end of the test is put to the same trial.
  constexpr size_t kDepth = 100000;
  const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  const auto parsed = ParseJson(text, JsonExtent::kWholeText);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().what;
  EXPECT_TRUE(parsed->is_array());
}

TEST(JsonMembers, MatchesAsciiLettersInAnyCase) {
  // Each key names the value it holds; the expected lists are in document
  // order.
  const auto document = ParseJson(
      R"({"client_id": 1, "CLIENT_ID": 2, "Client_Id": 3, "client_i": 4,
          "client_idx": 5, "client-id": 6, " client_id": 7,
          "cl\u0131ent_id": 8, "client_id": 9})",
      JsonExtent::kWholeText);
  ASSERT_TRUE(document.has_value()) << document.error().what;
  const auto& members = document->get_ref<const ordered_json::object_t&>();
  struct Case {
    std::string_view name;
    std::vector<int> values;
  };
  // The case of the name asked for does not matter either, so both spellings find 1, 2, 3 and 9.
  // Near misses stay out: a letter less or more, a hyphen, a leading space, and the dotless i
  // (U+0131), whose upper case is a plain I. A mere prefix such as "client" finds nothing.
  const Case cases[] = {
      {"client_id", {1, 2, 3, 9}},
      {"cLiEnT_iD", {1, 2, 3, 9}},
      {"client", {}},
      {"CLIENT_I", {4}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> values;
    for (const ordered_json* value : MembersNamed(members, c.name)) {
      values.push_back(value->get<int>());
    }
    EXPECT_EQ(values, c.values);
  }
}

}  // namespace
}  // namespace chorusdeck
