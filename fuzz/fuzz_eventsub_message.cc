// Fuzzes the EventSub message decoder: any bytes must decode or fail
// without a crash, and what decodes must agree with a plain reading of the
// same JSON through JSON pointers: the kind from the exact message type,
// the chat message's members as given (the login in lower case and made
// of login bytes only), the roles from badges alone, never from
// source_badges, and the redemption's members as given (its viewer's login
// checked as the chatter's).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "chat/eventsub/message.h"
#include "chat_checks.h"

namespace {

using chorusdeck::MessageKind;
using chorusdeck::fuzzing::check;
using nlohmann::json;

// The text at `pointer` in `document`, or "" when there is none.
std::string textAt(const json& document, const char* pointer) {
  // The document is const, so the lookup cannot create a missing member: contains has to confirm
  // the path before operator[] follows it.
  const json::json_pointer at(pointer);
  if (!document.contains(at)) return "";
  const json& value = document[at];
  // An absent member and one that is not text both read as "". A message_id of 5, for example,
  // reads as "", so a message that decodes with it must carry an empty id.
  return value.is_string() ? value.get<std::string>() : "";
}

// True when at least one object in the array has exactly this set_id. A missing list or one that
// is not an array counts as no badges, and elements that are not objects are passed over.
bool hasBadge(const json& document, const char* pointer, const char* set) {
  const json::json_pointer at(pointer);
  if (!document.contains(at) || !document[at].is_array()) return false;
  for (const json& badge : document[at]) {
    // The order matters: operator[] on a const value needs an object that holds the key. A set_id
    // that is not text compares unequal to the name.
    if (badge.is_object() && badge.contains("set_id") &&
        badge["set_id"] == set) {
      return true;
    }
  }
  return false;
}

// The match is exact, case included: "Notification", or the "" that textAt gives for a missing
// type, is kUnknown.
MessageKind kindOf(const std::string& type) {
  if (type == "session_welcome") return MessageKind::kWelcome;
  if (type == "session_keepalive") return MessageKind::kKeepalive;
  if (type == "notification") return MessageKind::kNotification;
  if (type == "session_reconnect") return MessageKind::kReconnect;
  if (type == "revocation") return MessageKind::kRevocation;
  return MessageKind::kUnknown;
}

// Lowers ASCII letters only, whatever the locale, so the bytes of a multi-byte UTF-8 character
// stay as they are.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A decoded login: the one at `pointer`, lowered, of 1 to 25 login bytes.
void checkLogin(const std::string& login, const json& document,
                const char* pointer) {
  // "Alice_1" in the document must come out as "alice_1". A missing login reads as "" and would
  // match an empty one here, so the length check below is what requires it to be present.
  check(login == lowered(textAt(document, pointer)), "the login differs");
  check(!login.empty() && login.size() <= 25, "the login's length");
  for (const char c : login) {
    check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_',
          "a login byte that is not one");
  }
}

void checkRedemption(const chorusdeck::EventSubRedemption& redemption,
                     const json& document) {
  // The version must be the text "1"; a number 1 reads as "" and does not match.
  check(textAt(document, "/metadata/subscription_type") ==
                "channel.channel_points_custom_reward_redemption.add" &&
            textAt(document, "/metadata/subscription_version") == "1",
        "a redemption from another message");
  check(
      redemption.id == textAt(document, "/payload/event/id") &&
          redemption.userId == textAt(document, "/payload/event/user_id") &&
          redemption.displayName ==
              textAt(document, "/payload/event/user_name") &&
          redemption.userInput ==
              textAt(document, "/payload/event/user_input") &&
          redemption.status == textAt(document, "/payload/event/status") &&
          redemption.rewardId == textAt(document, "/payload/event/reward/id") &&
          redemption.rewardTitle ==
              textAt(document, "/payload/event/reward/title") &&
          redemption.broadcasterId ==
              textAt(document, "/payload/event/broadcaster_user_id"),
      "a redemption's member differs");
  // The members it needs are there, as text.
  for (const char* pointer :
       {"/payload/event/id", "/payload/event/user_id",
        "/payload/event/broadcaster_user_id", "/payload/event/reward/id"}) {
    // The comparison above cannot tell a missing member from an empty one, since both read as "".
    // This looks at the document itself; a member present as "" still passes.
    const json::json_pointer at(pointer);
    check(document.contains(at) && document[at].is_string(),
          "a redemption without a member it needs");
  }
  checkLogin(redemption.login, document, "/payload/event/user_login");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto decoded = chorusdeck::DecodeEventSubMessage(input);
  // With exceptions off, invalid JSON gives a discarded value instead of a throw that would end
  // the run.
  const json document = json::parse(input, nullptr, false);
  // A failure is accepted for any input; only the start of its text is checked, and the parsed
  // document is not consulted.
  if (!decoded) {
    check(decoded.error().message.starts_with("EventSub message: "),
          "a failure does not name the decoder");
    return 0;
  }
  // The pointer reads below rely on this. The parse keeps the last value of a repeated key, so the
  // decoder has to settle on the same one.
  check(!document.is_discarded() && document.is_object(),
        "something other than an object decoded");
  check(decoded->kind == kindOf(textAt(document, "/metadata/message_type")),
        "the kind is not the exact message type's");
  check(decoded->metadataId == textAt(document, "/metadata/message_id"),
        "the metadata id differs");
  if (decoded->kind == MessageKind::kReconnect) {
    // The URL must also be non-empty, because a missing one would read as "" and equal an empty
    // result.
    check(!decoded->reconnectUrl.empty() &&
              decoded->reconnectUrl ==
                  textAt(document, "/payload/session/reconnect_url"),
          "the reconnect URL differs");
  }
  check(!(decoded->chat && decoded->redemption),
        "a chat message and a redemption at once");
  if (decoded->redemption) {
    check(decoded->kind == MessageKind::kNotification,
          "a redemption from another kind");
    checkRedemption(*decoded->redemption, document);
  }
  // Messages with neither part, such as a keepalive, are done here.
  if (!decoded->chat) return 0;
  check(decoded->kind == MessageKind::kNotification &&
            textAt(document, "/metadata/subscription_type") ==
                "channel.chat.message",
        "a chat message from another message");
  const chorusdeck::EventSubChatMessage& chat = *decoded->chat;
  // Members absent from the event, such as the reply's parent outside a reply, must be empty in
  // the result.
  check(
      chat.id == textAt(document, "/payload/event/message_id") &&
          chat.userId == textAt(document, "/payload/event/chatter_user_id") &&
          chat.text == textAt(document, "/payload/event/message/text") &&
          chat.room == textAt(document, "/payload/event/broadcaster_user_id") &&
          chat.sourceRoom ==
              textAt(document, "/payload/event/source_broadcaster_user_id") &&
          chat.replyParent ==
              textAt(document, "/payload/event/reply/parent_message_id"),
      "a chat message's member differs");
  checkLogin(chat.login, document, "/payload/event/chatter_user_login");
  // Equality catches both directions: a role without its badge and a badge without its role. With
  // only a "moderator" badge, moderator must be true and broadcaster false.
  check(chat.moderator ==
            hasBadge(document, "/payload/event/badges", "moderator"),
        "the moderator role is not the badges'");
  check(chat.broadcaster ==
            hasBadge(document, "/payload/event/badges", "broadcaster"),
        "the broadcaster role is not the badges'");
  return 0;
}
