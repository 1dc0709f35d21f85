#include "console/console.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

namespace chorusdeck {
namespace {

int consoleFd = STDOUT_FILENO;

void appendNumber(std::string& out, long long number) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
  out.append(buf, end);
}

void appendFixed(std::string& out, double number) {
  char buf[400];  // enough for any double in fixed notation
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, number, std::chars_format::fixed, 6);
  if (ec == std::errc()) out.append(buf, end);
}

void appendDefault(std::string& out, const Operand& operand) {
  if (const auto* text = std::get_if<std::string_view>(&operand.value)) {
    out.append(*text);
  } else if (const auto* shown = std::get_if<Visible>(&operand.value)) {
    AppendVisibleText(out, shown->text);
  } else if (const auto* whole = std::get_if<long long>(&operand.value)) {
    appendNumber(out, *whole);
  } else {
    appendFixed(out, std::get<double>(operand.value));
  }
}

void appendHex(std::string& out, std::string_view prefix, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.append(prefix);
  out.push_back(kDigits[(value >> 4) & 0xf]);
  out.push_back(kDigits[value & 0xf]);
}

}  // namespace

std::string FormatStamp(std::string_view layout, const std::tm& local) {
  const std::string fmt(layout);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &local);
  return std::string(buf, n);
}

std::string TimeStamp(std::string_view layout) {
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return FormatStamp(layout, local);
}

std::string UtcTime(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return FormatStamp("%Y-%m-%dT%H:%M:%SZ", utc);
}

const std::string& timeStamp() {
  // The stamp changes once a second; formatting it for every line of a busy
  // chat would cost more than the rest of the line.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cachedSecond) {
    std::tm local{};
    localtime_r(&now, &local);
    cached = FormatStamp(stampLayout, local);
    cachedSecond = now;
  }
  return cached;
}

namespace {

// Appends `format` with the operands substituted to `out`. The formats are
// short: a plain scan finds the conversions sooner than a memchr call for
// each of them.
void appendFormatted(std::string& out, std::string_view format,
                     std::initializer_list<Operand> operands) {
  const Operand* next = operands.begin();
  size_t run = 0;  // start of the format bytes not yet copied
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    const char verb = format[i + 1];
    const bool convert =
        (verb == 's' || verb == 'd' || verb == 'f') && next != operands.end();
    if (verb != '%' && !convert) continue;  // the '%' stands as it is
    out.append(format.data() + run, i - run);
    ++i;
    run = i + 1;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    const Operand& operand = *next++;
    const auto* whole = std::get_if<long long>(&operand.value);
    if (verb == 'f' && whole) {
      appendFixed(out, static_cast<double>(*whole));
    } else {
      appendDefault(out, operand);
    }
  }
  out.append(format.data() + run, format.size() - run);
}

// Room for `format` with its text operands, so a line is built in one go.
size_t expectedSize(std::string_view format,
                    std::initializer_list<Operand> operands) {
  size_t size = format.size();
  for (const Operand& operand : operands) {
    if (const auto* text = std::get_if<std::string_view>(&operand.value)) {
      size += text->size();
    } else if (const auto* shown = std::get_if<Visible>(&operand.value)) {
      size += shown->text.size();  // more only if something needs escaping
    } else {
      size += 24;
    }
  }
  return size;
}

}  // namespace

std::string FormatText(std::string_view format,
                       std::initializer_list<Operand> operands) {
  std::string out;
  out.reserve(expectedSize(format, operands));
  appendFormatted(out, format, operands);
  return out;
}

namespace {

void appendEventLine(std::string& line, std::string_view colour,
                     std::string_view format,
                     std::initializer_list<Operand> operands) {
  line.reserve(line.size() + colour.size() + expectedSize(format, operands) +
               kColourEnd.size());
  line += colour;
  appendFormatted(line, format, operands);
  line += kColourEnd;
}

void appendPlainLine(std::string& line,
                     std::initializer_list<Operand> operands) {
  bool first = true;
  for (const Operand& operand : operands) {
    if (!first) line.push_back(' ');
    first = false;
    appendDefault(line, operand);
  }
  line.push_back('\n');
}

// The calling thread's line buffer, emptied; it keeps its capacity, so a
// busy chat costs no allocation per line.
std::string& lineBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

}  // namespace

std::string EventLine(std::string_view colour, std::string_view format,
                      std::initializer_list<Operand> operands) {
  std::string line;
  appendEventLine(line, colour, format, operands);
  return line;
}

std::string PlainLine(std::initializer_list<Operand> operands) {
  std::string line;
  appendPlainLine(line, operands);
  return line;
}

void WriteEventLine(std::string_view colour, std::string_view format,
                    std::initializer_list<Operand> operands) {
  std::string& line = lineBuffer();
  appendEventLine(line, colour, format, operands);
  WriteConsole(line);
}

void WritePlainLine(std::initializer_list<Operand> operands) {
  std::string& line = lineBuffer();
  appendPlainLine(line, operands);
  WriteConsole(line);
}

void WriteConsole(std::string_view bytes) {
  // A short write is continued; anything else is given up on.
  while (!bytes.empty()) {
    const ssize_t n = ::write(consoleFd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

int RedirectConsole(int fd) {
  const int previous = consoleFd;
  consoleFd = fd;
  return previous;
}

namespace {

bool mayNeedEscaping(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f || byte == 0xc2;  // 0xc2: a C1 control?
}

// Where the first byte that may need escaping lies, or text.size(). Blocks
// of 16 bytes without an early exit inside, so that the compiler checks
// each block with vector instructions.
size_t firstSuspect(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    unsigned char any = 0;
    for (size_t k = 0; k < 16; ++k) {
      const unsigned char byte = bytes[i + k];
      any |= static_cast<unsigned char>((byte < 0x20) | (byte == 0x7f) |
                                        (byte == 0xc2));
    }
    if (any != 0) break;
  }
  while (i < text.size() && !mayNeedEscaping(bytes[i])) ++i;
  return i;
}

}  // namespace

void AppendVisibleText(std::string& out, std::string_view text) {
  // Most chat lines hold nothing to escape: one scan, one copy.
  size_t i = firstSuspect(text);
  if (i == text.size()) {
    out.append(text);
    return;
  }
  size_t run = 0;  // start of the bytes kept as they are
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!mayNeedEscaping(byte)) continue;
    if (byte == 0xc2 && !(i + 1 < text.size() &&
                          static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                          static_cast<unsigned char>(text[i + 1]) <= 0x9f)) {
      continue;
    }
    out.append(text.data() + run, i - run);
    if (byte == 0xc2) {
      appendHex(out, "\\u00", static_cast<unsigned char>(text[++i]));
    } else {
      appendHex(out, "\\x", byte);
    }
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string VisibleText(std::string_view text) {
  std::string out;
  AppendVisibleText(out, text);
  return out;
}

}  // namespace chorusdeck
