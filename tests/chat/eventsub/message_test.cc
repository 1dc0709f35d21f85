#include "chat/eventsub/message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/eventsub_messages.h"

namespace chorusdeck {
namespace {

using testing::ChatFields;
using testing::ChatNotification;
using testing::RedemptionFields;
using testing::RedemptionNotification;

TEST(DecodeEventSubMessage, TellsTheSessionMessages) {
  const auto welcome =
      DecodeEventSubMessage(testing::WelcomeMessage("s-1", 30));
  ASSERT_TRUE(welcome) << welcome.error().message;
  EXPECT_EQ(welcome->kind, MessageKind::kWelcome);
  EXPECT_EQ(welcome->sessionId, "s-1");
  EXPECT_EQ(welcome->keepalive, std::chrono::seconds(30));

  const auto keepalive = DecodeEventSubMessage(testing::KeepaliveMessage());
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->kind, MessageKind::kKeepalive);
  EXPECT_FALSE(keepalive->metadataId.empty());

  const auto reconnect = DecodeEventSubMessage(
      testing::ReconnectMessage("s-1", "wss://elsewhere.example/ws?x=1"));
  ASSERT_TRUE(reconnect);
  EXPECT_EQ(reconnect->kind, MessageKind::kReconnect);
  EXPECT_EQ(reconnect->reconnectUrl, "wss://elsewhere.example/ws?x=1");

  const auto revoked = DecodeEventSubMessage(
      testing::RevocationMessage("authorization_revoked"));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->kind, MessageKind::kRevocation);
  EXPECT_EQ(revoked->revocationStatus, "authorization_revoked");
  EXPECT_EQ(revoked->subscriptionType, "channel.chat.message");
}

TEST(DecodeEventSubMessage, DecodesAChatMessage) {
  ChatFields fields;
  fields.metadataId = "meta-9";
  fields.messageId = "msg-9";
  fields.login = "Viewer_1";
  fields.name = "Viewer_1";
  fields.text = "!card please";
  fields.replyParent = "parent-3";
  const auto decoded = DecodeEventSubMessage(ChatNotification(fields));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->kind, MessageKind::kNotification);
  EXPECT_EQ(decoded->metadataId, "meta-9");
  ASSERT_TRUE(decoded->chat);
  EventSubChatMessage expected;
  expected.id = "msg-9";
  expected.userId = "500";
  expected.login = "viewer_1";
  expected.displayName = "Viewer_1";
  expected.text = "!card please";
  expected.room = "111";
  expected.roomLogin = "streamer";
  expected.replyParent = "parent-3";
  EXPECT_EQ(*decoded->chat, expected);
  EXPECT_FALSE(FromSharedChat(*decoded->chat));
}

TEST(DecodeEventSubMessage, TakesRolesFromBadgesAndNotFromSourceBadges) {
  struct Case {
    std::vector<std::string> badges;
    std::vector<std::string> sourceBadges;
    bool moderator;
    bool broadcaster;
  };
  const Case cases[] = {
      {{}, {}, false, false},
      {{"moderator"}, {}, true, false},
      {{"broadcaster", "subscriber"}, {}, false, true},
      {{"vip"}, {}, false, false},
      {{}, {"moderator", "broadcaster"}, false, false},
      {{"moderator"}, {"broadcaster"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.badges) + " / " +
                 ::testing::PrintToString(c.sourceBadges));
    ChatFields fields;
    fields.badges = c.badges;
    if (!c.sourceBadges.empty()) {
      fields.sourceRoom = "999";
      fields.sourceBadges = c.sourceBadges;
    }
    const auto decoded = DecodeEventSubMessage(ChatNotification(fields));
    ASSERT_TRUE(decoded && decoded->chat);
    EXPECT_EQ(decoded->chat->moderator, c.moderator);
    EXPECT_EQ(decoded->chat->broadcaster, c.broadcaster);
  }
}

TEST(DecodeEventSubMessage, TellsSharedChatBySourceBroadcaster) {
  struct Case {
    std::optional<std::string> sourceRoom;
    bool shared;
  };
  const Case cases[] = {
      {std::nullopt, false},  // null: at home
      {"111", false},         // the channel itself
      {"999", true},          // another channel of the Shared Chat
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sourceRoom.value_or("null"));
    ChatFields fields;
    fields.sourceRoom = c.sourceRoom;
    const auto decoded = DecodeEventSubMessage(ChatNotification(fields));
    ASSERT_TRUE(decoded && decoded->chat);
    EXPECT_EQ(FromSharedChat(*decoded->chat), c.shared);
  }
}

TEST(FromOwner, MatchesByIdWhenKnownElseByLogin) {
  EventSubChatMessage m;
  m.userId = "111";
  m.login = "streamer";
  EXPECT_TRUE(FromOwner(m, "Streamer", ""));
  EXPECT_FALSE(FromOwner(m, "other", ""));
  EXPECT_TRUE(FromOwner(m, "other", "111"));
  EXPECT_FALSE(FromOwner(m, "streamer", "222"));
  EXPECT_FALSE(FromOwner(m, "", ""));
}

TEST(DecodeEventSubMessage, RefusesWhatIsNotAMessage) {
  ChatFields badLogin;
  badLogin.login = "evil\x1b[2J";
  const std::string tooLarge =
      "{\"x\":\"" + std::string(kMaxEventSubMessageBytes, 'a') + "\"}";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "not a JSON object"},
      {"array", "[1]", "not a JSON object"},
      {"cut", R"({"metadata":{)", "not a JSON object"},
      {"no type", R"({"metadata":{"message_id":"1"}})",
       "no metadata.message_type or metadata.message_id"},
      {"type not text", R"({"metadata":{"message_id":"1","message_type":5}})",
       "no metadata.message_type or metadata.message_id"},
      {"welcome without session",
       R"({"metadata":{"message_id":"1","message_type":"session_welcome"},"payload":{}})",
       "a session message without payload.session.id"},
      {"reconnect without url",
       R"({"metadata":{"message_id":"1","message_type":"session_reconnect"},"payload":{"session":{"id":"s","reconnect_url":null}}})",
       "a session_reconnect without its reconnect_url"},
      {"chat without text",
       R"({"metadata":{"message_id":"1","message_type":"notification","subscription_type":"channel.chat.message","subscription_version":"1"},"payload":{"event":{"message_id":"m","chatter_user_id":"1","chatter_user_login":"a","broadcaster_user_id":"2","message":{"text":7}}}})",
       "a channel.chat.message lacks message_id, chatter_user_id, "
       "chatter_user_login, broadcaster_user_id or message.text"},
      {"bad login", ChatNotification(badLogin),
       "a channel.chat.message names a chatter by a malformed login"},
      {"too large", tooLarge, "larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = DecodeEventSubMessage(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "EventSub message: " + c.error);
  }
}

TEST(DecodeEventSubMessage, MatchesMessageTypesExactly) {
  for (const char* type : {"reconnect", "welcome", "Session_Welcome",
                           "session_welcome ", "keepalive"}) {
    SCOPED_TRACE(type);
    const auto decoded = DecodeEventSubMessage(
        std::string(R"({"metadata":{"message_id":"1","message_type":")") +
        type +
        R"("},"payload":{"session":{"id":"s","reconnect_url":"wss://x"}}})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, MessageKind::kUnknown);
  }
  // Another subscription's notification carries no chat message.
  const auto other = DecodeEventSubMessage(
      R"({"metadata":{"message_id":"1","message_type":"notification","subscription_type":"channel.chat.clear","subscription_version":"1"},"payload":{"event":{}}})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, MessageKind::kNotification);
  EXPECT_FALSE(other->chat);
}

TEST(DecodeEventSubMessage, DecodesARedemption) {
  RedemptionFields fields;
  fields.metadataId = "meta-r9";
  fields.id = "17fa2df1-ad76-4804-bfa5-a40ef63efe63";
  fields.login = "Viewer_2";
  fields.name = "Viewer_2";
  fields.userInput = "a sad one, please";
  const auto decoded = DecodeEventSubMessage(RedemptionNotification(fields));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->kind, MessageKind::kNotification);
  EXPECT_EQ(decoded->metadataId, "meta-r9");
  EXPECT_FALSE(decoded->chat);
  ASSERT_TRUE(decoded->redemption);
  EventSubRedemption expected;
  expected.id = "17fa2df1-ad76-4804-bfa5-a40ef63efe63";
  expected.userId = "500";
  expected.login = "viewer_2";
  expected.displayName = "Viewer_2";
  expected.userInput = "a sad one, please";
  expected.status = "unfulfilled";
  expected.rewardId = "reward-1";
  expected.rewardTitle = "Redeem a card";
  expected.broadcasterId = "111";
  EXPECT_EQ(*decoded->redemption, expected);
  // A chat message carries no redemption.
  const auto chat = DecodeEventSubMessage(ChatNotification({}));
  ASSERT_TRUE(chat);
  EXPECT_FALSE(chat->redemption);
}

TEST(DecodeEventSubMessage, TakesARedemptionsOptionalTextsAsGivenOrEmpty) {
  // The texts a viewer writes come as they are, to be shown with
  // VisibleText; a member that is missing or not text is empty.
  const std::string event =
      R"("id":"r","user_id":"5","user_login":"v","broadcaster_user_id":"1",)";
  struct Case {
    std::string name;
    std::string members;  // after the required ones
    std::string userInput, displayName, status, rewardTitle;
  };
  const Case cases[] = {
      {"none", R"("reward":{"id":"w"})", "", "", "", ""},
      {"not text",
       R"("user_input":5,"user_name":null,"status":[],"reward":{"id":"w","title":{}})",
       "", "", "", ""},
      {"controls kept for the printer",
       "\"user_input\":\"\\u001b[2J\\u202e\",\"user_name\":\"V\\u0007\","
       "\"status\":\"fulfilled\",\"reward\":{\"id\":\"w\",\"title\":"
       "\"\\u009b\"}",
       "\x1b[2J\xe2\x80\xae", "V\a", "fulfilled", "\xc2\x9b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = DecodeEventSubMessage(
        R"({"metadata":{"message_id":"1","message_type":"notification","subscription_type":"channel.channel_points_custom_reward_redemption.add","subscription_version":"1"},"payload":{"event":{)" +
        event + c.members + "}}}");
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_TRUE(decoded->redemption);
    EXPECT_EQ(decoded->redemption->userInput, c.userInput);
    EXPECT_EQ(decoded->redemption->displayName, c.displayName);
    EXPECT_EQ(decoded->redemption->status, c.status);
    EXPECT_EQ(decoded->redemption->rewardTitle, c.rewardTitle);
  }
}

TEST(DecodeEventSubMessage, RefusesARedemptionItCannotUse) {
  const auto without = [](const char* member) {
    auto event = nlohmann::json::parse(RedemptionNotification({}));
    event["payload"]["event"].erase(member);
    return event.dump();
  };
  const auto withLogin = [](std::string login) {
    RedemptionFields fields;
    fields.login = std::move(login);
    return RedemptionNotification(fields);
  };
  auto rewardIdNumber = nlohmann::json::parse(RedemptionNotification({}));
  rewardIdNumber["payload"]["event"]["reward"]["id"] = 7;
  const std::string lacks =
      "a redemption lacks id, user_id, user_login, broadcaster_user_id or "
      "reward.id";
  const std::string badLogin =
      "a redemption names its viewer by a malformed login";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"no id", without("id"), lacks},
      {"no user_id", without("user_id"), lacks},
      {"no user_login", without("user_login"), lacks},
      {"no broadcaster", without("broadcaster_user_id"), lacks},
      {"no reward", without("reward"), lacks},
      {"a reward id that is no text", rewardIdNumber.dump(), lacks},
      {"a login with controls", withLogin("evil[2J"), badLogin},
      {"an empty login", withLogin(""), badLogin},
      {"a login of 26", withLogin(std::string(26, 'a')), badLogin},
      {"a login with a space", withLogin("a b"), badLogin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = DecodeEventSubMessage(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "EventSub message: " + c.error);
  }
  // Another version, or a revocation of the type, carries none and is no
  // failure.
  auto version2 = nlohmann::json::parse(without("id"));
  version2["metadata"]["subscription_version"] = "2";
  const auto other = DecodeEventSubMessage(version2.dump());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->redemption);
}

TEST(DecodeEventSubMessage, BoundsTheKeepalive) {
  struct Case {
    std::string value;
    std::chrono::seconds keepalive;
  };
  const Case cases[] = {
      {"10", std::chrono::seconds(10)},
      {"-5", std::chrono::seconds(0)},
      {"99999999999", std::chrono::seconds(3600)},
      {"\"10\"", std::chrono::seconds(0)},
      {"1.5", std::chrono::seconds(0)},
      {"null", std::chrono::seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto decoded = DecodeEventSubMessage(
        R"({"metadata":{"message_id":"1","message_type":"session_welcome"},"payload":{"session":{"id":"s","keepalive_timeout_seconds":)" +
        c.value + "}}}");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->keepalive, c.keepalive);
  }
}

}  // namespace
}  // namespace chorusdeck
