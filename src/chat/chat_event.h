// What a transport hands the chat handler: one event of the chat, made from
// what the service sent (chat/irc/reader.h makes them from IRC lines). The
// handler acts on events alone, so another transport is another reader of
// events and another ChatSender (chat/sender.h) beside the IRC ones.
#pragma once

#include <string_view>

namespace chorusdeck {

enum class ChatEventKind {
  kNone,           // nothing the handler acts on (the transport showed it)
  kMessage,        // a chat message in a channel
  kNotice,         // the service's notice to a channel, of a message it
                   // did not post among others
  kClear,          // a time-out or ban of one user in a channel
  kKeepAlive,      // the service asks for an answer to see the link stands
  kReconnect,      // the service will close the connection soon
  kJoined,         // the service confirmed that the bot joined its channel
  kLoginRefused,   // the service refused the login
  kLoginAccepted,  // the service welcomed the login
};

// What the service says of a message's sender in the message's channel.
struct ChatRoles {
  // The channel's own account, by the service's ids. A login that is the
  // channel's name is its owner too; the handler compares that itself.
  bool owner = false;
  bool moderator = false;  // a moderator of the channel, or its owner
  friend bool operator==(const ChatRoles&, const ChatRoles&) = default;
};

// An event's parts are views into the transport's buffer, valid until its
// next read: making an event copies nothing. A part the kind does not use
// is empty. A transport may leave the message's id, display name, roles
// and source room empty when its text, after a reply's mention, is no
// command (ParseCommand, chat/handler.h): the handler reads them for
// commands alone, and the IRC reader spares the other lines the lookups.
struct ChatEvent {
  ChatEventKind kind = ChatEventKind::kNone;
  // kMessage: the message's id, for a reply to it; empty when it has none
  // the bot may send back (IsMessageId, chat/tags.h). kNotice: the notice's
  // kind ("msg_followersonly"), for RefusalReason (chat/handler.h).
  std::string_view id;
  // kMessage: the sender's login. kClear: the login of the user cleared.
  std::string_view login;
  // kMessage: how the sender is shown in the chat; empty: by the login.
  std::string_view displayName;
  ChatRoles roles;  // kMessage
  // kMessage: the message's text, empty for none. kNotice: the notice's.
  std::string_view text;
  // kMessage, kNotice, kClear: the channel's name (a login, without '#').
  std::string_view room;
  // kMessage: the id of the channel the message was typed in, when a
  // Shared Chat session brings it from another one; empty when typed in
  // `room`.
  std::string_view sourceRoom;
  // kClear: a time-out's length in seconds, as the service wrote it; empty
  // for a ban.
  std::string_view duration;
  // kMessage: typed as a reply to another message, so the text starts with
  // the mention the chat puts before a reply ('@', a login, a space).
  bool reply = false;
  // kMessage: the login and the text hold nothing the console would escape
  // (console/console.h IsPlainText), so they are shown as they are; false
  // is always safe.
  bool plain = false;
  friend bool operator==(const ChatEvent&, const ChatEvent&) = default;
};

}  // namespace chorusdeck
