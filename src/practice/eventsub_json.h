// What the stand-in for EventSub and the Twitch API says, in the services'
// JSON shapes: the WebSocket's messages and the answers of the identity
// service and the API. Pure builders; the tests' fakes use them too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chorusdeck::practice {

// A session_welcome of `sessionId` whose keepalive_timeout_seconds is
// `keepalive`, and the other session messages; `metadataId` is
// metadata.message_id, `timestamp` metadata.message_timestamp.
std::string WelcomeMessage(std::string_view metadataId,
                           std::string_view sessionId, int keepalive,
                           std::string_view timestamp);
std::string KeepaliveMessage(std::string_view metadataId,
                             std::string_view timestamp);
std::string ReconnectMessage(std::string_view metadataId,
                             std::string_view sessionId, std::string_view url,
                             std::string_view timestamp);
std::string RevocationMessage(std::string_view metadataId,
                              std::string_view status,
                              std::string_view timestamp,
                              std::string_view type = "channel.chat.message");

// A channel.chat.message notification's parts.
struct ChatFields {
  std::string metadataId;  // metadata.message_id
  std::string messageId;   // event.message_id, the chat message's own
  std::string userId;      // chatter_user_id
  std::string login;       // chatter_user_login
  std::string name;        // chatter_user_name
  std::string text;
  std::string room;                       // broadcaster_user_id
  std::string roomLogin;                  // broadcaster_user_login
  std::vector<std::string> badges;        // set_ids
  std::optional<std::string> sourceRoom;  // null when none
  std::vector<std::string> sourceBadges;
  std::string replyParent;  // no reply object when empty
  std::string timestamp;    // metadata.message_timestamp
};
std::string ChatNotification(const ChatFields& fields);

// A channel.channel_points_custom_reward_redemption.add notification's
// parts.
struct RedemptionFields {
  std::string metadataId;
  std::string id;  // the redemption's
  std::string userId;
  std::string login;
  std::string name;
  std::string userInput;
  std::string status = "unfulfilled";
  std::string rewardId;
  std::string rewardTitle;
  int rewardCost = 500;
  std::string room;       // broadcaster_user_id
  std::string roomLogin;  // broadcaster_user_login
  std::string timestamp;  // metadata.message_timestamp
};
std::string RedemptionNotification(const RedemptionFields& fields);

// The time as EventSub writes it: RFC 3339 in UTC with nanoseconds.
std::string EventSubTime();

// The answer of GET /oauth2/validate for a token of `clientId`, `login`
// (user `userId`) with `scopes`, valid for `expiresIn` seconds.
std::string ValidationAnswer(std::string_view clientId, std::string_view login,
                             std::string_view userId,
                             const std::vector<std::string>& scopes,
                             long long expiresIn);

// The answer of GET /helix/users for the account `login` of id `id`.
std::string UsersAnswer(std::string_view id, std::string_view login);

// The answer (202) of POST /helix/eventsub/subscriptions: the subscription
// `id` of channel.chat.message in `broadcasterId`'s channel, read as
// `userId`, on the WebSocket session `sessionId`.
std::string SubscriptionAnswer(std::string_view id, std::string_view sessionId,
                               std::string_view broadcasterId,
                               std::string_view userId,
                               std::string_view createdAt);

// The same for channel.channel_points_custom_reward_redemption.add of the
// reward `rewardId` (none when empty) in `broadcasterId`'s channel.
std::string RedemptionSubscriptionAnswer(std::string_view id,
                                         std::string_view sessionId,
                                         std::string_view broadcasterId,
                                         std::string_view rewardId,
                                         std::string_view createdAt);

// A custom reward as GET, POST and PATCH /helix/channel_points/
// custom_rewards give it.
struct RewardFields {
  std::string id;
  std::string broadcasterId;
  std::string broadcasterLogin;
  std::string title;
  std::string prompt;
  long long cost = 1;
  bool enabled = true;
  bool paused = false;
  bool skipQueue = false;  // should_redemptions_skip_request_queue
  friend bool operator==(const RewardFields&, const RewardFields&) = default;
};

// The answer (200) that lists `rewards` as its data.
std::string RewardsAnswer(const std::vector<RewardFields>& rewards);

// The answer (200) of PATCH /helix/channel_points/custom_rewards/
// redemptions: the redemption `id` of `reward`, now `status` (FULFILLED or
// CANCELED).
std::string RedemptionStatusAnswer(std::string_view id,
                                   const RewardFields& reward,
                                   std::string_view status);

// The answer (200) of POST /helix/chat/messages: sent as `messageId`, or
// dropped with `code` and `message`.
std::string SentAnswer(std::string_view messageId);
std::string DroppedAnswer(std::string_view code, std::string_view message);

// The reason phrase of an HTTP status ("Not Found"); "Error" for one not
// known here.
std::string_view StatusReason(int status);

// An error answer: {"error": the status's reason, "status", "message"}.
std::string ErrorAnswer(int status, std::string_view message);

}  // namespace chorusdeck::practice
