// The cooldown between a viewer's cards: a viewer whose last card was
// answered less than the cooldown ago gets no reply, so one viewer cannot
// have the game to themselves. The decisions are pure functions of the
// times given, the caller passes the clock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

namespace chorusdeck {

// When each viewer last had a card answered, kept in the reply desk.
struct CardCooldown {
  struct Viewer {
    std::chrono::steady_clock::time_point answered;
    bool told = false;  // the console heard of a refusal in this cooldown
  };
  std::chrono::seconds length{0};  // 0: no cooldown
  std::unordered_map<std::string, Viewer> viewers;
  std::chrono::steady_clock::time_point pruned{};
};

enum class CooldownVerdict {
  kAnswer,
  kRefuse,         // refused; the console should hear of it
  kRefuseQuietly,  // refused again within the same cooldown
};

// What to do with `nick`'s card asked for at `now`: refused while fewer than
// `length` seconds have passed since `nick`'s last answered card (at exactly
// `length` it is answered). The channel's owner and a cooldown of 0 always
// get kAnswer. Notes a kRefuse so that the rest of that cooldown is quiet.
CooldownVerdict CheckCooldown(CardCooldown& cooldown, std::string_view nick,
                              std::string_view channel,
                              std::chrono::steady_clock::time_point now);

// Records that `nick`'s card was answered at `now` (nothing for the owner or
// with no cooldown), and forgets the viewers whose cooldown has run out, at
// most once a cooldown, so the record holds only recent askers.
void RecordAnswered(CardCooldown& cooldown, std::string_view nick,
                    std::string_view channel,
                    std::chrono::steady_clock::time_point now);

// Forgets `nick`'s last answered card, one the chat service did not post:
// their next card is answered as if it had never been.
void ForgetAnswered(CardCooldown& cooldown, std::string_view nick);

// CheckCooldown for the viewer `nick` (a login) in `channel`, with the cyan
// line "<name> asked again within the cooldown." on kRefuse, `name` being
// how the viewer is shown. True when the card may be answered.
bool CooldownAllows(CardCooldown& cooldown, std::string_view channel,
                    std::string_view nick, std::string_view name,
                    std::chrono::steady_clock::time_point now);

}  // namespace chorusdeck
