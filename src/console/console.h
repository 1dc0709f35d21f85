// Console log: time stamps and the printers. Everything the program reports
// goes to standard output through here, one write per line.
#pragma once

#include <chrono>
#include <concepts>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "error.h"

namespace chorusdeck {

// Opening colour sequences; kColourEnd closes every one.
inline constexpr std::string_view kYellow = "\x1b[0;33m";
inline constexpr std::string_view kGreen = "\x1b[0;32m";
inline constexpr std::string_view kCyan = "\x1b[0;36m";
// Bold cyan for the answered card alone, so that it stands out from the
// server's lines and the other events.
inline constexpr std::string_view kCardStyle = "\x1b[1;36m";
// Bold magenta for the warnings the streamer must act on (a credentials file
// others may read, a plain-text login, the overlay's port taken, a channel
// the service does not confirm): no other line has it.
inline constexpr std::string_view kWarningStyle = "\x1b[1;35m";
inline constexpr std::string_view kColourEnd = "\x1b[0m";

// An outside text to be shown as VisibleText(text) shows it, escaped as it
// is put into the line: Visible(line) as an operand costs no copy of its own.
struct Visible {
  explicit Visible(std::string_view outside) : text(outside) {}
  std::string_view text;
};

// One operand of a printed line: a text (inserted whole, NUL bytes and '%'
// included), an outside text made Visible, a whole number, a floating-point
// number or an error's message. Operands only refer to their values; they
// live for one call.
struct Operand {
  Operand(std::string_view text) : value(text) {}
  Operand(const std::string& text) : value(std::string_view(text)) {}
  Operand(const char* text) : value(std::string_view(text)) {}
  Operand(Visible text) : value(text) {}
  Operand(const Error& error) : value(std::string_view(error.message)) {}
  Operand(double number) : value(number) {}
  template <std::integral T>
  Operand(T number) : value(static_cast<long long>(number)) {}

  std::variant<std::string_view, Visible, long long, double> value;
};

// TimeStamp(), valid until the next call in the same thread.
const std::string& timeStamp();

// Appends colour + format + kColourEnd to `out`, the operands substituted
// into the format: %s a text (or a number's decimal form), %d a whole number,
// %f a number with six digits after the point, %% a '%'. Any format is taken:
// a conversion without an operand left is kept as it stands, and so is a '%'
// before any other byte or at the end; operands left over are not shown.
void AppendEventLine(std::string& out, std::string_view colour,
                     std::string_view format,
                     std::initializer_list<Operand> operands);

// Appends the operands in their default text form, one space between each
// two, and '\n' to `out`.
void AppendPlainLine(std::string& out, std::initializer_list<Operand> operands);

// Writes `bytes` to the console in one write. Errors are ignored: the program
// has nowhere better to report them.
void WriteConsole(std::string_view bytes);

// AppendEventLine and AppendPlainLine written with WriteConsole, built in a
// buffer of the calling thread's that is kept from line to line: no
// allocation per printed line. With the console's colours off, an event line
// is written without `colour` and without kColourEnd.
void WriteEventLine(std::string_view colour, std::string_view format,
                    std::initializer_list<Operand> operands);
void WritePlainLine(std::initializer_list<Operand> operands);

// Sends the console to `fd` from now on and returns the previous descriptor
// (standard output at start). For tests and benchmarks; not thread-safe.
int RedirectConsole(int fd);

// Turns the colours of the event lines on or off from now on and returns the
// previous setting (on at start, whatever the console is: a terminal or a
// file). For start-up (NO_COLOR) and tests; not thread-safe.
bool SetConsoleColours(bool on);

// The setting SetConsoleColours made last: for a line built elsewhere that
// must follow it (the practice chat's chat column).
bool ConsoleColours();

// Makes control bytes of outside text visible so that text from the chat can
// never drive the operator's terminal, whether it reads UTF-8 or 8-bit
// bytes: C0 controls and DEL become \xHH, the C1 controls U+0080 to U+009F
// (c2 80 to c2 9f) become \u00HH, and a byte 0x80 to 0x9f that is not part
// of a well-formed UTF-8 character becomes \xHH (an 8-bit terminal reads
// 0x9b as CSI). The characters that would let a text pass for another
// become \uHHHH too, so that no name or message reverses, hides or splits
// the line it is shown in: the zero-width ones (U+200B to U+200F), the line
// and paragraph separators (U+2028, U+2029) and the bidirectional controls
// (U+202A to U+202E, U+2066 to U+2069). Well-formed as RFC 3629 has it: a lead
// byte c2 to f4, then as many bytes 0x80 to 0xbf as it announces, all present,
// encoding no overlong form, no surrogate and nothing past U+10FFFF. Every
// other byte is kept as it is: UTF-8 characters whole, and bytes 0xa0 to 0xff
// that are not UTF-8.
std::string VisibleText(std::string_view text);

// Appends VisibleText(text) to `out`.
void AppendVisibleText(std::string& out, std::string_view text);

// True when `text` holds no byte VisibleText might escape (no C0 control,
// DEL, byte 0x80 to 0x9f, 0xc2 or 0xe2): then it, and every part of it,
// shows as it is. UTF-8 with such bytes in its characters (U+00C0 to
// U+00DF, U+2000 to U+2FFF, many emoji) is not plain, though VisibleText
// keeps most of it.
bool IsPlainText(std::string_view text);

// A printer's format, checked against the printer's operands when the
// program is built: it must hold one %s, %d or %f conversion for each operand
// (%% is a literal '%'), and %d and %f must be given a number (or an Operand,
// whose kind shows only at run time). A format that does not match, or one
// not known when the program is built, fails to build; such a format goes to
// WriteEventLine instead.
template <typename... Args>
struct FormatString {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& format);

  std::string_view text;
};

// The event line of `format` and the operands, in yellow, green or cyan;
// printCard and printWarning in kCardStyle and kWarningStyle (a warning's
// format starts with the stamp, "[%s] ", as the others do).
template <typename... Args>
void printYellow(FormatString<std::type_identity_t<Args>...> format,
                 const Args&... args) {
  WriteEventLine(kYellow, format.text, {Operand(args)...});
}

template <typename... Args>
void printGreen(FormatString<std::type_identity_t<Args>...> format,
                const Args&... args) {
  WriteEventLine(kGreen, format.text, {Operand(args)...});
}

template <typename... Args>
void printCyan(FormatString<std::type_identity_t<Args>...> format,
               const Args&... args) {
  WriteEventLine(kCyan, format.text, {Operand(args)...});
}

template <typename... Args>
void printCard(FormatString<std::type_identity_t<Args>...> format,
               const Args&... args) {
  WriteEventLine(kCardStyle, format.text, {Operand(args)...});
}

template <typename... Args>
void printWarning(FormatString<std::type_identity_t<Args>...> format,
                  const Args&... args) {
  WriteEventLine(kWarningStyle, format.text, {Operand(args)...});
}

// The plain line of the operands.
template <typename... Args>
void printPlain(const Args&... args) {
  WritePlainLine({Operand(args)...});
}

namespace detail {

// What an operand's type tells of it before the program runs.
enum class OperandKind { kText, kNumber, kUnknown };

template <typename T>
consteval OperandKind kindOf() {
  using Value = std::remove_cvref_t<T>;
  if constexpr (std::is_arithmetic_v<Value>) return OperandKind::kNumber;
  if constexpr (std::same_as<Value, Operand>) return OperandKind::kUnknown;
  return OperandKind::kText;
}

// Not constexpr: a format check that reaches one fails to build, and the
// compiler's message names it.
inline void formatHasMoreConversionsThanOperands() {}
inline void formatHasMoreOperandsThanConversions() {}
inline void numberConversionGivenAText() {}

// Goes through `format` as the line builders do, matching each conversion
// with the next operand's kind.
consteval void checkFormat(std::string_view format,
                           std::initializer_list<OperandKind> kinds) {
  const OperandKind* next = kinds.begin();
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    const char verb = format[i + 1];
    if (verb == '%') {
      ++i;
      continue;
    }
    if (verb != 's' && verb != 'd' && verb != 'f') continue;
    if (next == kinds.end()) return formatHasMoreConversionsThanOperands();
    if (verb != 's' && *next == OperandKind::kText) {
      numberConversionGivenAText();
    }
    ++next;
    ++i;
  }
  if (next != kinds.end()) formatHasMoreOperandsThanConversions();
}

}  // namespace detail

template <typename... Args>
template <typename S>
requires std::convertible_to<const S&, std::string_view>
consteval FormatString<Args...>::FormatString(const S& format) : text(format) {
  detail::checkFormat(text, {detail::kindOf<Args>()...});
}

}  // namespace chorusdeck
