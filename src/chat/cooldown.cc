#include "chat/cooldown.h"

#include <string>

#include "console/console.h"

namespace chorusdeck {

namespace {

// Off, or the owner: no card of theirs is ever held back or recorded.
bool exempt(const CardCooldown& cooldown, std::string_view nick,
            std::string_view channel) {
  return cooldown.length.count() == 0 || nick == channel;
}

}  // namespace

CooldownVerdict CheckCooldown(CardCooldown& cooldown, std::string_view nick,
                              std::string_view channel,
                              std::chrono::steady_clock::time_point now) {
  if (exempt(cooldown, nick, channel)) return CooldownVerdict::kAnswer;
  const auto viewer = cooldown.viewers.find(std::string(nick));
  if (viewer == cooldown.viewers.end() ||
      now - viewer->second.answered >= cooldown.length) {
    return CooldownVerdict::kAnswer;
  }
  if (viewer->second.told) return CooldownVerdict::kRefuseQuietly;
  viewer->second.told = true;
  return CooldownVerdict::kRefuse;
}

void RecordAnswered(CardCooldown& cooldown, std::string_view nick,
                    std::string_view channel,
                    std::chrono::steady_clock::time_point now) {
  if (exempt(cooldown, nick, channel)) return;
  if (now - cooldown.pruned >= cooldown.length) {
    std::erase_if(cooldown.viewers, [&](const auto& entry) {
      return now - entry.second.answered >= cooldown.length;
    });
    cooldown.pruned = now;
  }
  cooldown.viewers[std::string(nick)] = {now, false};
}

void ForgetAnswered(CardCooldown& cooldown, std::string_view nick) {
  // A card was answered only past any cooldown before it, so what the
  // record held for `nick` before it no longer held anyone back.
  cooldown.viewers.erase(std::string(nick));
}

bool CooldownAllows(CardCooldown& cooldown, std::string_view channel,
                    std::string_view nick, std::string_view name,
                    std::chrono::steady_clock::time_point now) {
  switch (CheckCooldown(cooldown, nick, channel, now)) {
    case CooldownVerdict::kAnswer:
      return true;
    case CooldownVerdict::kRefuse:
      printCyan("[%s] %s asked again within the cooldown.\n", timeStamp(),
                Visible(name));
      return false;
    case CooldownVerdict::kRefuseQuietly:
      return false;
  }
  return false;
}

}  // namespace chorusdeck
