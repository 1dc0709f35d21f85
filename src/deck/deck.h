// The prompt deck: the built-in prompts, the bonus file (the one
// CHORUSDECK_DECK names, else "strings.json" beside the executable), and the
// random draw.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "os/files.h"
#include "settings/settings.h"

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

// The shape of a bonus file, as the lines about a malformed one name it.
inline constexpr std::string_view kBonusShape = R"({"strings": ["...", ...]})";

// Reads and decodes the bonus file at `path` and prints what it found: the
// "Read" line, or the "Could not read" / "Could not unmarshal" line (then
// returns no texts). The lines call the file `strings.json`, or by its whole
// path when it is kSystemBonusFile.
std::vector<std::string> ReadBonusFile(const std::string& path);

// Where an installed bot keeps its bonus file when none lies beside it:
// /etc/chorusdeck/strings.json; on Windows
// %ProgramData%\Chorusdeck\strings.json, the folder named as programs
// name theirs there.
inline const std::string kSystemBonusFile =
    JoinPath(JoinPath(SystemConfigDirectory(),
                      kPosixFileSystem ? "chorusdeck" : "Chorusdeck"),
             "strings.json");

// The directory `cmake --install` puts the programs in (/usr/bin for the
// package); empty on Windows, where the programs are never installed there.
inline constexpr std::string_view kInstalledProgramDirectory =
    CHORUSDECK_INSTALL_BINDIR;

// The bonus file for the executable at `executable`: "strings.json" in its
// directory when `exists` says so, else kSystemBonusFile when that exists;
// when neither does, the one whose absence ReadBonusFile reports:
// kSystemBonusFile for a program that lies in `installedIn` (the installed
// bot), else the one beside the executable. Empty when `executable` names
// no directory.
[[nodiscard]] std::string BonusFilePath(
    std::string_view executable, std::string_view installedIn,
    const std::function<bool(const std::string&)>& exists);

// The bonus prompts from BonusFilePath for the running executable (links
// resolved), via ReadBonusFile. Prints nothing and returns no texts when the
// executable's path cannot be had.
std::vector<std::string> readBonusStrings();

// Reads and decodes the deck file the streamer named (CHORUSDECK_DECK) at
// `path`, and prints "Read  N  prompts from `PATH`". Unlike ReadBonusFile it
// fails, printing nothing, with "CHORUSDECK_DECK: cannot read the deck
// file: <reason>" or "CHORUSDECK_DECK: PATH is not a deck file (expected
// <kBonusShape>): <decoder's detail>".
[[nodiscard]] Result<std::vector<std::string>> ReadDeckFile(
    const std::string& path);

// Whether the deck holds the built-in prompts (CHORUSDECK_BUILTIN).
enum class Builtin { kOn, kOff };

// Parses CHORUSDECK_BUILTIN: empty or "on" is kOn, "off" kOff. Fails with a
// line naming CHORUSDECK_BUILTIN and what it takes.
[[nodiscard]] Result<Builtin> ParseBuiltin(std::string_view value);

// selectablePrompts becomes the built-in prompts (none for kOff) followed by
// `bonus`.
void AssembleDeck(const std::vector<std::string>& bonus,
                  Builtin builtin = Builtin::kOn);

// The deck the streamer chose: the built-in prompts unless `builtin` is
// kOff, then the prompts of the file at `deckPath` (ReadDeckFile) or, when
// it is empty, of the bonus file (as readBonusStrings reads it, which only
// reports a bad file). Fails, with the deck left as it was, with
// ReadDeckFile's line, or with a line saying that no prompt is left when the
// built-in prompts are off and the file it names gave none.
[[nodiscard]] Status LoadDeck(Builtin builtin, const std::string& deckPath);

// How DrawPrompt draws.
enum class DrawMode {
  kRandom,   // uniformly, each draw on its own
  kShuffle,  // dealt: each entry once a round, in a fresh random order
};

// Parses a draw mode: empty or "random" is kRandom, "shuffle" kShuffle.
// Fails with a line naming CHORUSDECK_DRAW and what it takes.
[[nodiscard]] Result<DrawMode> ParseDrawMode(std::string_view value);

// Sets how DrawPrompt draws from now on (kRandom at start).
void SetDrawMode(DrawMode mode);

// The deck the streamer chose in the environment.
struct DeckChoice {
  DrawMode draw = DrawMode::kRandom;  // CHORUSDECK_DRAW
  std::string path;                   // CHORUSDECK_DECK; empty: strings.json
  Builtin builtin = Builtin::kOn;     // CHORUSDECK_BUILTIN
};

// The rows of CHORUSDECK_DRAW (ParseDrawMode), CHORUSDECK_DECK (any path)
// and CHORUSDECK_BUILTIN (ParseBuiltin) into `choice`, which must outlive
// them.
std::vector<Setting> DeckSettings(DeckChoice& choice);

// How many entries of the dealt round are still to come; nothing for
// kRandom, which has no rounds.
std::optional<size_t> PromptsLeftInRound();

// The bonus file deck edits go to: `deckPath` (CHORUSDECK_DECK) when set,
// else the one readBonusStrings reads; empty when there is none.
std::string EditedBonusFile(const std::string& deckPath);

// The prompts of the bonus file at `path`, read and decoded without a
// line printed; a missing file holds none. Fails with "Deck: cannot read
// PATH: <reason>" or "Deck: PATH is not a deck file (expected
// <kBonusShape>): <decoder's detail>".
[[nodiscard]] Result<std::vector<std::string>> ReadBonusPrompts(
    const std::string& path);

// Writes `prompts` as the "strings" of the bonus file at `path` ({"strings":
// [...]} for a new one), as the credentials are written: a new file of mode
// 0600 beside it renamed over it, never through a link that is not the
// user's own to a file of theirs. The file's other members are kept as they
// were, in their order; "strings" stays where it was, and a second member
// of that name (which would replace the first) is dropped. Fails with
// "Deck: " and the reason, every file left as it was, also for a file that
// is not a deck file.
[[nodiscard]] Status WriteBonusPrompts(const std::string& path,
                                       const std::vector<std::string>& prompts);

// Seeds the process-wide generator used by DrawPrompt; called once. Seeding,
// assembling the deck or setting the mode starts a dealt round afresh, so a
// seed fixes every draw that follows.
void SeedGenerator(std::int64_t seed);

// A prompt from selectablePrompts, which must not be empty. kRandom: drawn
// uniformly. kShuffle: the next of a random permutation of all entries (an
// entry that stands twice comes twice a round); when a round ends a fresh
// permutation follows, which never opens with the text that closed the last
// round unless every entry holds that text.
const std::string& DrawPrompt();

}  // namespace chorusdeck
