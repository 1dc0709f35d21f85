#include "deck/deck.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "auth/store.h"
#include "console/console.h"
#include "jsonfile/jsonfile.h"
#include "os/files.h"
#include "place/place.h"

namespace chorusdeck {

std::vector<std::string> selectablePrompts;

namespace {

using nlohmann::ordered_json;

std::mt19937_64 generator;

DrawMode drawMode = DrawMode::kRandom;
// The dealt round: a permutation of the deck's indices, and how many of it
// have been dealt. Empty until the first deal.
std::vector<size_t> dealOrder;
size_t dealt = 0;

void restartDeal() {
  dealOrder.clear();
  dealt = 0;
}

// Swaps the round's first entry, which holds `closing`, with one chosen
// uniformly among those that do not; a permutation so repaired is uniform
// among those that do not open with `closing`. Nothing to do when every
// entry holds it.
void avoidOpeningWith(std::string_view closing) {
  std::vector<size_t> others;
  for (size_t i = 1; i < dealOrder.size(); ++i) {
    if (selectablePrompts[dealOrder[i]] != closing) others.push_back(i);
  }
  if (others.empty()) return;
  std::uniform_int_distribution<size_t> pick(0, others.size() - 1);
  std::swap(dealOrder.front(), dealOrder[others[pick(generator)]]);
}

const std::string& dealPrompt() {
  const size_t size = selectablePrompts.size();
  if (dealOrder.size() != size) {
    // A new deck (or the first deal): a round with nothing before it.
    dealOrder.resize(size);
    for (size_t i = 0; i < size; ++i) dealOrder[i] = i;
    std::shuffle(dealOrder.begin(), dealOrder.end(), generator);
    dealt = 0;
  } else if (dealt == size) {
    const std::string_view closing = selectablePrompts[dealOrder.back()];
    std::shuffle(dealOrder.begin(), dealOrder.end(), generator);
    if (selectablePrompts[dealOrder.front()] == closing) {
      avoidOpeningWith(closing);
    }
    dealt = 0;
  }
  return selectablePrompts[dealOrder[dealt++]];
}

// A value of the wrong type, in the words the library's own conversions
// use ("[json.exception.type_error.302] type must be string, but is
// number"), which the lines about the bonus file have always shown.
Error wrongType(int id, std::string_view what, const ordered_json& value) {
  return Error{"[json.exception.type_error." + std::to_string(id) + "] " +
               std::string(what) + std::string(value.type_name())};
}

// The texts of one "strings" member; null means none and a null element is
// an empty text.
Result<std::vector<std::string>> decodeTexts(const ordered_json& value) {
  std::vector<std::string> texts;
  if (value.is_null()) return texts;
  // Walked in place: a copy of the array would recurse once per level of
  // nesting in its elements, and a deep enough file overflows the stack.
  if (!value.is_array()) {
    return std::unexpected(
        wrongType(302, "type must be array, but is ", value));
  }
  for (const ordered_json& element : value) {
    if (element.is_null()) {
      texts.emplace_back();
    } else if (element.is_string()) {
      texts.push_back(element.get_ref<const std::string&>());
    } else {
      return std::unexpected(
          wrongType(302, "type must be string, but is ", element));
    }
  }
  return texts;
}

// The bonus file as the lines about it name it: "strings.json" beside the
// executable, the system one by its whole path.
std::string bonusFileName(const std::string& path) {
  return path == kSystemBonusFile ? VisibleText(path) : "strings.json";
}

// BonusFilePath for the running executable (links resolved); empty when its
// path cannot be had.
std::string thisBonusFilePath() {
  const auto executable = ExecutablePath("");
  if (!executable) return {};
  return BonusFilePath(*executable, kInstalledProgramDirectory,
                       [](const std::string& file) {
                         const auto info = InfoOf(file, "");
                         return info && info->has_value();
                       });
}

// What a line about a malformed bonus file says before the decoder's detail.
std::string expectedShape() {
  return "(expected " + std::string(kBonusShape) + ")";
}

}  // namespace

Result<customStringsStruct> DecodeBonusStrings(std::string_view content) {
  auto document = ParseJson(content, JsonExtent::kWholeText);
  if (!document) return Fail(std::move(document.error().what));

  customStringsStruct record;
  if (document->is_null()) return record;
  if (!document->is_object()) {
    return std::unexpected(wrongType(
        303, "incompatible ReferenceType for get_ref, actual type is ",
        *document));
  }
  const auto& members = document->get_ref<const ordered_json::object_t&>();
  // Every member named "strings" is decoded, as it comes, so a later one
  // replaces an earlier one and a wrong type in any of them counts.
  for (const ordered_json* strings : MembersNamed(members, "strings")) {
    auto texts = decodeTexts(*strings);
    if (!texts) return std::unexpected(std::move(texts.error()));
    record.Strings = std::move(*texts);
  }
  return record;
}

std::vector<std::string> ReadBonusFile(const std::string& path) {
  // The decoder's message quotes bytes of the file: shown with its control
  // bytes made visible, it cannot drive the terminal.
  const std::string name = bonusFileName(path);
  auto content = ReadWholeFile(path);
  if (!content) {
    printPlain("Could not read `" + name +
                   "`, will only have builtin prompts. File reading error",
               VisibleText(content.error().message));
    return {};
  }
  auto record = DecodeBonusStrings(*content);
  if (!record) {
    printPlain("Could not unmarshal `" + name +
                   "`, will only have builtin prompts. Unmarshal error",
               expectedShape(), VisibleText(record.error().message));
    return {};
  }
  printPlain("Read ", record->Strings.size(), " prompts from `" + name + "`");
  return std::move(record->Strings);
}

std::string BonusFilePath(
    std::string_view executable, std::string_view installedIn,
    const std::function<bool(const std::string&)>& exists) {
  const size_t slash = LastSeparator(executable);
  if (slash == std::string_view::npos) return {};
  const std::string_view directory = executable.substr(0, slash);
  const std::string beside = JoinPath(directory, "strings.json");
  if (exists(beside)) return beside;
  if (exists(kSystemBonusFile)) return kSystemBonusFile;
  // An installed bot never has one beside it: the streamer is to create
  // the documented one.
  if (!installedIn.empty() && directory == installedIn) {
    return kSystemBonusFile;
  }
  return beside;
}

std::vector<std::string> readBonusStrings() {
  const std::string path = thisBonusFilePath();
  if (path.empty()) return {};
  return ReadBonusFile(path);
}

Result<std::vector<std::string>> ReadDeckFile(const std::string& path) {
  // As in ReadBonusFile, the messages quote the path and bytes of the file.
  auto content = ReadWholeFile(path);
  if (!content) {
    return Fail("CHORUSDECK_DECK: cannot read the deck file: " +
                VisibleText(content.error().message));
  }
  auto record = DecodeBonusStrings(*content);
  if (!record) {
    return Fail("CHORUSDECK_DECK: " + VisibleText(path) +
                " is not a deck file " + expectedShape() + ": " +
                VisibleText(record.error().message));
  }
  printPlain("Read ", record->Strings.size(),
             " prompts from `" + VisibleText(path) + "`");
  return std::move(record->Strings);
}

Result<Builtin> ParseBuiltin(std::string_view value) {
  if (value.empty() || value == "on") return Builtin::kOn;
  if (value == "off") return Builtin::kOff;
  return Fail("CHORUSDECK_BUILTIN: \"" + VisibleText(value) +
              "\" is neither on nor off; expected on (the built-in prompts "
              "in the deck, the default) or off (only the deck file's).");
}

void AssembleDeck(const std::vector<std::string>& bonus, Builtin builtin) {
  selectablePrompts.clear();
  if (builtin == Builtin::kOn) {
    selectablePrompts.assign(chorusdeck.begin(), chorusdeck.end());
  }
  selectablePrompts.insert(selectablePrompts.end(), bonus.begin(), bonus.end());
  restartDeal();
}

Status LoadDeck(Builtin builtin, const std::string& deckPath) {
  std::vector<std::string> bonus;
  std::string bonusPath;
  if (deckPath.empty()) {
    bonusPath = thisBonusFilePath();
    if (!bonusPath.empty()) bonus = ReadBonusFile(bonusPath);
  } else {
    auto read = ReadDeckFile(deckPath);
    if (!read) return std::unexpected(std::move(read.error()));
    bonus = std::move(*read);
  }
  if (builtin == Builtin::kOff && bonus.empty()) {
    std::string source = "strings.json beside the executable";
    if (!deckPath.empty()) {
      source = VisibleText(deckPath);
    } else if (bonusPath == kSystemBonusFile) {
      source = VisibleText(bonusPath);
    }
    return Fail(
        "No prompt to draw: CHORUSDECK_BUILTIN=off leaves out the built-in "
        "prompts, and " +
        source + " gave none.");
  }
  AssembleDeck(bonus, builtin);
  return {};
}

std::optional<size_t> PromptsLeftInRound() {
  if (drawMode == DrawMode::kRandom) return std::nullopt;
  const size_t size = selectablePrompts.size();
  // A deck not dealt from since it was made deals a whole round next.
  if (dealOrder.size() != size || dealt == size) return size;
  return size - dealt;
}

std::string EditedBonusFile(const std::string& deckPath) {
  return deckPath.empty() ? thisBonusFilePath() : deckPath;
}

Result<std::vector<std::string>> ReadBonusPrompts(const std::string& path) {
  const auto info = InfoOf(path, "");
  if (info && !info->has_value()) return std::vector<std::string>();
  auto content = ReadWholeFile(path);
  if (!content) {
    return Fail("Deck: cannot read " + VisibleText(path) + ": " +
                VisibleText(content.error().message));
  }
  auto record = DecodeBonusStrings(*content);
  if (!record) {
    return Fail("Deck: " + VisibleText(path) + " is not a deck file " +
                expectedShape() + ": " + VisibleText(record.error().message));
  }
  return std::move(record->Strings);
}

Status WriteBonusPrompts(const std::string& path,
                         const std::vector<std::string>& prompts) {
  static constexpr LinkRules kBonusLinks{
      "which is not a file of this user's; nothing was written.", true, true};
  auto place = PlaceOf(path, kBonusLinks);
  if (!place) return Fail("Deck: " + VisibleText(place.error().message));
  if (place->file && place->file->kind != FileKind::kRegular) {
    return Fail("Deck: " + VisibleText(place->path) + " is not a regular file");
  }
  // The file's other members are the user's: kept as they are, in their
  // order, with the prompts in place of the first "strings".
  ordered_json document = ordered_json::object();
  if (place->file) {
    OpenOptions options;
    options.followLinks = false;  // the place is the link's end
    options.wait = false;
    auto fd = OpenIn(place->dir, place->name, options, "open");
    if (!fd) return Fail("Deck: " + VisibleText(fd.error().message));
    auto content = ReadOpenFile(fd->get(), place->path);
    if (!content) {
      return Fail("Deck: cannot read " + VisibleText(place->path) + ": " +
                  VisibleText(content.error().message));
    }
    auto old = ParseJson(*content, JsonExtent::kWholeText);
    if (!old || !(old->is_object() || old->is_null())) {
      return Fail("Deck: " + VisibleText(place->path) + " is not a deck file " +
                  expectedShape() + "; nothing was written.");
    }
    if (old->is_object()) document = std::move(*old);
  }
  bool placed = false;
  for (auto at = document.begin(); at != document.end();) {
    if (!SameMemberName(at.key(), "strings")) {
      ++at;
    } else if (!placed) {
      *at = prompts;
      placed = true;
      ++at;
    } else {
      at = document.erase(at);  // a later one would replace the prompts
    }
  }
  if (!placed) document["strings"] = prompts;
  return ReplacePrivateFile(
      place->dir, place->name,
      document.dump(2, ' ', false, ordered_json::error_handler_t::replace) +
          "\n",
      ".strings.json.", "Deck", VisibleText(place->path));
}

Result<DrawMode> ParseDrawMode(std::string_view value) {
  if (value.empty() || value == "random") return DrawMode::kRandom;
  if (value == "shuffle") return DrawMode::kShuffle;
  return Fail("CHORUSDECK_DRAW: \"" + VisibleText(value) +
              "\" is not a way to draw; expected random (each card drawn "
              "on its own) or shuffle (the deck dealt through).");
}

void SetDrawMode(DrawMode mode) {
  drawMode = mode;
  restartDeal();
}

std::vector<Setting> DeckSettings(DeckChoice& choice) {
  return {
      {.variable = "CHORUSDECK_DRAW",
       .apply = ParsedInto(ParseDrawMode, choice.draw),
       .value = "random|shuffle",
       .help = "random (default): each card drawn on its own; shuffle: the "
               "deck dealt through, each entry once a round"},
      {.variable = "CHORUSDECK_DECK",
       .apply = TextInto(choice.path),
       .value = "FILE",
       .help = "a bonus prompt file to read in place of strings.json; "
               "unreadable or malformed, it stops the start",
       .brief = "a file of your own prompts, {\"strings\": [\"...\"]}"},
      {.variable = "CHORUSDECK_BUILTIN",
       .apply = ParsedInto(ParseBuiltin, choice.builtin),
       .value = "on|off",
       .help = "on (default): the built-in prompts are in the deck; off: "
               "only the bonus file's (a deck in another language)"},
  };
}

void SeedGenerator(std::int64_t seed) {
  generator.seed(static_cast<std::uint64_t>(seed));
  restartDeal();
}

const std::string& DrawPrompt() {
  if (drawMode == DrawMode::kShuffle) return dealPrompt();
  // The distribution rejects the generator's values that would favour low
  // indices, so every entry is equally likely.
  std::uniform_int_distribution<size_t> index(0, selectablePrompts.size() - 1);
  return selectablePrompts[index(generator)];
}

}  // namespace chorusdeck
