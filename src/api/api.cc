/*
 * Turns the bot's calls into HTTP requests to the Helix API and sorts the answers into outcomes
 * the caller can act on. Each call builds its request with HelixRequest, sends it with CallHelix,
 * hands on a transport error as it came, and then reads the status. Statuses with a meaning of
 * their own become enum values, while the rest become a failure whose text starts with the
 * operation. Nothing is kept between calls, so a retry or a wait is left to the caller.
 */
#include "api/api.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/helix.h"
#include "http/answer.h"
#include "settings/settings.h"

namespace chorusdeck {

using nlohmann::json;

// Walks the text by lead byte: the lead gives the number n of continuation bytes and the first
// bits of cp, and each continuation adds six bits. C3 A9 gives n = 1 and cp = 3, then (3 << 6) |
// 0x29 = 0xE9, one character. A broken sequence is counted byte by byte, so E2 82 at the end of
// the text counts as two.
size_t CountCharacters(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    unsigned cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 could only start an overlong form, and 80 to BF are continuations, so these leave
    // n at 0 and the byte counts alone.
    if (b >= 0xc2 && b <= 0xdf) {
      n = 1, cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2, cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3, cp = b & 0x07;
    }
    // The last byte of the sequence is at i + n, so this keeps the loop below from reading past
    // the end.
    bool valid = n > 0 && i + n < text.size();
    for (size_t k = 1; valid && k <= n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // The bits can be well formed and still name no character: E0 80 80 decodes to 0, which is
    // overlong, ED A0 80 to the surrogate D800, and F4 90 80 80 to 110000, past the last code
    // point.
    if (valid && ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
                  (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)) {
      valid = false;
    }
    // After a failure just one byte is skipped, so that a good character right after a broken lead
    // is still found.
    i += valid ? n + 1 : 1;
  }
  return count;
}

ApiResult<std::string> GetUserId(const ApiClient& api, std::string_view login) {
  constexpr std::string_view kOperation = "GET /helix/users";
  // A login's bytes need no escaping in the query.
  if (login.empty() || login.size() > kMaxLoginBytes ||
      !std::ranges::all_of(login, [](char c) { return IsLoginByte(c); })) {
    return HelixFailure(kOperation, "the login is malformed");
  }
  const auto answer =
      CallHelix(api, HelixRequest(api, kOperation, "GET",
                                  "/helix/users?login=" + std::string(login)));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return HelixFailure(kOperation, HelixStatusText(api, *answer));
  }
  // Parsed here so that a body that is no JSON object gets its own message; FirstData parses it
  // again and gives the same empty result for that and for missing data.
  const auto document = JsonObject(answer->body);
  if (!document)
    return HelixFailure(kOperation, "the answer is not a JSON object");
  const auto first = FirstData(answer->body);
  if (!first) {
    return HelixFailure(kOperation,
                        "no account is named " + std::string(login));
  }
  std::string id = TextMember(*first, "id");
  if (!IsAnswerId(id))
    return HelixFailure(kOperation, "the answer's id is malformed");
  return id;
}

namespace {

// POST /helix/eventsub/subscriptions of `type` version 1 with `condition`
// on the WebSocket session `sessionId`.
ApiResult<SubscribeOutcome> createSubscription(const ApiClient& api,
                                               std::string_view type,
                                               json condition,
                                               std::string_view sessionId) {
  constexpr std::string_view kOperation = "POST /helix/eventsub/subscriptions";
  const json body = {
      {"type", type},
      {"version", "1"},
      {"condition", std::move(condition)},
      {"transport", {{"method", "websocket"}, {"session_id", sessionId}}}};
  const auto answer = CallHelix(
      api, HelixRequest(api, kOperation, "POST",
                        "/helix/eventsub/subscriptions", JsonText(body)));
  if (!answer) return std::unexpected(answer.error());
  // These four statuses are left to the caller to act on; another one, 429 included, is a failure
  // with the status text.
  switch (answer->status) {
    case 202:
      return SubscribeOutcome::kCreated;
    case 409:
      return SubscribeOutcome::kExists;
    case 401:
      return SubscribeOutcome::kUnauthorized;
    case 403:
      return SubscribeOutcome::kForbidden;
    default:
      return HelixFailure(kOperation, HelixStatusText(api, *answer));
  }
}

}  // namespace

ApiResult<SubscribeOutcome> CreateChatSubscription(
    const ApiClient& api, std::string_view sessionId,
    std::string_view broadcasterId, std::string_view userId) {
  return createSubscription(
      api, "channel.chat.message",
      {{"broadcaster_user_id", broadcasterId}, {"user_id", userId}}, sessionId);
}

ApiResult<SubscribeOutcome> CreateRedemptionSubscription(
    const ApiClient& api, std::string_view sessionId,
    std::string_view broadcasterId, std::string_view rewardId) {
  json condition = {{"broadcaster_user_id", broadcasterId}};
  if (!rewardId.empty()) condition["reward_id"] = rewardId;
  return createSubscription(
      api, "channel.channel_points_custom_reward_redemption.add",
      std::move(condition), sessionId);
}

ApiResult<SendOutcome> SendChatMessage(const ApiClient& api,
                                       std::string_view broadcasterId,
                                       std::string_view senderId,
                                       std::string_view text,
                                       std::string_view parentId) {
  constexpr std::string_view kOperation = "POST /helix/chat/messages";
  // Counted in characters, not bytes: 500 emoji of four bytes each, 2000 bytes in all, still pass.
  if (CountCharacters(text) > kMaxChatCharacters) {
    return HelixFailure(kOperation,
                        "the message is longer than 500 characters");
  }
  json body = {{"broadcaster_id", broadcasterId},
               {"sender_id", senderId},
               {"message", text}};
  if (!parentId.empty()) body["reply_parent_message_id"] = parentId;
  const auto answer =
      CallHelix(api, HelixRequest(api, kOperation, "POST",
                                  "/helix/chat/messages", JsonText(body)));
  if (!answer) return std::unexpected(answer.error());
  SendOutcome outcome;
  switch (answer->status) {
    case 200:
      break;
    case 429:
      outcome.kind = SendOutcome::kRateLimited;
      outcome.reset = RateLimitReset(*answer);
      return outcome;
    case 401:
      outcome.kind = SendOutcome::kUnauthorized;
      return outcome;
    case 403:
      outcome.kind = SendOutcome::kForbidden;
      return outcome;
    case 400:
      // Only a reply can be refused for its parent. The text must match exactly; a 400 with other
      // words falls through to the general failure.
      if (!parentId.empty()) {
        const auto document = JsonObject(answer->body);
        if (document && TextMember(*document, "message") ==
                            "Message cannot be replied to") {
          outcome.kind = SendOutcome::kParentRefused;
          return outcome;
        }
      }
      [[fallthrough]];
    default:
      return HelixFailure(kOperation, HelixStatusText(api, *answer));
  }
  const auto first = FirstData(answer->body);
  if (!first) return HelixFailure(kOperation, "the answer lacks data[0]");
  const auto sent = first->find("is_sent");
  if (sent == first->end() || !sent->is_boolean()) {
    return HelixFailure(kOperation, "the answer lacks data[0].is_sent");
  }
  outcome.messageId = TextMember(*first, "message_id");
  if (!outcome.messageId.empty() && !IsAnswerId(outcome.messageId)) {
    return HelixFailure(kOperation, "the answer's message_id is malformed");
  }
  if (sent->get<bool>()) return outcome;
  outcome.kind = SendOutcome::kDropped;
  // The reason is optional: without an object there the outcome is still kDropped, with both texts
  // empty.
  if (const auto reason = first->find("drop_reason");
      reason != first->end() && reason->is_object()) {
    outcome.dropCode = TextMember(*reason, "code");
    outcome.dropMessage = TextMember(*reason, "message");
    if (outcome.dropCode.size() > kMaxServiceMessageBytes) {
      outcome.dropCode.resize(kMaxServiceMessageBytes);
    }
    if (outcome.dropMessage.size() > kMaxServiceMessageBytes) {
      outcome.dropMessage.resize(kMaxServiceMessageBytes);
    }
  }
  return outcome;
}

}  // namespace chorusdeck
