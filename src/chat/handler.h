// The chat handler: reads the server's lines while a connection stands,
// shows them, answers the keep-alive and carries out the chat commands.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string_view>

#include "chat/bot.h"
#include "error.h"

namespace chorusdeck {

// The name the chat service gives itself in keep-alives and user prefixes.
inline constexpr std::string_view chatServerName = "tmi.twitch.tv";

// The chat-message line: groups nick, "PRIVMSG" and the (optional) text.
// ParseChatLine matches it by hand; a change to one needs the other, and the
// tests and the line-pattern fuzzer check that the two agree.
extern const RE2 MsgRegex;
// A command at the start of a message, after any spaces: groups the word and
// an argument. ParseCommand matches it by hand, held to it as ParseChatLine
// is to MsgRegex.
extern const RE2 CmdRegex;

// Prefix shown on a shortened overlong line.
inline constexpr size_t kShownOverlongBytes = 256;

struct ChatMessage {
  std::string_view userName;
  std::string_view msgType;
  std::string_view msg;  // empty when the line has no text part
};

// True only for exactly "PING :tmi.twitch.tv".
bool IsKeepAlive(std::string_view line);

// The chat message a line carries, if it matches MsgRegex.
std::optional<ChatMessage> ParseChatLine(std::string_view line);

// The command word of a message, if it matches CmdRegex: "!card" and
// "  !Card please" give "card" and "Card". Commands compare with
// SameCommand (settings/settings.h), in any letter case.
std::optional<std::string_view> ParseCommand(std::string_view msg);

// True for the service's answers to a login it refused.
bool IsLoginRejection(std::string_view line);

// True only for exactly ":tmi.twitch.tv RECONNECT", the service's notice
// that it will soon close the connection for maintenance.
bool IsReconnectRequest(std::string_view line);

// Watches the channel until the owner's !tbdown (returns success) or a read
// failure, which includes a connection silent for bot.IdleLimit and the
// service's reconnect notice (returns
// "bb.Bot.HandleChat: Failed to read line from channel. Disconnected.").
// Either way the connection has been closed with Disconnect.
[[nodiscard]] Status HandleChat(tuneBot& bot);

}  // namespace chorusdeck
