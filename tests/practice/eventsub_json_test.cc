// The stand-in's EventSub messages and API answers, read back with the
// bot's own decoder and the services' shapes.
#include "practice/eventsub_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <string>

#include "chat/eventsub/message.h"
#include "practice/api_stand_in.h"
#include "practice/practice.h"
#include "times/times.h"

namespace chorusdeck::practice {
namespace {

using nlohmann::json;

bool uuidShaped(const std::string& id) {
  // Static, so the pattern is compiled once. The third group must start with 4 and the fourth with
  // 8, 9, a or b, the version and variant digits of a random UUID; upper-case hex fails.
  static const std::regex kUuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // regex_match must cover the whole string, so an id with anything before or after it fails.
  return std::regex_match(id, kUuid);
}

// Each kind of typed chat message reaches the bot as the service would
// deliver it: who speaks, with which roles, in which channel.
TEST(TypedMessage, IsReadByTheBotAsTheTypedLineMeantIt) {
  struct Case {
    std::string line;
    std::string login;
    std::string name;
    std::string userId;  // empty: PracticeUserId(login)
    bool broadcaster;
    bool moderator;
    std::string text;
  };
  // Serves twice: as the user id expected of the owner's lines and as the room expected of every
  // line.
  const std::string channelId = PracticeUserId("lanternhall");
  const Case cases[] = {
      {"!card", "viewer", "viewer", "", false, false, "!card"},
      {"/as Alice !card please", "alice", "Alice", "", false, false,
       "!card please"},
      {"/mod mo !cardpause", "mo", "mo", "", false, true, "!cardpause"},
      {"/owner !tbdown", "lanternhall", "lanternhall", channelId, true, false,
       "!tbdown"},
      // Speaking as the channel's login is speaking as its owner.
      {"/as lanternhall hi", "lanternhall", "lanternhall", channelId, true,
       false, "hi"},
      {"caf\xc3\xa9 \xe2\x80\xae", "viewer", "viewer", "", false, false,
       "caf\xc3\xa9 \xe2\x80\xae"},
  };
  // The fixed seed makes a failure repeatable. One generator runs through all the cases: seeded
  // anew inside the loop, it would start the same sequence again and the freshness checks would
  // fail.
  std::mt19937_64 ids(7);
  // Holds message ids and metadata ids together, so the six cases must yield twelve different ids.
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto action = ParseInput(c.line);
    // Fatal, because the next statement dereferences the action; the first bad case ends the whole
    // test.
    ASSERT_TRUE(action) << action.error().message;
    const ChatFields fields =
        TypedMessage(*action, "lanternhall", channelId, ids, EventSubTime());
    const auto decoded = DecodeEventSubMessage(ChatNotification(fields));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->kind, MessageKind::kNotification);
    EXPECT_EQ(decoded->subscriptionType, "channel.chat.message");
    ASSERT_TRUE(decoded->chat);
    const EventSubChatMessage& chat = *decoded->chat;
    EXPECT_EQ(chat.login, c.login);
    EXPECT_EQ(chat.displayName, c.name);
    EXPECT_EQ(chat.userId,
              c.userId.empty() ? PracticeUserId(c.login) : c.userId);
    EXPECT_EQ(chat.broadcaster, c.broadcaster);
    EXPECT_EQ(chat.moderator, c.moderator);
    EXPECT_EQ(chat.text, c.text);
    EXPECT_EQ(chat.room, channelId);
    EXPECT_EQ(chat.roomLogin, "lanternhall");
    EXPECT_FALSE(FromSharedChat(chat));
    // Ownership must agree with the broadcaster role: true for /owner and for /as lanternhall,
    // false for /mod mo, whose moderator role does not make him the owner.
    EXPECT_EQ(FromOwner(chat, "lanternhall", channelId), c.broadcaster);
    EXPECT_TRUE(uuidShaped(chat.id)) << chat.id;
    EXPECT_TRUE(uuidShaped(decoded->metadataId)) << decoded->metadataId;
    // One id names the chat message, the other the envelope that carries it; a reply needs the
    // first.
    EXPECT_NE(chat.id, decoded->metadataId);
    // Fresh for every message.
    EXPECT_TRUE(seen.insert(chat.id).second);
    EXPECT_TRUE(seen.insert(decoded->metadataId).second);
  }
}

TEST(SessionMessages, AreReadByTheBotAsTheServiceMeansThem) {
  const std::string now = EventSubTime();
  const auto welcome =
      DecodeEventSubMessage(WelcomeMessage("m-1", "session-9", 30, now));
  ASSERT_TRUE(welcome) << welcome.error().message;
  EXPECT_EQ(welcome->kind, MessageKind::kWelcome);
  EXPECT_EQ(welcome->sessionId, "session-9");
  // The builder takes a bare 30, and the decoder must read it as seconds.
  EXPECT_EQ(welcome->keepalive, std::chrono::seconds(30));
  EXPECT_EQ(welcome->metadataId, "m-1");

  const auto keepalive = DecodeEventSubMessage(KeepaliveMessage("m-2", now));
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->kind, MessageKind::kKeepalive);
  EXPECT_EQ(keepalive->metadataId, "m-2");

  // The URL is only carried and compared as text; nothing is dialled.
  const auto reconnect = DecodeEventSubMessage(
      ReconnectMessage("m-3", "session-9", "ws://127.0.0.1:1/ws", now));
  ASSERT_TRUE(reconnect);
  EXPECT_EQ(reconnect->kind, MessageKind::kReconnect);
  EXPECT_EQ(reconnect->reconnectUrl, "ws://127.0.0.1:1/ws");

  const auto revoked = DecodeEventSubMessage(
      RevocationMessage("m-4", "authorization_revoked", now));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->kind, MessageKind::kRevocation);
  EXPECT_EQ(revoked->revocationStatus, "authorization_revoked");
}

// RFC 3339 in UTC with nanoseconds, as the service stamps its messages.
TEST(EventSubTime, IsRfc3339WithNanoseconds) {
  const std::string now = EventSubTime();
  // Exactly nine fraction digits and a closing Z are required; an offset such as +00:00 fails.
  EXPECT_TRUE(std::regex_match(
      now, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                      "\\.[0-9]{9}Z")))
      << now;
  // The pattern checks digits only and would let a month of 13 through; the parse catches such
  // values.
  EXPECT_TRUE(ParseUtcTime(now)) << now;
}

TEST(ApiAnswers, HaveTheServicesShape) {
  const json validation = json::parse(
      ValidationAnswer("client", "chorusdeck", "123", kPracticeScopes, 3600));
  EXPECT_EQ(validation["client_id"], "client");
  EXPECT_EQ(validation["login"], "chorusdeck");
  EXPECT_EQ(validation["user_id"], "123");
  EXPECT_EQ(validation["expires_in"], 3600);
  // JSON arrays compare element by element, so the order of the scopes counts as well as their
  // names.
  EXPECT_EQ(validation["scopes"], json({"chat:read", "chat:edit",
                                        "user:read:chat", "user:write:chat"}));
  const json users = json::parse(UsersAnswer("42", "lanternhall"));
  EXPECT_EQ(users["data"][0]["id"], "42");
  EXPECT_EQ(users["data"][0]["login"], "lanternhall");
  // The arguments are all strings and easy to swap; the checks below pin the session id to s-1 and
  // the broadcaster to 42, not 123.
  const json subscription =
      json::parse(SubscriptionAnswer("sub", "s-1", "42", "123", "t"));
  EXPECT_EQ(subscription["data"][0]["status"], "enabled");
  EXPECT_EQ(subscription["data"][0]["transport"]["session_id"], "s-1");
  EXPECT_EQ(subscription["data"][0]["condition"]["broadcaster_user_id"], "42");
  const json sent = json::parse(SentAnswer("m-9"));
  EXPECT_EQ(sent["data"][0]["message_id"], "m-9");
  EXPECT_EQ(sent["data"][0]["is_sent"], true);
  // A dropped message has the same outer shape as a sent one; is_sent tells them apart, and the
  // reason is there only to explain.
  const json dropped = json::parse(DroppedAnswer("code", "why"));
  EXPECT_EQ(dropped["data"][0]["is_sent"], false);
  EXPECT_EQ(dropped["data"][0]["drop_reason"]["message"], "why");
  const json refused = json::parse(ErrorAnswer(401, "invalid access token"));
  // The caller passes only the status and the message; the error's name is derived from 401.
  EXPECT_EQ(refused["error"], "Unauthorized");
  EXPECT_EQ(refused["status"], 401);
  EXPECT_EQ(refused["message"], "invalid access token");
}

// Any bytes typed make valid JSON: a broken UTF-8 sequence is replaced.
TEST(ChatNotification, KeepsBrokenTextValidJson) {
  ChatFields fields;
  fields.metadataId = "m";
  fields.messageId = "i";
  fields.userId = "1";
  fields.login = "viewer";
  fields.room = "2";
  // The byte ff can never occur in UTF-8, and c3 opens a two-byte sequence that the text ends
  // before completing.
  fields.text = "a\xff\xc3";
  const auto decoded = DecodeEventSubMessage(ChatNotification(fields));
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_TRUE(decoded->chat);
  // Only the intact start is checked, so the test does not fix how many replacement characters
  // follow it.
  EXPECT_TRUE(decoded->chat->text.starts_with("a"));
}

}  // namespace
}  // namespace chorusdeck::practice
