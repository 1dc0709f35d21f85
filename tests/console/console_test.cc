#include "console/console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace chorusdeck {
namespace {

using namespace std::string_literals;

std::string eventLine(std::string_view colour, std::string_view format,
                      std::initializer_list<Operand> operands) {
  std::string line;
  AppendEventLine(line, colour, format, operands);
  return line;
}

std::string plainLine(std::initializer_list<Operand> operands) {
  std::string line;
  AppendPlainLine(line, operands);
  return line;
}

TEST(Printers, WriteColourFormatAndClosingSequenceAfterNewline) {
  struct Case {
    std::string line;
    std::string expected;
  };
  const std::string percent = "100% %s %d";
  const std::string nul = "a\0b"s;
  const std::string escape = "\x1b[2J";
  const Case cases[] = {
      {eventLine(kYellow, "[%s] Connecting to %s...\n", {"T", "host"}),
       "\x1b[0;33m[T] Connecting to host...\n\x1b[0m"},
      {eventLine(kGreen, "[%s] %s: %s\n", {"T", "nick", percent}),
       "\x1b[0;32m[T] nick: 100% %s %d\n\x1b[0m"},
      {eventLine(kCyan, "[%s] %s\n", {"T", nul}),
       "\x1b[0;36m[T] a\0b\n\x1b[0m"s},
      {eventLine(kYellow, "[%s] %s\n", {"T", escape}),
       "\x1b[0;33m[T] \x1b[2J\n\x1b[0m"},  // operands are never altered here
      {eventLine(kYellow, "[%s] Live for: %fs\n", {"T", 2.5}),
       "\x1b[0;33m[T] Live for: 2.500000s\n\x1b[0m"},
      {eventLine(kYellow, "%d waiting, 50%%\n", {3}),
       "\x1b[0;33m3 waiting, 50%\n\x1b[0m"},
      // A format built at run time may not match its operands: what has no
      // operand, and any other '%', stands as it is.
      {eventLine(kCyan, "%s %d %f %x 100%", {"a"}),
       "\x1b[0;36ma %d %f %x 100%\x1b[0m"},
      {eventLine(kCyan, "%s and %%s\n", {"a", "b", 3}),
       "\x1b[0;36ma and %s\n\x1b[0m"},  // operands left over are not shown
      {eventLine(kCyan, "%d %s %f\n", {"x", 2.5, 7}),
       "\x1b[0;36mx 2.500000 7.000000\n\x1b[0m"},
      {plainLine({12, " prompts available."}), "12  prompts available.\n"},
      {plainLine({"Read ", 0, " prompts"}), "Read  0  prompts\n"},
      {plainLine({Error{"open x: No such file or directory"}, nul}),
       "open x: No such file or directory a\0b\n"s},
      {plainLine({"Aborting..."}), "Aborting...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.line, c.expected);
  }
}

TEST(Printers, AppendAfterWhatTheBufferHolds) {
  std::string buffer = "kept ";
  AppendPlainLine(buffer, {"two", 2});
  AppendEventLine(buffer, kYellow, "[%s] %s\n", {"T", "one"});
  AppendPlainLine(buffer, {});
  EXPECT_EQ(buffer, "kept two 2\n\x1b[0;33m[T] one\n\x1b[0m\n");
}

TEST(VisibleText, EscapesControlsAndKeepsEverythingElse) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"a\0b"s, "a\\x00b"},
      {"bell\a tab\t cr\r", "bell\\x07 tab\\x09 cr\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},  // C1 CSI in UTF-8
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"\xc2\xa0 nbsp stays", "\xc2\xa0 nbsp stays"},
      {"Я не такой 👉 <3", "Я не такой 👉 <3"},
      {"\xff\xfe invalid", "\xff\xfe invalid"},  // other bytes pass as they are
      {"cut \xc2", "cut \xc2"},
      {"100% \\x1b", "100% \\x1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(VisibleText(c.in), c.out);
    // As an operand, the same text in its place in the line.
    EXPECT_EQ(eventLine("", "<%s>", {Visible(c.in)}),
              "<" + c.out + ">" + std::string(kColourEnd));
    EXPECT_EQ(plainLine({"x", Visible(c.in)}), "x " + c.out + "\n");
    EXPECT_EQ(eventLine(kGreen, "%s: %s\n", {Visible(c.in), Visible(c.in)}),
              std::string(kGreen) + c.out + ": " + c.out + "\n" +
                  std::string(kColourEnd));
  }
}

TEST(VisibleText, EscapesRawC1BytesButKeepsUtf8Characters) {
  struct Case {
    std::string in;
    std::string out;
    bool plain;  // IsPlainText(in): no byte that might need escaping
  };
  const Case cases[] = {
      {"\x85", "\\x85", false},  // NEL to an 8-bit terminal
      {"\x9b"
       "31m",
       "\\x9b31m", false},  // CSI alone
      {"red \x9b[2J", "red \\x9b[2J", false},
      // A character cut short: its lead byte is no control and stays.
      {"\xe2\x82", "\xe2\\x82", false},
      {"\xe2\x82 x", "\xe2\\x82 x", false},
      {"\xf0\x9f\x98", "\xf0\\x9f\\x98", false},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", true},   // é
      {"\xe2\x82\xac 5", "\xe2\x82\xac 5", false},        // € (e2 82 ac)
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!", false},  // 😀
      {"\xc3\x9b", "\xc3\x9b", false},                    // Û (c3 9b)
      {"\xc2\x85", "\\u0085", false},                     // NEL in UTF-8
      {"\xc2\x85\x85", "\\u0085\\x85", false},
      {"\xe2\x82\xac\x82", "\xe2\x82\xac\\x82", false},  // one too many
      {"\xf0\x9f\x98\x80\x80", "\xf0\x9f\x98\x80\\x80", false},
      {"\xc2\xa0\x85", "\xc2\xa0\\x85", false},
      {"\x9b\xe2\x82\xac", "\\x9b\xe2\x82\xac", false},
      // Not well-formed: overlong forms, a surrogate, past U+10FFFF, a lead
      // byte UTF-8 does not have.
      {"\xc0\x9b", "\xc0\\x9b", false},
      {"\xe0\x80\x9b", "\xe0\\x80\\x9b", false},
      {"\xf0\x80\x80\x9b", "\xf0\\x80\\x80\\x9b", false},
      {"\xed\xa0\x80", "\xed\xa0\\x80", false},
      {"\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80", false},
      {"\xf8\x88\x80\x80\x80", "\xf8\\x88\\x80\\x80\\x80", false},
      // Other bytes that are no UTF-8 are no controls either.
      // (0xe2 may start a character that is escaped: not plain.)
      {"\xa0\xbf\xe2\xff", "\xa0\xbf\xe2\xff", false},
      {"\xa0\xbf\xff", "\xa0\xbf\xff", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(VisibleText(c.in), c.out);
    EXPECT_EQ(eventLine("", "<%s>", {Visible(c.in)}),
              "<" + c.out + ">" + std::string(kColourEnd));
    EXPECT_EQ(IsPlainText(c.in), c.plain);
  }
}

// The characters that reorder, hide or break a line are escaped like the C1
// controls; their neighbours in the same blocks of Unicode are kept.
TEST(VisibleText, EscapesTheCharactersThatDisguiseALine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\xe2\x80\x8b", "\\u200b"},  // zero-width space
      {"\xe2\x80\x8c\xe2\x80\x8d", "\\u200c\\u200d"},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f"},  // LRM, RLM
      {"a\xe2\x80\xa8[Jan 1 00:00:00 UTC] Shutdown",
       "a\\u2028[Jan 1 00:00:00 UTC] Shutdown"},  // line separator
      {"\xe2\x80\xa9", "\\u2029"},                // paragraph separator
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac", "\\u202a\\u202b\\u202c"},
      {"\xe2\x80\xad", "\\u202d"},
      {"nice \xe2\x80\xaegnp.exe", "nice \\u202egnp.exe"},  // RLO
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\u2066\\u2067\\u2068\\u2069"},  // isolates
      // Kept: the neighbours, and other characters of lead byte 0xe2.
      {"\xe2\x80\x8a", "\xe2\x80\x8a"},  // U+200A hair space
      {"\xe2\x80\x90", "\xe2\x80\x90"},  // U+2010 hyphen
      {"\xe2\x80\xa7", "\xe2\x80\xa7"},  // U+2027
      {"\xe2\x80\xaf", "\xe2\x80\xaf"},  // U+202F narrow no-break space
      {"\xe2\x81\xa5", "\xe2\x81\xa5"},  // U+2065
      {"\xe2\x81\xaa", "\xe2\x81\xaa"},  // U+206A
      {"\xe2\x80\x99s \xe2\x80\x94 \xe2\x82\xac",
       "\xe2\x80\x99s \xe2\x80\x94 \xe2\x82\xac"},  // ’ — €
      {"\xe2\x9d\xa4", "\xe2\x9d\xa4"},             // ❤
      // Cut short, it is no character: its bytes as raw bytes are.
      {"\xe2\x80", "\xe2\\x80"},
      {"x\xe2", "x\xe2"},
      {"\xe2\xe2\x80\xae", "\xe2\\u202e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(VisibleText(c.in), c.out);
    EXPECT_EQ(eventLine(kGreen, "%s: %s\n", {Visible(c.in), Visible(c.in)}),
              std::string(kGreen) + c.out + ": " + c.out + "\n" +
                  std::string(kColourEnd));
    EXPECT_FALSE(IsPlainText(c.in));
  }
}

TEST(VisibleText, FindsAControlWhereverItLies) {
  // The scan goes by blocks of bytes: a control before, on and after each
  // block boundary, and texts with none of every length up to three blocks.
  for (size_t length = 0; length <= 48; ++length) {
    SCOPED_TRACE(length);
    const std::string plain(length, 'a');
    EXPECT_EQ(VisibleText(plain), plain);
    for (size_t at = 0; at < length; ++at) {
      std::string text = plain;
      text[at] = '\x1b';
      EXPECT_EQ(VisibleText(text),
                plain.substr(0, at) + "\\x1b" + plain.substr(at + 1));
      text[at] = '\x9b';
      EXPECT_EQ(VisibleText(text),
                plain.substr(0, at) + "\\x9b" + plain.substr(at + 1));
    }
    // A character whose continuation bytes lie in another block than its
    // lead byte stays whole; cut by the end of the text, it does not.
    for (size_t at = 0; at < length; ++at) {
      const std::string text =
          plain.substr(0, at) + "\xe2\x82\xac" + plain.substr(at);
      EXPECT_EQ(VisibleText(text), text);
      const std::string cut = plain.substr(0, at) + "\xf0\x9f\x98";
      EXPECT_EQ(VisibleText(cut), plain.substr(0, at) + "\xf0\\x9f\\x98");
      const std::string turned =
          plain.substr(0, at) + "\xe2\x80\xae" + plain.substr(at);
      EXPECT_EQ(VisibleText(turned),
                plain.substr(0, at) + "\\u202e" + plain.substr(at));
    }
  }
}

}  // namespace
}  // namespace chorusdeck
