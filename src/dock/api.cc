/*
 * Turns a dock request into a checked action, and the dock's state into JSON. A request goes
 * through two steps: DockActionOf maps the path to a kind, then ParseDockBody reads the body by
 * that kind, so the path has to be resolved first. What comes out has its text already checked and
 * a login already in lower case, and carryOut in dock.cc acts on it without looking again.
 * DockStateJson is the way back and shares nothing with the parsing. No state is kept between
 * calls, so the server thread can parse while the chat thread writes.
 */
#include "dock/api.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "jsonfile/jsonfile.h"
#include "settings/settings.h"
#include "times/times.h"

namespace chorusdeck {
namespace {

using nlohmann::ordered_json;

// The length of the UTF-8 sequence at `text`'s start, 0 when there is none
// (an overlong form, a surrogate or a stray byte).
size_t utf8Length(std::string_view text) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto cont = [&](size_t i) {
    return i < text.size() && (b(i) & 0xc0) == 0x80;
  };
  // Reads the first byte unchecked, so `text` must not be empty; `cont` checks the bounds of the
  // later ones.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms: c1 81 would spell
  // "A".
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;
    // f4 90 80 80 would be U+110000, one past the last code point.
    if (c == 0xf4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The empty name needs its own test, since all_of is true of an empty range.
bool isLogin(std::string_view name) {
  return !name.empty() && name.size() <= kMaxLoginBytes &&
         std::ranges::all_of(name, IsLoginByte);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text of the member `name`, matched in any case, the last one
// winning; nothing when there is none. Fails when it is no string.
Result<std::optional<std::string>> textMember(const ordered_json& object,
                                              std::string_view name) {
  std::optional<std::string> text;
  // get_ref throws on anything but an object, so ParseDockBody checks is_object first.
  for (const ordered_json* value :
       MembersNamed(object.get_ref<const ordered_json::object_t&>(), name)) {
    // Tested on each match, not just the winner: {"viewer": 1, "Viewer": "ann"} fails although the
    // last one is a string.
    if (!value->is_string()) {
      return Fail("\"" + std::string(name) + "\" is not a string");
    }
    text = value->get<std::string>();
  }
  return text;
}

bool takesViewer(DockActionKind kind) {
  return kind == DockActionKind::kDeal ||
         kind == DockActionKind::kResetCooldown;
}

bool takesPrompt(DockActionKind kind) {
  return kind == DockActionKind::kDeckAdd ||
         kind == DockActionKind::kDeckRemove;
}

}  // namespace

std::optional<DockActionKind> DockActionOf(std::string_view path) {
  static constexpr std::pair<std::string_view, DockActionKind> kPaths[] = {
      {"pause", DockActionKind::kPause},
      {"resume", DockActionKind::kResume},
      {"deal", DockActionKind::kDeal},
      {"redeal", DockActionKind::kRedeal},
      {"queue/clear", DockActionKind::kClearQueue},
      {"cooldown/reset", DockActionKind::kResetCooldown},
      {"deck/add", DockActionKind::kDeckAdd},
      {"deck/remove", DockActionKind::kDeckRemove},
      {"deck/reload", DockActionKind::kDeckReload},
  };
  for (const auto& [name, kind] : kPaths) {
    if (name == path) return kind;
  }
  return std::nullopt;
}

Status CheckDockPrompt(std::string_view prompt) {
  // Only the space counts as blank here; a lone tab gets past this and fails below as a control
  // character.
  if (prompt.empty() ||
      prompt.find_first_not_of(' ') == std::string_view::npos) {
    return Fail("\"prompt\" is empty");
  }
  if (prompt.size() > kMaxDockPromptBytes) {
    return Fail("\"prompt\" is longer than " +
                std::to_string(kMaxDockPromptBytes) + " bytes");
  }
  for (size_t i = 0; i < prompt.size();) {
    const size_t n = utf8Length(prompt.substr(i));
    if (n == 0) return Fail("\"prompt\" is not UTF-8");
    const auto c = static_cast<unsigned char>(prompt[i]);
    // C1 is U+0080 to U+009F, encoded c2 80 to c2 9f; c2 a0, the no-break space, passes. With n ==
    // 2 the byte at i + 1 exists.
    const bool c1 =
        n == 2 && c == 0xc2 && static_cast<unsigned char>(prompt[i + 1]) < 0xa0;
    if (c < 0x20 || c == 0x7f || c1) {
      return Fail("\"prompt\" holds a control character");
    }
    i += n;
  }
  return {};
}

Result<DockAction> ParseDockBody(DockActionKind kind, std::string_view body) {
  DockAction action{kind, {}};
  const bool blank =
      body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  // A blank body keeps this empty object, while a body of "null" parses and then fails the object
  // check, even for an action that takes no member.
  ordered_json document = ordered_json::object();
  if (!blank) {
    auto parsed = ParseJson(body, JsonExtent::kWholeText);
    if (!parsed) return Fail("the body is not JSON");
    document = std::move(*parsed);
  }
  if (!document.is_object()) return Fail("the body is not a JSON object");
  if (takesViewer(kind)) {
    auto viewer = textMember(document, "viewer");
    if (!viewer) return std::unexpected(viewer.error());
    // The outer Result holds a wrong type, the inner optional a missing member. An empty string is
    // neither: it fails isLogin, so {"viewer": ""} can't reset everyone's cooldown.
    if (!*viewer) {
      if (kind == DockActionKind::kDeal) return Fail("\"viewer\" is missing");
      return action;  // every viewer's cooldown
    }
    std::string_view name = **viewer;
    // One '@' at most: "@Ann_1" ends as "ann_1", while "@" and "@@ann" fail.
    if (name.starts_with('@')) name.remove_prefix(1);
    if (!isLogin(name)) {
      return Fail(
          "\"viewer\" is not a Twitch login (1 to 25 letters, digits or _)");
    }
    action.text = lower(name);
  }
  if (takesPrompt(kind)) {
    auto prompt = textMember(document, "prompt");
    if (!prompt) return std::unexpected(prompt.error());
    if (!*prompt) return Fail("\"prompt\" is missing");
    if (auto ok = CheckDockPrompt(**prompt); !ok) {
      return std::unexpected(ok.error());
    }
    // Kept byte for byte, outer spaces included, as editDeck looks for the entry by exact
    // equality.
    action.text = std::move(**prompt);
  }
  return action;
}

std::string DockStateJson(const DockState& state) {
  ordered_json waiting = ordered_json::array();
  for (const DockWaiting& w : state.waiting) {
    waiting.push_back({{"nick", w.nick}, {"text", w.text}});
  }
  ordered_json cooldowns = ordered_json::array();
  for (const DockCooldown& c : state.cooldowns) {
    cooldowns.push_back({{"nick", c.nick}, {"until", UtcTime(c.until)}});
  }
  ordered_json cards = ordered_json::array();
  for (const Card& card : state.cards) {
    ordered_json shown = {
        {"nick", card.nick}, {"prompt", card.prompt}, {"at", UtcTime(card.at)}};
    if (!card.redemption.empty()) shown["source"] = "redemption";
    cards.push_back(std::move(shown));
  }
  // "left" starts as null to hold its place: ordered_json keeps insertion order, and a number set
  // below replaces the value without moving the key.
  ordered_json deck = {{"builtin", state.builtin},
                       {"bonus", state.bonus},
                       {"left", nullptr},
                       {"file", state.bonusFile}};
  if (state.left) deck["left"] = *state.left;
  const ordered_json document = {{"channel", state.channel},
                                 {"connected", state.connected},
                                 {"paused", state.paused},
                                 {"waiting", std::move(waiting)},
                                 {"cooldowns", std::move(cooldowns)},
                                 {"cards", std::move(cards)},
                                 {"deck", std::move(deck)}};
  // An indent of -1 keeps it on one line. The default error handler would throw on a byte that is
  // not UTF-8.
  return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace chorusdeck
