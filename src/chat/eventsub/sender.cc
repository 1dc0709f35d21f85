/*
 * Sends one chat message and turns each outcome of the API call into a retry, a hold or a yellow
 * line. SendReply loops only to retry at once with a new token or without the parent; other
 * outcomes return. What must outlast a call lives in the Sender: the current token, the ids sent,
 * the lines already told and the hold that TakeHold hands over.
 */
#include "chat/eventsub/sender.h"

#include <algorithm>
#include <utility>

#include "console/console.h"
#include "os/net.h"

namespace chorusdeck {

bool SendReply(Sender& sender, std::string_view text,
               std::string_view parentId) {
  std::string parent(parentId);
  // Each flag permits one retry of its kind, so a call makes at most three sends: the first, one
  // after a refresh and one without the parent.
  bool refreshed = false;
  bool withoutParent = false;
  for (;;) {
    const auto outcome = SendChatMessage(sender.api, sender.broadcasterId,
                                         sender.senderId, text, parent);
    if (!outcome) {
      printYellow("[%s] Cannot send the bot's message: %s.\n", timeStamp(),
                  Visible(outcome.error().message));
      return false;
    }
    switch (outcome->kind) {
      case SendOutcome::kSent:
        // A success ends the run of 429s, so the next one is told again.
        sender.rateLimitTold = false;
        (void)Remember(sender.sent, outcome->messageId,
                       std::chrono::steady_clock::now());
        return true;
      case SendOutcome::kDropped:
        printYellow("[%s] Twitch did not send the bot's message: %s (%s).\n",
                    timeStamp(), Visible(outcome->dropMessage),
                    Visible(outcome->dropCode));
        return false;
      case SendOutcome::kRateLimited: {
        // The reset is wall-clock time, so only the remaining span is kept, and a reset already
        // past gives zero. A wait of 2.3 s is told as 3.
        const auto wait = std::clamp<std::chrono::nanoseconds>(
            outcome->reset - std::chrono::system_clock::now(), 0s,
            kMaxRateLimitWait);
        if (!sender.rateLimitTold) {
          sender.rateLimitTold = true;
          printYellow(
              "[%s] Twitch's rate limit holds the bot's messages for %d s.\n",
              timeStamp(),
              std::chrono::ceil<std::chrono::seconds>(wait).count());
        }
        // Counted on the steady clock, so a change of the system time cannot stretch or cut the
        // hold.
        sender.heldUntil = std::chrono::steady_clock::now() + wait;
        return false;
      }
      case SendOutcome::kUnauthorized:
        if (!refreshed && sender.refreshToken) {
          refreshed = true;
          if (auto token = sender.refreshToken()) {
            // Stored in the Sender, so later messages use the new token too.
            sender.api.token = std::move(*token);
            continue;
          }
        }
        printYellow(
            "[%s] Twitch refused the bot's token (HTTP 401); the "
            "message was not sent.\n",
            timeStamp());
        return false;
      case SendOutcome::kForbidden:
        if (!sender.forbiddenTold) {
          sender.forbiddenTold = true;
          printYellow(
              "[%s] Twitch does not let the bot chat in #%s (HTTP "
              "403): it may be banned, or the channel may be "
              "followers-only or restricted.\n",
              timeStamp(), Visible(sender.channel));
        }
        return false;
      case SendOutcome::kParentRefused:
        if (!withoutParent && !parent.empty()) {
          withoutParent = true;
          parent.clear();
          continue;
        }
        printYellow("[%s] Cannot send the bot's message: HTTP 400.\n",
                    timeStamp());
        return false;
    }
  }
}

std::optional<std::chrono::steady_clock::time_point> TakeHold(Sender& sender) {
  return std::exchange(sender.heldUntil, std::nullopt);
}

}  // namespace chorusdeck
