#include "console/console.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "os/fd.h"
#include "os/terminal.h"
#include "times/times.h"

namespace chorusdeck {
namespace {

int consoleFd = 1;  // standard output
bool consoleColours = true;

}  // namespace

const std::string& timeStamp() {
  // The stamp changes once a second; formatting it for every line of a busy
  // chat would cost more than the rest of the line. The zone is found again
  // with each second: a daylight-saving switch falls on a second's start.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  const std::time_t now = CurrentSecond();
  if (now != cachedSecond) {
    cached = StampOf(now);
    cachedSecond = now;
  }
  return cached;
}

namespace {

// Lines are written straight into a buffer sized first for the most they
// can take, so building one costs no reallocation and no bounds check per
// piece.
constexpr size_t kWholeBytes = 24;      // a long long's decimal form
constexpr size_t kFixedBytes = 400;     // any double, fixed, six decimals
constexpr size_t kEscapedBytes = 4;     // the most VisibleText makes of a byte
static_assert(kEscapedBytes * 3 >= 6);  // six bytes for U+202E, say

// C0 controls and the bytes 0x80 to 0x9f, which are C1 controls to an 8-bit
// terminal unless they continue a UTF-8 character, are the bytes with bits
// 5 and 6 clear; 0xc2 may start a C1 control in UTF-8, and 0xe2 one of the
// characters that reorder, hide or break a line (disguisedAt).
bool mayNeedEscaping(unsigned char byte) {
  return (byte & 0x60) == 0 || byte == 0x7f || byte == 0xc2 || byte == 0xe2;
}

// The same test for 16 bytes at once, in the compiler's portable vector
// type (one SSE2 register on x86-64): a byte of the mask is all ones where
// the byte may need escaping, and the two halves of the mask are then
// looked at as two whole words, instead of a horizontal OR of sixteen bytes.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

bool blockMayNeedEscaping(const unsigned char* block) {
  Bytes16 bytes;
  std::memcpy(&bytes, block, sizeof bytes);
  // 0xc2 and 0xe2 are the two bytes that are 0xe2 with bit 5 set.
  const auto suspect =
      ((bytes & 0x60) == 0) | (bytes == 0x7f) | ((bytes | 0x20) == 0xe2);
  std::uint64_t halves[2];
  static_assert(sizeof halves == sizeof suspect);
  std::memcpy(halves, &suspect, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Where the first byte that may need escaping lies, or text.size(). Blocks
// of 16 bytes; the last one overlaps the one before (or, in a short text,
// is padded with bytes that never need escaping).
size_t firstSuspect(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    if (blockMayNeedEscaping(bytes + i)) break;
  }
  if (i + 16 > size && i < size) {
    if (size >= 16) {
      if (!blockMayNeedEscaping(bytes + size - 16)) return size;
    } else {
      unsigned char padded[16];
      std::memset(padded, 'a', sizeof padded);
      std::memcpy(padded, bytes, size);
      if (!blockMayNeedEscaping(padded)) return size;
    }
  }
  while (i < size && !mayNeedEscaping(bytes[i])) ++i;
  return i;
}

bool isContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts at text[at], or
// 0 when none does. The lead byte gives the length and the range of the
// second byte, which excludes overlong forms, surrogates and code points
// past U+10FFFF; the later bytes are any continuation bytes.
size_t sequenceAt(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (!isContinuation(static_cast<unsigned char>(text[at + k]))) return 0;
  }
  return length;
}

// The end of the well-formed sequence that the continuation byte text[at]
// belongs to, or 0 when it belongs to none. Only continuation bytes follow
// a lead byte, so its lead can only be the nearest byte before it that is
// no continuation byte, at most three back.
size_t characterEndAround(std::string_view text, size_t at) {
  for (size_t back = 1; back <= 3 && back <= at; ++back) {
    const size_t lead = at - back;
    if (isContinuation(static_cast<unsigned char>(text[lead]))) continue;
    const size_t length = sequenceAt(text, lead);
    return length > back ? lead + length : 0;
  }
  return 0;
}

// The code point of the character at text[at] (its lead byte 0xe2) when it
// is one that could disguise a line: a zero-width character or mark
// (U+200B to U+200F), a line or paragraph separator (U+2028, U+2029) or a
// bidirectional embedding, override or isolate (U+202A to U+202E, U+2066
// to U+2069); 0 otherwise. All are e2 80 8b to e2 80 af, or e2 81 a6 to
// e2 81 a9.
unsigned disguisedAt(std::string_view text, size_t at) {
  if (text.size() - at < 3) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  const auto third = static_cast<unsigned char>(text[at + 2]);
  const unsigned code = 0x2000 | (second & 0x3fu) << 6 | (third & 0x3fu);
  const bool disguises =
      (second == 0x80 && ((third >= 0x8b && third <= 0x8f) ||
                          (third >= 0xa8 && third <= 0xae))) ||
      (second == 0x81 && third >= 0xa6 && third <= 0xa9);
  return disguises ? code : 0;
}

char* put(char* out, std::string_view text) {
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* putHex(char* out, std::string_view prefix, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out = put(out, prefix);
  *out++ = kDigits[(value >> 4) & 0xf];
  *out++ = kDigits[value & 0xf];
  return out;
}

// VisibleText(text), at most kEscapedBytes for each byte of it. Runs of
// bytes kept as they are go in one copy each.
char* putVisible(char* out, std::string_view text) {
  size_t done = 0;  // the bytes of text put so far
  for (;;) {
    const size_t i = done + firstSuspect(text.substr(done));
    out = put(out, text.substr(done, i - done));
    if (i == text.size()) return out;
    const auto byte = static_cast<unsigned char>(text[i]);
    done = i + 1;
    if (byte < 0x20 || byte == 0x7f) {
      out = putHex(out, "\\x", byte);
    } else if (byte == 0xc2) {
      if (i + 1 < text.size() &&
          (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
        out = putHex(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
        done = i + 2;
      } else {
        *out++ = text[i];  // 0xc2 that starts no C1 control
      }
    } else if (byte == 0xe2) {
      if (const unsigned code = disguisedAt(text, i)) {
        out = putHex(out, "\\u", code >> 8);
        out = putHex(out, "", code & 0xff);
        done = i + 3;
      } else {
        *out++ = text[i];  // its character's other bytes are looked at next
      }
    } else if (const size_t end = characterEndAround(text, i)) {
      out = put(out, text.substr(i, end - i));  // the rest of a character
      done = end;
    } else {
      out = putHex(out, "\\x", byte);  // a C1 control to an 8-bit terminal
    }
  }
}

char* putFixed(char* out, double number) {
  const auto [end, ec] = std::to_chars(out, out + kFixedBytes, number,
                                       std::chars_format::fixed, 6);
  return ec == std::errc() ? end : out;
}

char* putDefault(char* out, const Operand& operand) {
  if (const auto* text = std::get_if<std::string_view>(&operand.value)) {
    return put(out, *text);
  }
  if (const auto* shown = std::get_if<Visible>(&operand.value)) {
    return putVisible(out, shown->text);
  }
  if (const auto* whole = std::get_if<long long>(&operand.value)) {
    return std::to_chars(out, out + kWholeBytes, *whole).ptr;
  }
  return putFixed(out, std::get<double>(operand.value));
}

// The most putDefault writes for `operand` in any conversion.
size_t operandBound(const Operand& operand) {
  if (const auto* text = std::get_if<std::string_view>(&operand.value)) {
    return text->size();
  }
  if (const auto* shown = std::get_if<Visible>(&operand.value)) {
    return kEscapedBytes * shown->text.size();
  }
  return kFixedBytes;  // a whole number may be shown as %f
}

size_t operandsBound(std::initializer_list<Operand> operands) {
  size_t size = 0;
  for (const Operand& operand : operands) size += operandBound(operand);
  return size;
}

// The pieces a line is built of, each with the most bytes it can take beside
// the writer that puts it there; append() joins the two.

// `format` with the operands substituted.
struct Formatted {
  std::string_view format;
  std::initializer_list<Operand> operands;

  size_t bound() const { return format.size() + operandsBound(operands); }

  // The formats are short, and so are the runs of bytes between their
  // conversions ("[", "] ", "\n"): the scan copies them as it goes, sooner
  // than a call to memcpy for each run. It keeps its place in locals:
  // through `out` the line's bytes may alias anything, and members would be
  // read again after every store.
  char* write(char* out) const {
    const Operand* next = operands.begin();
    const Operand* const last = operands.end();
    const char* at = format.data();
    const char* const end = at + format.size();
    while (at != end) {
      const char c = *at++;
      *out++ = c;
      if (c != '%' || at == end) continue;
      const char verb = *at;
      if (verb == '%') {
        ++at;  // "%%" is the '%' just written
        continue;
      }
      if ((verb != 's' && verb != 'd' && verb != 'f') || next == last) {
        continue;  // the '%' stands as it is, and so does what follows
      }
      --out;  // a conversion: the operand takes the '%''s place
      ++at;
      const Operand& operand = *next++;
      if (const auto* text = std::get_if<std::string_view>(&operand.value)) {
        out = put(out, *text);  // the common operand, without a call
      } else if (const auto* whole = std::get_if<long long>(&operand.value);
                 whole && verb == 'f') {
        out = putFixed(out, static_cast<double>(*whole));
      } else {
        out = putDefault(out, operand);
      }
    }
    return out;
  }
};

// colour + the formatted text + kColourEnd.
struct EventLine {
  std::string_view colour;
  Formatted text;

  size_t bound() const {
    return colour.size() + text.bound() + kColourEnd.size();
  }

  char* write(char* out) const {
    out = put(out, colour);
    out = text.write(out);
    return put(out, kColourEnd);
  }
};

// The operands one space apart, and '\n'.
struct PlainLine {
  std::initializer_list<Operand> operands;

  size_t bound() const { return operandsBound(operands) + operands.size() + 1; }

  char* write(char* out) const {
    for (const Operand& operand : operands) {
      if (&operand != operands.begin()) *out++ = ' ';
      out = putDefault(out, operand);
    }
    *out++ = '\n';
    return out;
  }
};

// VisibleText(text).
struct Shown {
  std::string_view text;

  size_t bound() const { return kEscapedBytes * text.size(); }

  char* write(char* out) const { return putVisible(out, text); }
};

// Appends `piece` to `out`: room for its bound first, then what it writes.
template <typename Piece>
void append(std::string& out, const Piece& piece) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + piece.bound(), [&](char* buf, size_t) {
    return static_cast<size_t>(piece.write(buf + at) - buf);
  });
}

// The calling thread's line buffer, emptied; it keeps its capacity, so a
// busy chat costs no allocation per line.
std::string& lineBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

}  // namespace

void AppendEventLine(std::string& out, std::string_view colour,
                     std::string_view format,
                     std::initializer_list<Operand> operands) {
  append(out, EventLine{colour, {format, operands}});
}

void AppendPlainLine(std::string& out,
                     std::initializer_list<Operand> operands) {
  append(out, PlainLine{operands});
}

void WriteEventLine(std::string_view colour, std::string_view format,
                    std::initializer_list<Operand> operands) {
  std::string& line = lineBuffer();
  if (consoleColours) {
    AppendEventLine(line, colour, format, operands);
  } else {
    append(line, Formatted{format, operands});
  }
  WriteConsole(line);
}

void WritePlainLine(std::initializer_list<Operand> operands) {
  std::string& line = lineBuffer();
  AppendPlainLine(line, operands);
  WriteConsole(line);
}

void WriteConsole(std::string_view bytes) {
  // A short write is continued; anything else is given up on.
  (void)WriteAll(consoleFd, bytes);
}

int RedirectConsole(int fd) {
  const int previous = consoleFd;
  consoleFd = fd;
  return previous;
}

bool SetConsoleColours(bool on) {
  const bool previous = consoleColours;
  consoleColours = on;
  return previous;
}

bool ConsoleColours() { return consoleColours; }

void AppendVisibleText(std::string& out, std::string_view text) {
  append(out, Shown{text});
}

bool IsPlainText(std::string_view text) {
  return firstSuspect(text) == text.size();
}

std::string VisibleText(std::string_view text) {
  std::string out;
  AppendVisibleText(out, text);
  return out;
}

}  // namespace chorusdeck
