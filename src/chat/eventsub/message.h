// The EventSub server's messages: a pure decoder from one WebSocket text
// message (JSON, untrusted) to a small record, and the chat message or
// channel-point redemption it carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace chorusdeck {

// The largest text message taken from the server; a longer one closes the
// socket (1009) before it is decoded.
inline constexpr size_t kMaxEventSubMessageBytes = 1024 * 1024;

// One channel.chat.message, as the chat handler needs it.
struct EventSubChatMessage {
  std::string id;           // event.message_id, the chat message's own
  std::string userId;       // chatter_user_id
  std::string login;        // chatter_user_login, in lower case
  std::string displayName;  // chatter_user_name
  // From the badges of the channel it was sent in (never source_badges).
  bool moderator = false;
  bool broadcaster = false;
  std::string text;         // message.text
  std::string room;         // broadcaster_user_id
  std::string roomLogin;    // broadcaster_user_login
  std::string sourceRoom;   // source_broadcaster_user_id; empty at home
  std::string replyParent;  // reply.parent_message_id; empty when none
  friend bool operator==(const EventSubChatMessage&,
                         const EventSubChatMessage&) = default;
};

// One channel.channel_points_custom_reward_redemption.add: a viewer spent
// channel points on a reward. The texts are outside text: show them with
// VisibleText.
struct EventSubRedemption {
  std::string id;             // the redemption's id, to fulfil or cancel it
  std::string userId;         // user_id
  std::string login;          // user_login, in lower case
  std::string displayName;    // user_name
  std::string userInput;      // user_input; empty when none
  std::string status;         // "unfulfilled", "fulfilled", ... as given
  std::string rewardId;       // reward.id
  std::string rewardTitle;    // reward.title
  std::string broadcasterId;  // broadcaster_user_id
  friend bool operator==(const EventSubRedemption&,
                         const EventSubRedemption&) = default;
};

enum class MessageKind {
  kWelcome,
  kKeepalive,
  kNotification,
  kReconnect,
  kRevocation,
  kUnknown,  // a message type this program does not know: ignored
};

struct EventSubMessage {
  MessageKind kind = MessageKind::kUnknown;
  std::string metadataId;             // metadata.message_id
  std::string subscriptionType;       // notification, revocation
  std::string sessionId;              // welcome, reconnect
  std::chrono::seconds keepalive{0};  // welcome; 0 when not given
  std::string reconnectUrl;           // reconnect
  std::string revocationStatus;  // revocation: "authorization_revoked", ...
  // A notification of channel.chat.message version 1.
  std::optional<EventSubChatMessage> chat;
  // A notification of channel.channel_points_custom_reward_redemption.add
  // version 1.
  std::optional<EventSubRedemption> redemption;
};

// Decodes `text`. Message types are matched exactly ("session_reconnect",
// never "reconnect"); unknown ones are kUnknown. Fails with "EventSub
// message: " and the reason: larger than kMaxEventSubMessageBytes, not a
// JSON object, no metadata.message_type or metadata.message_id, a welcome
// or reconnect without payload.session.id (a reconnect also without its
// reconnect_url), or a channel.chat.message whose event lacks a text
// member it needs (message_id, chatter_user_id, chatter_user_login,
// broadcaster_user_id, message.text) or names a chatter by a login that is
// not one (1 to 25 ASCII letters, digits and underscores); likewise a
// redemption whose event lacks id, user_id, user_login,
// broadcaster_user_id or reward.id, or names its viewer by a login that is
// not one.
[[nodiscard]] Result<EventSubMessage> DecodeEventSubMessage(
    std::string_view text);

// True when `message` was sent in another channel of a Shared Chat and
// only shown in this one.
bool FromSharedChat(const EventSubChatMessage& message);

// True when the channel's owner sent `message`: by the owner's user id when
// it is known (not empty), else by login in any ASCII letter case.
bool FromOwner(const EventSubChatMessage& message, std::string_view ownerLogin,
               std::string_view ownerId);

}  // namespace chorusdeck
