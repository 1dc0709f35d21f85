// The dock's API in the middle: what a POST's path and JSON body ask for,
// checked as the bonus file's prompts and Twitch logins are, and the state
// the dock shows, as JSON. Pure functions; the overlay's server and the
// chat thread do the I/O (dock/dock.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/card.h"
#include "error.h"

namespace chorusdeck {

enum class DockActionKind {
  kPause,
  kResume,
  kDeal,           // {"viewer": "name"}
  kRedeal,         // the last card's viewer again
  kClearQueue,     // the replies waiting under the send limit
  kResetCooldown,  // {"viewer": "name"} or {} for everyone
  kDeckAdd,        // {"prompt": "..."}
  kDeckRemove,     // {"prompt": "..."}
  kDeckReload,
};

// One thing the dock asks the chat thread to do.
struct DockAction {
  DockActionKind kind = DockActionKind::kPause;
  std::string text;  // the viewer (a login, lower case) or the prompt
  friend bool operator==(const DockAction&, const DockAction&) = default;
};

// The longest prompt the dock adds: room for the reply's template and a
// mention within a chat message of 512 bytes.
inline constexpr size_t kMaxDockPromptBytes = 400;

// The action of the path after "/api/" ("pause", "queue/clear", ...);
// nothing for another path.
std::optional<DockActionKind> DockActionOf(std::string_view path);

// Checks a prompt as a deck entry: 1 to kMaxDockPromptBytes bytes of UTF-8
// with no control byte (C0, DEL, C1) and not only spaces. Fails with one
// line saying which rule it breaks.
[[nodiscard]] Status CheckDockPrompt(std::string_view prompt);

// The action that `body` asks of `kind`: a JSON object (an empty body is
// {}) holding "viewer" (a Twitch login, 1 to 25 bytes of [A-Za-z0-9_], an
// optional '@' before it; for kResetCooldown it may be left out) or
// "prompt" (CheckDockPrompt) where the action takes one; other members are
// ignored. Fails with one line: "the body is not JSON", "the body is not a
// JSON object", "\"viewer\" is missing", "\"viewer\" is not a Twitch login
// (1 to 25 letters, digits or _)", "\"prompt\" ..." and the like.
[[nodiscard]] Result<DockAction> ParseDockBody(DockActionKind kind,
                                               std::string_view body);

// A cooldown running, as the dock shows it.
struct DockCooldown {
  std::string nick;
  std::chrono::system_clock::time_point until;
};

// A reply waiting under the send limits.
struct DockWaiting {
  std::string nick;  // empty for the bot's own notice
  std::string text;
};

// What the dock shows.
struct DockState {
  std::string channel;
  bool connected = false;
  bool paused = false;
  std::vector<DockWaiting> waiting;
  std::vector<DockCooldown> cooldowns;
  std::vector<Card> cards;     // newest first, at most kDockCards
  size_t builtin = 0;          // prompts of the deck that are built in
  size_t bonus = 0;            // prompts from the bonus file
  std::optional<size_t> left;  // of this round of a dealt deck; none: random
  std::string bonusFile;       // where deck edits are saved
};

inline constexpr size_t kDockCards = 20;

// The state as one line of JSON: {"channel", "connected", "paused",
// "waiting": [{"nick", "text"}], "cooldowns": [{"nick", "until"}], "cards":
// [{"nick", "prompt", "at"}], "deck": {"builtin", "bonus", "left",
// "file"}}, times in UTC (RFC 3339), "left" null for a random draw. Bytes
// that are not UTF-8 become U+FFFD.
std::string DockStateJson(const DockState& state);

}  // namespace chorusdeck
