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

// Appends `format` with the operands substituted to `out`.
void appendFormatted(std::string& out, std::string_view format,
                     std::initializer_list<Operand> operands) {
  const Operand* next = operands.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Copy up to the next conversion in one go.
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      return;
    }
    out.append(format.substr(i, percent - i));
    i = percent;
    if (i + 1 == format.size()) {
      out.push_back('%');
      continue;
    }
    const char verb = format[i + 1];
    if (verb == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    if ((verb != 's' && verb != 'd' && verb != 'f') || next == operands.end()) {
      out.push_back('%');
      continue;
    }
    ++i;
    const Operand& operand = *next++;
    if (verb == 'f') {
      if (const auto* whole = std::get_if<long long>(&operand.value)) {
        appendFixed(out, static_cast<double>(*whole));
        continue;
      }
    }
    appendDefault(out, operand);
  }
}

// Room for `format` with its text operands, so a line is built in one go.
size_t expectedSize(std::string_view format,
                    std::initializer_list<Operand> operands) {
  size_t size = format.size();
  for (const Operand& operand : operands) {
    const auto* text = std::get_if<std::string_view>(&operand.value);
    size += text ? text->size() : 24;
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

std::string EventLine(std::string_view colour, std::string_view format,
                      std::initializer_list<Operand> operands) {
  std::string line;
  line.reserve(colour.size() + expectedSize(format, operands) +
               kColourEnd.size());
  line += colour;
  appendFormatted(line, format, operands);
  line += kColourEnd;
  return line;
}

std::string PlainLine(std::initializer_list<Operand> operands) {
  std::string line;
  bool first = true;
  for (const Operand& operand : operands) {
    if (!first) line.push_back(' ');
    first = false;
    appendDefault(line, operand);
  }
  line.push_back('\n');
  return line;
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

std::string VisibleText(std::string_view text) {
  // Most chat lines hold nothing to escape. Counting the bytes that might
  // need it, without an early exit, lets the compiler vectorize the scan.
  size_t suspects = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    suspects += (byte < 0x20) | (byte == 0x7f) | (byte == 0xc2);
  }
  if (suspects == 0) return std::string(text);

  std::string out;
  out.reserve(text.size() + 3 * suspects);
  size_t run = 0;  // start of the bytes kept as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != 0x7f && byte != 0xc2) continue;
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
  return out;
}

}  // namespace chorusdeck
