// The prompt deck: the built-in prompts, the bonus file "strings.json" beside
// the executable, and the random draw.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace chorusdeck {

inline constexpr size_t kBuiltinPromptCount = 178;

// The built-in prompts, in their fixed order (repeats included).
extern const std::array<std::string_view, kBuiltinPromptCount> chorusdeck;

// The deck: filled once at start-up, read by the draw.
extern std::vector<std::string> selectablePrompts;

// The bonus file's record: the member "strings", matched in any case.
struct customStringsStruct {
  std::vector<std::string> Strings;
};

// Decodes the whole of a bonus file. null, a missing or null "strings" give
// no texts; a null element is an empty text; of several members named
// "strings" in any case, the last wins. Fails, with the JSON library's error
// text, on bad syntax, an empty file, any wrong type (in any of those
// members), or anything but white space after the document.
[[nodiscard]] Result<customStringsStruct> DecodeBonusStrings(
    std::string_view content);

// Reads and decodes the bonus file at `path` and prints what it found: the
// "Read" line, or the "Could not read" / "Could not unmarshal" line (then
// returns no texts).
std::vector<std::string> ReadBonusFile(const std::string& path);

// The bonus prompts from "strings.json" in the directory of the running
// executable (links resolved), via ReadBonusFile. Prints nothing and returns
// no texts when the executable's path cannot be had.
std::vector<std::string> readBonusStrings();

// selectablePrompts becomes the built-in prompts followed by `bonus`.
void AssembleDeck(const std::vector<std::string>& bonus);

// Seeds the process-wide generator used by DrawPrompt; called once.
void SeedGenerator(std::int64_t seed);

// A prompt drawn uniformly from selectablePrompts, which must not be empty.
const std::string& DrawPrompt();

}  // namespace chorusdeck
