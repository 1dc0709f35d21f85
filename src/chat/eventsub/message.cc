/*
 * Turns one raw JSON text into an EventSubMessage, giving up at the first rule the text breaks.
 * DecodeEventSubMessage checks size, syntax and metadata, then branches on the message type; a
 * notification's event goes on to chatMessage or redemptionOf, which copy its members into plain
 * records. Members the bot cannot do without are read with textMember and fail the decode when
 * absent; the others go through textOr and become empty. FromOwner relies on the login having been
 * put in lower case here.
 */
#include "chat/eventsub/message.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace chorusdeck {
namespace {

using nlohmann::json;

// The longest keepalive taken from the server; its own bound is 600 s.
constexpr long long kMaxKeepaliveSeconds = 3600;

std::unexpected<Error> failed(std::string_view reason) {
  return Fail("EventSub message: " + std::string(reason));
}

// The member `name` of `object` when it is an object itself; else null.
const json* objectMember(const json& object, const char* name) {
  const auto it = object.find(name);
  // The pointer leads into `object` itself, so it is valid only while that document lives
  // unchanged. A JSON null counts as missing.
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The text member `name` of `object`; none when missing or not a string.
std::optional<std::string> textMember(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Missing, null and wrongly typed all read as empty, so this suits only members whose absence is
// no error.
std::string textOr(const json& object, const char* name) {
  return textMember(object, name).value_or("");
}

// The ranges are spelled out so that no locale and no non-ASCII byte can widen them: "Ann_7"
// passes, "ann-7" and an empty text do not.
bool isLogin(std::string_view login) {
  return !login.empty() && login.size() <= kMaxLoginBytes &&
         std::ranges::all_of(login, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || c == '_';
         });
}

// Shifts only A to Z, so 'T' becomes 't'; digits, underscores and UTF-8 bytes pass unchanged.
std::string lowered(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

Result<EventSubChatMessage> chatMessage(const json& event) {
  EventSubChatMessage chat;
  const auto id = textMember(event, "message_id");
  const auto userId = textMember(event, "chatter_user_id");
  const auto login = textMember(event, "chatter_user_login");
  const auto room = textMember(event, "broadcaster_user_id");
  const json* message = objectMember(event, "message");
  const auto text =
      message ? textMember(*message, "text") : std::optional<std::string>();
  // The ids are checked for being there as strings, no more: an empty string passes. Only the
  // login is also checked for its characters.
  if (!id || !userId || !login || !room || !text) {
    return failed(
        "a channel.chat.message lacks message_id, chatter_user_id, "
        "chatter_user_login, broadcaster_user_id or message.text");
  }
  if (!isLogin(*login)) {
    return failed(
        "a channel.chat.message names a chatter by a malformed login");
  }
  chat.id = *id;
  chat.userId = *userId;
  chat.login = lowered(*login);
  chat.displayName = textOr(event, "chatter_user_name");
  chat.text = *text;
  chat.room = *room;
  chat.roomLogin = lowered(textOr(event, "broadcaster_user_login"));
  // null at home: the message was sent in this channel.
  chat.sourceRoom = textOr(event, "source_broadcaster_user_id");
  if (const json* reply = objectMember(event, "reply")) {
    chat.replyParent = textOr(*reply, "parent_message_id");
  }
  // The roles are those of the channel it was sent in: source_badges are
  // another channel's, and make no one a moderator here.
  if (const auto badges = event.find("badges");
      badges != event.end() && badges->is_array()) {
    // A set_id that is missing or no string reads as empty and matches neither role. One chatter
    // can get both flags.
    for (const json& badge : *badges) {
      if (!badge.is_object()) continue;
      const std::string set = textOr(badge, "set_id");
      if (set == "moderator") chat.moderator = true;
      if (set == "broadcaster") chat.broadcaster = true;
    }
  }
  return chat;
}

Result<EventSubRedemption> redemptionOf(const json& event) {
  const auto id = textMember(event, "id");
  const auto userId = textMember(event, "user_id");
  const auto login = textMember(event, "user_login");
  const auto room = textMember(event, "broadcaster_user_id");
  const json* reward = objectMember(event, "reward");
  const auto rewardId =
      reward ? textMember(*reward, "id") : std::optional<std::string>();
  if (!id || !userId || !login || !room || !rewardId) {
    return failed(
        "a redemption lacks id, user_id, user_login, broadcaster_user_id or "
        "reward.id");
  }
  if (!isLogin(*login)) {
    return failed("a redemption names its viewer by a malformed login");
  }
  EventSubRedemption out;
  out.id = *id;
  out.userId = *userId;
  out.login = lowered(*login);
  out.displayName = textOr(event, "user_name");
  out.userInput = textOr(event, "user_input");
  // Passed on as given, even when empty; TakeRedemption acts on "unfulfilled" alone.
  out.status = textOr(event, "status");
  out.rewardId = *rewardId;
  // `reward` is not null here, since rewardId got its value through it.
  out.rewardTitle = textOr(*reward, "title");
  out.broadcasterId = *room;
  return out;
}

std::chrono::seconds keepaliveOf(const json& session) {
  const auto it = session.find("keepalive_timeout_seconds");
  // 0 means that no usable number was given; a fraction such as 30.5 is no integer and gives 0
  // too.
  if (it == session.end() || !it->is_number_integer()) {
    return std::chrono::seconds(0);
  }
  // Unsigned numbers are capped before they become signed: 18446744073709551615 read as a long
  // long would be -1 and end as 0 s, while here it ends as 3600 s.
  if (it->is_number_unsigned()) {
    return std::chrono::seconds(std::min<unsigned long long>(
        it->get<unsigned long long>(), kMaxKeepaliveSeconds));
  }
  // The parser stores integers without a minus sign as unsigned, so what arrives here is negative:
  // -5 becomes 0.
  return std::chrono::seconds(
      std::clamp(it->get<long long>(), 0LL, kMaxKeepaliveSeconds));
}

}  // namespace

Result<EventSubMessage> DecodeEventSubMessage(std::string_view text) {
  if (text.size() > kMaxEventSubMessageBytes) {
    return failed("larger than 1 MiB");
  }
  // With exceptions turned off, a syntax error comes back as a discarded value instead of being
  // thrown.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return failed("not a JSON object");
  }
  const json* metadata = objectMember(document, "metadata");
  const auto type = metadata ? textMember(*metadata, "message_type")
                             : std::optional<std::string>();
  const auto metadataId = metadata ? textMember(*metadata, "message_id")
                                   : std::optional<std::string>();
  if (!type || !metadataId) {
    return failed("no metadata.message_type or metadata.message_id");
  }
  EventSubMessage out;
  // `type` has a value only when `metadata` is not null, so the pointer can be followed from here
  // on.
  out.metadataId = *metadataId;
  out.subscriptionType = textOr(*metadata, "subscription_type");
  static const json kEmpty = json::object();
  const json* payload = objectMember(document, "payload");
  // The empty object stands in for a missing payload, so the lookups below give null without a
  // check of their own.
  if (!payload) payload = &kEmpty;
  const json* session = objectMember(*payload, "session");
  if (*type == "session_welcome" || *type == "session_reconnect") {
    const auto id =
        session ? textMember(*session, "id") : std::optional<std::string>();
    if (!id) return failed("a session message without payload.session.id");
    out.sessionId = *id;
    if (*type == "session_welcome") {
      out.kind = MessageKind::kWelcome;
      out.keepalive = keepaliveOf(*session);
      return out;
    }
    const auto url = textMember(*session, "reconnect_url");
    if (!url || url->empty()) {
      return failed("a session_reconnect without its reconnect_url");
    }
    out.kind = MessageKind::kReconnect;
    out.reconnectUrl = *url;
    return out;
  }
  if (*type == "session_keepalive") {
    out.kind = MessageKind::kKeepalive;
    return out;
  }
  const json* subscription = objectMember(*payload, "subscription");
  if (*type == "revocation") {
    out.kind = MessageKind::kRevocation;
    if (subscription) {
      out.revocationStatus = textOr(*subscription, "status");
      // The metadata's type wins; the subscription's own only fills the gap.
      if (out.subscriptionType.empty()) {
        out.subscriptionType = textOr(*subscription, "type");
      }
    }
    return out;
  }
  // Any other type returns with kind still kUnknown and metadataId set, which is no error.
  if (*type != "notification") return out;
  out.kind = MessageKind::kNotification;
  const std::string version = textOr(*metadata, "subscription_version");
  const json* event = objectMember(*payload, "event");
  // Another version may lay out its event differently, so it is not decoded: version "2", or a
  // missing event, gives a kNotification with neither chat nor redemption.
  if (out.subscriptionType == "channel.chat.message" && version == "1" &&
      event) {
    auto chat = chatMessage(*event);
    if (!chat) return std::unexpected(chat.error());
    out.chat = std::move(*chat);
  }
  if (out.subscriptionType ==
          "channel.channel_points_custom_reward_redemption.add" &&
      version == "1" && event) {
    auto redemption = redemptionOf(*event);
    if (!redemption) return std::unexpected(redemption.error());
    out.redemption = std::move(*redemption);
  }
  return out;
}

// An empty sourceRoom means home, and so does one equal to room: source "222" shown in room "111"
// is shared, "111" in "111" is not.
bool FromSharedChat(const EventSubChatMessage& message) {
  return !message.sourceRoom.empty() && message.sourceRoom != message.room;
}

bool FromOwner(const EventSubChatMessage& message, std::string_view ownerLogin,
               std::string_view ownerId) {
  // Once the owner's id is known the login is not consulted, so an equal login with another id is
  // not the owner.
  if (!ownerId.empty()) return message.userId == ownerId;
  return !ownerLogin.empty() &&
         message.login == lowered(std::string(ownerLogin));
}

}  // namespace chorusdeck
