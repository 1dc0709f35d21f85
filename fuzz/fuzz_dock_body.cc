// Fuzzes the dock's API bodies: the first byte picks the action, the rest
// is the body. Whatever it holds, ParseDockBody must answer with an action
// or a one-line reason, and an action's viewer must be a lower-case Twitch
// login and its prompt a deck entry CheckDockPrompt takes; the state made
// of such texts must be one line of JSON.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "chat_checks.h"
#include "dock/api.h"

namespace {

using chorusdeck::DockActionKind;
using chorusdeck::fuzzing::check;

constexpr DockActionKind kKinds[] = {
    DockActionKind::kPause,      DockActionKind::kResume,
    DockActionKind::kDeal,       DockActionKind::kRedeal,
    DockActionKind::kClearQueue, DockActionKind::kResetCooldown,
    DockActionKind::kDeckAdd,    DockActionKind::kDeckRemove,
    DockActionKind::kDeckReload,
};

bool lowerLogin(std::string_view name) {
  return !name.empty() && name.size() <= 25 &&
         std::ranges::all_of(name, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const DockActionKind kind = kKinds[data[0] % std::size(kKinds)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  const auto action = chorusdeck::ParseDockBody(kind, body);
  if (!action) {
    const std::string& why = action.error().message;
    check(!why.empty() && why.find('\n') == std::string::npos,
          "a refusal is not one line");
    return 0;
  }
  check(action->kind == kind, "the action changed its kind");
  switch (kind) {
    case DockActionKind::kDeal:
      check(lowerLogin(action->text), "a dealt viewer is no login");
      break;
    case DockActionKind::kResetCooldown:
      check(action->text.empty() || lowerLogin(action->text),
            "a reset viewer is no login");
      break;
    case DockActionKind::kDeckAdd:
    case DockActionKind::kDeckRemove:
      check(chorusdeck::CheckDockPrompt(action->text).has_value(),
            "a prompt passed that the deck refuses");
      break;
    default:
      check(action->text.empty(), "an action without text got some");
  }
  chorusdeck::DockState state;
  chorusdeck::Card card;
  card.nick = action->text;
  card.prompt = std::string(body);
  state.cards = {card};
  state.waiting = {{action->text, std::string(body)}};
  const std::string json = chorusdeck::DockStateJson(state);
  check(json.find('\n') == std::string::npos, "the state is not one line");
  check(!nlohmann::json::parse(json, nullptr, false).is_discarded(),
        "the state does not parse");
  return 0;
}
