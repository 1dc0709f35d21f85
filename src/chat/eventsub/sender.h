// Sending the bot's chat messages through the API, with what each answer
// calls for: a rate limit waited out, a refused token refreshed once, a
// parent that cannot be replied to left out, a drop told in one line.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "chat/eventsub/recent_ids.h"

namespace chorusdeck {

struct Sender {
  ApiClient api;
  std::string broadcasterId;
  std::string senderId;  // the bot's account: the token's user
  std::string channel;   // the channel's login, for the lines
  // A new access token after a 401, or none; may be empty.
  std::function<std::optional<std::string>()> refreshToken;
  int stopFd = -1;  // ends a rate limit's wait; -1 for none
  RecentIds sent;   // the ids of the messages sent (IsOwnMessage)
  bool forbiddenTold = false;
  bool rateLimitTold = false;  // since the last message sent
  // Set by a 429: when Twitch takes messages again (kMaxRateLimitWait at
  // most); cleared by TakeHold.
  std::optional<std::chrono::steady_clock::time_point> heldUntil;
};

// Sends `text`, as a reply to `parentId` unless it is empty (plain replies
// pass none). True when Twitch sent it. Otherwise one yellow line says why
// (is_sent false: the drop's code and message as given; a failure: its
// words) and the message counts as not answered. A 429 is not waited for
// here: it sets sender.heldUntil to its reset (at most kMaxRateLimitWait
// on), for the caller to send again then (the reply desk does, through
// ChatSender::heldUntil), with one line for the first of a run of them;
// a 401 asks refreshToken once and tries once more; a 400 for the parent
// sends once without it; a 403 is told once per Sender.
[[nodiscard]] bool SendReply(Sender& sender, std::string_view text,
                             std::string_view parentId);

// sender.heldUntil, cleared.
std::optional<std::chrono::steady_clock::time_point> TakeHold(Sender& sender);

}  // namespace chorusdeck
