/*
 * Checks how an EventSub chat message becomes the ChatEvent used for chat, and which scopes a
 * login is still missing. Each conversion test starts from the same plain viewer's message,
 * changes a field or two and converts it for the channel "streamer" with id 111.
 */
#include "chat/eventsub/transport.h"

#include <gtest/gtest.h>

namespace chorusdeck {
namespace {

// Its room is 111, the id the tests pass as the channel's own, and its user 500 is not the owner,
// so unchanged it gives no roles.
EventSubChatMessage message() {
  EventSubChatMessage m;
  m.id = "m-1";
  m.userId = "500";
  m.login = "viewer";
  m.displayName = "Viewer";
  m.text = "!card";
  m.room = "111";
  m.roomLogin = "streamer";
  return m;
}

TEST(ChatEventOf, TakesRolesFromTheChannelsOwnBadgesAndTheOwnerById) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as none of the lambdas captures anything.
    void (*change)(EventSubChatMessage&);
    // The first flag is set by the owner's user id alone; the broadcaster's badge sets just the
    // second, as a moderator's does.
    ChatRoles roles;
    std::string_view sourceRoom;
    std::string_view room;
  };
  const Case cases[] = {
      {"a viewer", [](EventSubChatMessage&) {}, {}, "", "streamer"},
      {"a moderator",
       [](EventSubChatMessage& m) { m.moderator = true; },
       {false, true},
       "",
       "streamer"},
      {"the owner by id",
       [](EventSubChatMessage& m) { m.userId = "111"; },
       {true, true},
       "",
       "streamer"},
      {"the broadcaster's badge",
       [](EventSubChatMessage& m) { m.broadcaster = true; },
       {false, true},
       "",
       "streamer"},
      // Shared Chat: a moderator elsewhere is no one here; the source
      // channel is kept for the handler's rule.
      {"from another channel of a Shared Chat",
       [](EventSubChatMessage& m) { m.sourceRoom = "222"; },
       {},
       "222",
       "streamer"},
      {"a source that is this channel",
       [](EventSubChatMessage& m) { m.sourceRoom = "111"; },
       {},
       "",
       "streamer"},
      {"another channel altogether",
       [](EventSubChatMessage& m) {
         // The room's id and login change together: the event must carry the login of the
         // message's own room, not the channel passed in.
         m.room = "999";
         m.roomLogin = "elsewhere";
       },
       {},
       "",
       "elsewhere"},
  };
  for (const Case& c : cases) {
    // A fresh message for each row, so one row's change cannot leak into the next.
    EventSubChatMessage m = message();
    c.change(m);
    const ChatEvent event = ChatEventOf(m, "streamer", "111");
    EXPECT_EQ(event.kind, ChatEventKind::kMessage) << c.name;
    EXPECT_EQ(event.roles, c.roles) << c.name;
    EXPECT_EQ(event.sourceRoom, c.sourceRoom) << c.name;
    EXPECT_EQ(event.room, c.room) << c.name;
    EXPECT_EQ(event.id, "m-1") << c.name;
    EXPECT_FALSE(event.reply) << c.name;
    EXPECT_FALSE(event.plain) << c.name;  // escaped for the console
  }
}

TEST(ChatEventOf, MarksAReplySoThatItsMentionIsSkipped) {
  EventSubChatMessage m = message();
  m.text = "@someone !card";
  m.replyParent = "parent-1";
  const ChatEvent event = ChatEventOf(m, "streamer", "111");
  EXPECT_TRUE(event.reply);
  // The text keeps its mention; the reply flag is what tells a later reader to skip it.
  EXPECT_EQ(event.text, "@someone !card");
}

TEST(MissingEventSubScopes, NamesWhatTheLoginLacks) {
  // Holding the IRC scopes does not help: both EventSub scopes are still reported, joined with
  // "and". With nothing missing the result is empty.
  EXPECT_EQ(MissingEventSubScopes({"chat:read", "chat:edit"}),
            "user:read:chat and user:write:chat");
  EXPECT_EQ(MissingEventSubScopes({"user:write:chat", "chat:read"}),
            "user:read:chat");
  EXPECT_EQ(MissingEventSubScopes({"user:read:chat", "user:write:chat"}), "");
}

}  // namespace
}  // namespace chorusdeck
