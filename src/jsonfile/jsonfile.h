// The JSON files the program reads (the credentials and the bonus prompts):
// reading a file whole, parsing it, and finding members by name in any case.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace chorusdeck {

// The most ReadWholeFile takes from one file.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// The content of the file at `path`, read to its end (a pipe or FIFO too).
// Fails with "open PATH: <reason>" or "read PATH: <reason>" in the
// platform's words (a directory fails on read), or with "read PATH: the
// file is larger than 1 MiB" once more than kMaxFileBytes arrive: it reads
// no further, so an endless source such as /dev/zero ends at once.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

// The same for the file open at `fd`, read from where it stands; `path`
// names it in the errors ("read PATH: ...").
[[nodiscard]] Result<std::string> ReadOpenFile(int fd, const std::string& path);

// Why a JSON text did not parse. `what` is the library's own message, which
// quotes the bytes it read last; `byte` is the 1-based position where it
// stopped, one past the end when the text ran out in the middle of a value.
struct JsonSyntaxError {
  std::string what;
  std::size_t byte = 0;
};

// How much of a text ParseJson reads.
enum class JsonExtent {
  kWholeText,   // one value, then nothing but white space
  kFirstValue,  // the first value; whatever follows is not read
};

// Parses one JSON value. Unlike the library's own parse, an object keeps
// every member in document order, a repeated name included, so that a
// decoder walking the members lets the last of them win. Fails on bad
// syntax, on a text that ends early (an empty one too) and, for kWholeText,
// on anything but white space after the value.
[[nodiscard]] std::expected<nlohmann::ordered_json, JsonSyntaxError> ParseJson(
    std::string_view text, JsonExtent extent);

// True when two member names are equal with ASCII letters compared
// regardless of case.
bool SameMemberName(std::string_view a, std::string_view b);

// The values of the members of `object` whose names equal `name` with ASCII
// letters compared regardless of case, in document order.
std::vector<const nlohmann::ordered_json*> MembersNamed(
    const nlohmann::ordered_json::object_t& object, std::string_view name);

}  // namespace chorusdeck
