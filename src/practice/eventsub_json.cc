/*
 * Turns plain values into compact JSON text, one document per call, ready to be a WebSocket
 * message or the body of an HTTP answer. The private helpers build pieces that several documents
 * share, and the public functions nest them in brace lists that nlohmann::json reads as objects or
 * arrays, then serialize the result. No state is kept between calls, so the builders can be called
 * in any order. Message ids and message timestamps come from the caller, who can take the time
 * from EventSubTime. Fields the caller has no say in get fixed values, such as the chat colour.
 */
#include "practice/eventsub_json.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "times/times.h"

namespace chorusdeck::practice {
namespace {

using nlohmann::json;

// Text from the person may be any bytes: invalid UTF-8 is replaced, never
// thrown over.
std::string dumped(const json& document) {
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The fields shared by the WebSocket messages; notifications and revocations add their
// subscription fields to the result. The type comes first here, while the public builders take the
// metadata id first. All three are string_views, so swapped arguments would still compile.
json metadata(std::string_view type, std::string_view id,
              std::string_view timestamp) {
  return {{"message_id", id},
          {"message_type", type},
          {"message_timestamp", timestamp}};
}

json chatMetadata(std::string_view type, std::string_view id,
                  std::string_view timestamp) {
  json meta = metadata(type, id, timestamp);
  meta["subscription_type"] = "channel.chat.message";
  meta["subscription_version"] = "1";
  return meta;
}

json badgeList(const std::vector<std::string>& sets) {
  // An explicit array, so that no badges give [] where a default json would give null. The one set
  // "vip" gives [{"id":"1","info":"","set_id":"vip"}].
  json list = json::array();
  for (const std::string& set : sets) {
    list.push_back({{"set_id", set}, {"id", "1"}, {"info", ""}});
  }
  return list;
}

// Always names the chat type and leaves out the condition. RevocationMessage overwrites the type;
// redemption notifications build their own object, which has a condition.
json subscription(std::string_view status) {
  return {{"id", "sub-1"},
          {"type", "channel.chat.message"},
          {"version", "1"},
          {"status", status}};
}

// A subscription's answer (202): `type` version 1 on the WebSocket session
// `sessionId`.
std::string subscriptionAnswer(std::string_view id, std::string_view type,
                               json condition, std::string_view sessionId,
                               std::string_view createdAt) {
  // nlohmann::json reads a brace list as an object when each element is a pair starting with a
  // string, and as an array otherwise. The extra braces after "data" therefore make an array of
  // one object, {"data":[{...}]}; without them "data" would be the object itself. The other
  // answers with a "data" list of one entry rely on the same rule.
  return dumped({{"data",
                  {{{"id", id},
                    {"status", "enabled"},
                    {"type", type},
                    {"version", "1"},
                    {"condition", std::move(condition)},
                    {"created_at", createdAt},
                    {"transport",
                     {{"method", "websocket"},
                      {"session_id", sessionId},
                      {"connected_at", createdAt}}},
                    {"cost", 0}}}},
                 {"total", 1},
                 {"max_total_cost", 10},
                 {"total_cost", 0}});
}

}  // namespace

std::string WelcomeMessage(std::string_view metadataId,
                           std::string_view sessionId, int keepalive,
                           std::string_view timestamp) {
  // The session's connected_at repeats the message's timestamp. reconnect_url is present but null;
  // ReconnectMessage is the one that fills it.
  return dumped(
      {{"metadata", metadata("session_welcome", metadataId, timestamp)},
       {"payload",
        {{"session",
          {{"id", sessionId},
           {"status", "connected"},
           {"connected_at", timestamp},
           {"keepalive_timeout_seconds", keepalive},
           {"reconnect_url", nullptr}}}}}});
}

std::string KeepaliveMessage(std::string_view metadataId,
                             std::string_view timestamp) {
  // The payload is an explicit empty object, so it is written as {} and not as null.
  return dumped(
      {{"metadata", metadata("session_keepalive", metadataId, timestamp)},
       {"payload", json::object()}});
}

std::string ReconnectMessage(std::string_view metadataId,
                             std::string_view sessionId, std::string_view url,
                             std::string_view timestamp) {
  // The mirror of the welcome: reconnect_url is set and the keepalive timeout is null.
  return dumped(
      {{"metadata", metadata("session_reconnect", metadataId, timestamp)},
       {"payload",
        {{"session",
          {{"id", sessionId},
           {"status", "reconnecting"},
           {"keepalive_timeout_seconds", nullptr},
           {"reconnect_url", url}}}}}});
}

std::string RevocationMessage(std::string_view metadataId,
                              std::string_view status,
                              std::string_view timestamp,
                              std::string_view type) {
  json meta = metadata("revocation", metadataId, timestamp);
  meta["subscription_type"] = type;
  meta["subscription_version"] = "1";
  // subscription() has written the chat type, so the type is set again. The metadata and the
  // payload must name the same one, also when a redemption subscription is revoked.
  json revoked = subscription(status);
  revoked["type"] = type;
  return dumped({{"metadata", meta}, {"payload", {{"subscription", revoked}}}});
}

std::string ChatNotification(const ChatFields& f) {
  // The reply and source fields start as null and are filled below when they apply, so the keys
  // are there in either case. The text goes in twice, whole and as a single text fragment; a
  // change to one must be made to the other.
  json event = {{"broadcaster_user_id", f.room},
                {"broadcaster_user_login", f.roomLogin},
                {"broadcaster_user_name", f.roomLogin},
                {"chatter_user_id", f.userId},
                {"chatter_user_login", f.login},
                {"chatter_user_name", f.name},
                {"message_id", f.messageId},
                {"message",
                 {{"text", f.text},
                  {"fragments", {{{"type", "text"}, {"text", f.text}}}}}},
                {"message_type", "text"},
                {"badges", badgeList(f.badges)},
                {"color", "#FF0000"},
                {"cheer", nullptr},
                {"reply", nullptr},
                {"channel_points_custom_reward_id", nullptr},
                {"source_broadcaster_user_id", nullptr},
                {"source_message_id", nullptr},
                {"source_badges", nullptr}};
  // A message from another room gets an id of its own derived from the chat message's: "m7" gives
  // "source-m7". Without sourceRoom the three fields stay null, and sourceBadges is ignored even
  // if it has entries.
  if (f.sourceRoom) {
    event["source_broadcaster_user_id"] = *f.sourceRoom;
    event["source_message_id"] = "source-" + f.messageId;
    event["source_badges"] = badgeList(f.sourceBadges);
  }
  // Parent and thread get the same id, so a reply looks like a direct answer to the message that
  // began its thread. The parent's login is a fixed word, because ChatFields holds no login for
  // it.
  if (!f.replyParent.empty()) {
    event["reply"] = {{"parent_message_id", f.replyParent},
                      {"parent_user_login", "someone"},
                      {"thread_message_id", f.replyParent}};
  }
  return dumped(
      {{"metadata", chatMetadata("notification", f.metadataId, f.timestamp)},
       {"payload",
        {{"subscription", subscription("enabled")}, {"event", event}}}});
}

std::string RedemptionNotification(const RedemptionFields& f) {
  // Named once because the metadata and the subscription in the payload must carry the same type.
  constexpr std::string_view kType =
      "channel.channel_points_custom_reward_redemption.add";
  json meta = metadata("notification", f.metadataId, f.timestamp);
  meta["subscription_type"] = kType;
  meta["subscription_version"] = "1";
  // redeemed_at is the message's own timestamp, so redemption and delivery appear to happen at the
  // same moment.
  const json event = {{"id", f.id},
                      {"broadcaster_user_id", f.room},
                      {"broadcaster_user_login", f.roomLogin},
                      {"broadcaster_user_name", f.roomLogin},
                      {"user_id", f.userId},
                      {"user_login", f.login},
                      {"user_name", f.name},
                      {"user_input", f.userInput},
                      {"status", f.status},
                      {"reward",
                       {{"id", f.rewardId},
                        {"title", f.rewardTitle},
                        {"cost", f.rewardCost},
                        {"prompt", "The bot deals you a card."}}},
                      {"redeemed_at", f.timestamp}};
  // Serialized with the same arguments as in dumped, so viewer input with invalid UTF-8 is
  // replaced here too.
  return json{
      {"metadata", meta},
      {"payload",
       {{"subscription",
         {{"id", "sub-redemptions"},
          {"type", kType},
          {"version", "1"},
          {"status", "enabled"},
          {"condition",
           {{"broadcaster_user_id", f.room}, {"reward_id", f.rewardId}}}}},
        {"event", event}}}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EventSubTime() {
  const auto now = std::chrono::system_clock::now();
  // Floor rounds towards the past, so the remainder lies from 0 up to just under one second and is
  // never negative. It thus fits nine digits: a point, the digits and the terminating zero take 11
  // of the 16 bytes.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds);
  std::string text = UtcTime(seconds);  // "2026-12-20T12:31:04Z"
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09lld",
                static_cast<long long>(nanos.count()));
  // Goes in before the final Z. With 123456 ns the fraction is ".000123456", and
  // "2026-12-20T12:31:04Z" becomes "2026-12-20T12:31:04.000123456Z". The zero padding matters:
  // ".123456" would be a different time.
  text.insert(text.size() - 1, fraction);
  return text;
}

std::string ValidationAnswer(std::string_view clientId, std::string_view login,
                             std::string_view userId,
                             const std::vector<std::string>& scopes,
                             long long expiresIn) {
  // A flat object without the "data" list of the API's answers. The scopes become an array of
  // strings, [] when there are none, and expires_in is a number.
  return dumped({{"client_id", clientId},
                 {"login", login},
                 {"scopes", scopes},
                 {"user_id", userId},
                 {"expires_in", expiresIn}});
}

std::string UsersAnswer(std::string_view id, std::string_view login) {
  // The login doubles as the display name, and the creation time is fixed, so equal arguments give
  // equal text.
  return dumped({{"data",
                  {{{"id", id},
                    {"login", login},
                    {"display_name", login},
                    {"type", ""},
                    {"broadcaster_type", ""},
                    {"description", ""},
                    {"created_at", "2016-12-14T20:32:28Z"}}}}});
}

std::string SubscriptionAnswer(std::string_view id, std::string_view sessionId,
                               std::string_view broadcasterId,
                               std::string_view userId,
                               std::string_view createdAt) {
  // The condition names two users: the channel that is read and the account that reads it.
  return subscriptionAnswer(
      id, "channel.chat.message",
      {{"broadcaster_user_id", broadcasterId}, {"user_id", userId}}, sessionId,
      createdAt);
}

std::string RedemptionSubscriptionAnswer(std::string_view id,
                                         std::string_view sessionId,
                                         std::string_view broadcasterId,
                                         std::string_view rewardId,
                                         std::string_view createdAt) {
  json condition = {{"broadcaster_user_id", broadcasterId}};
  // With no reward the key is left out altogether, not written empty, so the condition then names
  // just the channel.
  if (!rewardId.empty()) condition["reward_id"] = rewardId;
  return subscriptionAnswer(
      id, "channel.channel_points_custom_reward_redemption.add",
      std::move(condition), sessionId, createdAt);
}

std::string RewardsAnswer(const std::vector<RewardFields>& rewards) {
  // An explicit array, so that an account without rewards gets "data":[] and not null.
  json data = json::array();
  for (const RewardFields& r : rewards) {
    data.push_back({{"broadcaster_id", r.broadcasterId},
                    {"broadcaster_login", r.broadcasterLogin},
                    {"broadcaster_name", r.broadcasterLogin},
                    {"id", r.id},
                    {"title", r.title},
                    {"prompt", r.prompt},
                    {"cost", r.cost},
                    {"image", nullptr},
                    {"background_color", "#9147FF"},
                    {"is_enabled", r.enabled},
                    {"is_user_input_required", false},
                    {"is_paused", r.paused},
                    {"is_in_stock", true},
                    {"should_redemptions_skip_request_queue", r.skipQueue},
                    {"redemptions_redeemed_current_stream", nullptr},
                    {"cooldown_expires_at", nullptr}});
  }
  return dumped({{"data", data}});
}

std::string RedemptionStatusAnswer(std::string_view id,
                                   const RewardFields& reward,
                                   std::string_view status) {
  // Describes the reward in short, without its enabled, paused or queue flags. The status is
  // copied as given, with no check that it is a known one.
  return dumped({{"data",
                  {{{"id", id},
                    {"broadcaster_id", reward.broadcasterId},
                    {"broadcaster_login", reward.broadcasterLogin},
                    {"reward",
                     {{"id", reward.id},
                      {"title", reward.title},
                      {"prompt", reward.prompt},
                      {"cost", reward.cost}}},
                    {"status", status}}}}});
}

std::string SentAnswer(std::string_view messageId) {
  return dumped({{"data", {{{"message_id", messageId}, {"is_sent", true}}}}});
}

std::string DroppedAnswer(std::string_view code, std::string_view message) {
  // Differs from the sent answer in is_sent and in the drop_reason object. The drop is told in the
  // body, so a client has to read is_sent and cannot go by the HTTP status.
  return dumped(
      {{"data",
        {{{"message_id", ""},
          {"is_sent", false},
          {"drop_reason", {{"code", code}, {"message", message}}}}}}});
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view StatusReason(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

std::string ErrorAnswer(int status, std::string_view message) {
  // Status 404 with "no such user" gives {"error":"Not Found","message":"no such
  // user","status":404}. A status missing from the list, such as 500, keeps its number and gets
  // "Error" as the reason.
  return dumped({{"error", StatusReason(status)},
                 {"status", status},
                 {"message", message}});
}

}  // namespace chorusdeck::practice
