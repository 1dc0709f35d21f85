// Fuzzes the console's line building: any format with any operands (texts
// with NUL and '%' bytes, whole numbers, doubles of every bit pattern),
// checked against a plain byte-at-a-time reference of the printers' rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat_checks.h"
#include "console/console.h"

namespace chorusdeck::fuzzing {
namespace {

constexpr size_t kMaxOperands = 4;

std::string fixed(double number) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%.6f", number);
  return std::string(buf, static_cast<size_t>(n));
}

std::string defaultForm(const Operand& operand) {
  if (const auto* text = std::get_if<std::string_view>(&operand.value)) {
    return std::string(*text);
  }
  if (const auto* whole = std::get_if<long long>(&operand.value)) {
    return std::to_string(*whole);
  }
  return fixed(std::get<double>(operand.value));
}

// %s a text (or a number's default form), %d the same, %f six digits after
// the point (a whole number too), %% a '%'; a conversion without an
// operand left, an unknown one and a lone '%' at the end stand as they are.
std::string referenceFormat(std::string_view format,
                            const std::vector<Operand>& operands) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out.push_back(format[i]);
      continue;
    }
    const char verb = format[i + 1];
    if (verb == '%') {
      out.push_back('%');
      ++i;
    } else if ((verb == 's' || verb == 'd' || verb == 'f') &&
               next < operands.size()) {
      const Operand& operand = operands[next++];
      const auto* whole = std::get_if<long long>(&operand.value);
      out += verb == 'f' && whole ? fixed(static_cast<double>(*whole))
                                  : defaultForm(operand);
      ++i;
    } else {
      out.push_back('%');
    }
  }
  return out;
}

// Calls `fn` with the operands as the printers take them.
template <typename Fn>
std::string withOperands(const std::vector<Operand>& o, Fn fn) {
  switch (o.size()) {
    case 0:
      return fn({});
    case 1:
      return fn({o[0]});
    case 2:
      return fn({o[0], o[1]});
    case 3:
      return fn({o[0], o[1], o[2]});
    default:
      return fn({o[0], o[1], o[2], o[3]});
  }
}

}  // namespace
}  // namespace chorusdeck::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chorusdeck;
  using namespace chorusdeck::fuzzing;
  FuzzedDataProvider fdp(data, size);
  const size_t count = fdp.ConsumeIntegralInRange<size_t>(0, kMaxOperands);
  std::vector<std::string> texts;
  texts.reserve(kMaxOperands);  // the operands refer to them
  std::vector<Operand> operands;
  for (size_t i = 0; i < count; ++i) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        texts.push_back(fdp.ConsumeRandomLengthString());
        operands.emplace_back(texts.back());
        break;
      case 1:
        operands.emplace_back(fdp.ConsumeIntegral<long long>());
        break;
      default:
        operands.emplace_back(
            std::bit_cast<double>(fdp.ConsumeIntegral<uint64_t>()));
    }
  }
  const std::string format = fdp.ConsumeRemainingBytesAsString();

  const std::string want = referenceFormat(format, operands);
  const std::string event = std::string(kCyan) + want + std::string(kColourEnd);
  std::string plain;
  for (const Operand& operand : operands) {
    if (&operand != &operands.front()) plain.push_back(' ');
    plain += defaultForm(operand);
  }
  plain.push_back('\n');
  check(withOperands(operands,
                     [&](std::initializer_list<Operand> list) {
                       std::string line;
                       AppendEventLine(line, kCyan, format, list);
                       return line;
                     }) == event,
        "AppendEventLine differs from colour + the reference + end");
  check(withOperands(operands,
                     [](std::initializer_list<Operand> list) {
                       std::string line;
                       AppendPlainLine(line, list);
                       return line;
                     }) == plain,
        "AppendPlainLine differs from the operands joined by spaces");
  // Each line goes after what the buffer holds, which stays as it was.
  check(withOperands(operands,
                     [&](std::initializer_list<Operand> list) {
                       std::string lines;
                       AppendPlainLine(lines, list);
                       AppendEventLine(lines, kCyan, format, list);
                       AppendPlainLine(lines, list);
                       return lines;
                     }) == plain + event + plain,
        "an appender disturbs what the buffer held");
  // Outside text as an operand reaches the output whole.
  std::string whole;
  AppendEventLine(whole, "", "%s", {format});
  check(whole == format + std::string(kColourEnd),
        "AppendEventLine changes an operand");
  return 0;
}
