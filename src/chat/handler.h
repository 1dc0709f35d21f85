// The chat handler: acts on the chat's events (chat/chat_event.h), answers
// the keep-alive and carries out the chat commands; and the IRC watch,
// which reads the server's lines while a connection stands and hands the
// handler their events (chat/irc/reader.h).
#pragma once

#include <optional>
#include <string_view>

#include "chat/bot.h"
#include "chat/chat_event.h"
#include "chat/reply_desk.h"
#include "error.h"

namespace chorusdeck {

// The name the chat service gives itself in keep-alives and user prefixes.
inline constexpr std::string_view chatServerName = "tmi.twitch.tv";

// The service's lines the watch compares every line with, spelt out so that
// the compiler compares them in place; chat/handler.cc checks that each
// names chatServerName.
inline constexpr std::string_view kKeepAliveLine = "PING :tmi.twitch.tv";
inline constexpr std::string_view kReconnectLine = ":tmi.twitch.tv RECONNECT";
inline constexpr std::string_view kWelcomeStart = ":tmi.twitch.tv 001 ";
inline constexpr std::string_view kLoginFailedLine =
    ":tmi.twitch.tv NOTICE * :Login authentication failed";
inline constexpr std::string_view kBadAuthLine =
    ":tmi.twitch.tv NOTICE * :Improperly formatted auth";

// The chat-message line, after its tag block (chat/tags.h): groups nick,
// "PRIVMSG" and the (optional) text. The pattern of the line as text, read
// as bytes (Latin-1): ParseChatLine matches it by hand; a change to one
// needs the other, and the tests and the line-pattern fuzzer compile it and
// check that the two agree.
inline constexpr std::string_view MsgRegex =
    R"(^:(\w+)!\w+@\w+\.tmi\.twitch\.tv (PRIVMSG) #\w+(?: :(.*))?$)";
// A command at the start of a message, after any spaces: groups the word and
// an argument. ParseCommand matches it by hand, held to it as ParseChatLine
// is to MsgRegex.
inline constexpr std::string_view CmdRegex = R"(^ *!(\w+)\s?(\w+)?)";

// Prefix shown on a shortened overlong line.
inline constexpr size_t kShownOverlongBytes = 256;

struct ChatMessage {
  std::string_view userName;
  std::string_view msgType;
  std::string_view msg;      // empty when the line has no text part
  std::string_view channel;  // without '#'
};

// True for the service's own lines, which start ":tmi.twitch.tv "; chat
// messages start with a user's.
inline bool IsFromService(std::string_view line) {
  return line.size() >= chatServerName.size() + 2 && line[0] == ':' &&
         line.substr(1, chatServerName.size()) == chatServerName &&
         line[chatServerName.size() + 1] == ' ';
}

// True only for exactly "PING :tmi.twitch.tv".
inline bool IsKeepAlive(std::string_view line) {
  return line == kKeepAliveLine;
}

// The chat message a line carries, if it matches MsgRegex. A line with tags
// matches nothing: give it the TaggedLine's rest.
std::optional<ChatMessage> ParseChatLine(std::string_view line);

// The command word of a message, if it matches CmdRegex: "!card" and
// "  !Card please" give "card" and "Card". Commands compare with
// SameCommand (settings/settings.h), in any letter case.
std::optional<std::string_view> ParseCommand(std::string_view msg);

// True for the service's answers to a login it refused.
inline bool IsLoginRejection(std::string_view line) {
  return line == kLoginFailedLine || line == kBadAuthLine;
}

// True for the service's confirmation that `nick` has joined `channel`
// (without '#'): the echo of the JOIN, ":<nick>!<user>@<host> JOIN
// #<channel>", or a line of the names list it sends then,
// "<prefix> 353 <nick> <=|*|@> #<channel> :<names>" or
// "<prefix> 366 <nick> #<channel> :<text>". The service writes the names in
// lower case: they compare in ASCII letter case. A line with tags matches
// nothing: give it the TaggedLine's rest.
bool ConfirmsJoin(std::string_view line, std::string_view nick,
                  std::string_view channel);

// True for the service's welcome, ":tmi.twitch.tv 001 <nick> :<text>": the
// login was accepted.
inline bool IsWelcome(std::string_view line) {
  return line.starts_with(kWelcomeStart);
}

// True only for exactly ":tmi.twitch.tv RECONNECT", the service's notice
// that it will soon close the connection for maintenance.
inline bool IsReconnectRequest(std::string_view line) {
  return line == kReconnectLine;
}

// True for the service's grant of the capabilities the bot asks for:
// ":tmi.twitch.tv CAP <target> ACK :" and a list that holds twitch.tv/tags.
bool IsCapabilityGrant(std::string_view line);

// `msg` without the mention the chat puts before a message typed as a reply
// ("@alice !card" gives "!card"): '@', a login and one space. Any other
// text comes back whole. For messages with a reply-parent-msg-id tag.
std::string_view DropReplyMention(std::string_view msg);

// In plain words, why the service did not post the bot's message, for the
// msg-id of its NOTICE ("msg_followersonly": "the chat is in
// followers-only mode"); nothing for an id that says no such thing.
std::optional<std::string_view> RefusalReason(std::string_view msgId);

// What a chat message's `tags` (a TaggedLine's block, empty for none) and
// its sender's `login` tell of the sender, for `channel`:
// the channel's owner: the login is the channel's name, or the tags'
// room-id is their user-id;
bool IsChannelOwner(std::string_view login, std::string_view channel,
                    std::string_view tags);
// the tags' room-id is their user-id, whatever the login;
bool IsRoomOwner(std::string_view tags);
// a moderator: the broadcaster or moderator badge, or mod=1;
bool IsModerator(std::string_view tags);
// from another channel of a Shared Chat session: a source-room-id that is
// not the room-id.
bool IsFromOtherChannel(std::string_view tags);

// The user whose messages ":tmi.twitch.tv CLEARCHAT #<channel> :<user>"
// clears (a time-out or a ban); nothing for another line or channel, or a
// CLEARCHAT of the whole chat.
std::optional<std::string_view> ClearedUser(std::string_view line,
                                            std::string_view channel);

// A card asked for with channel points (`redemption`, its id) by `login`,
// shown as `name`: dealt as !card is, through the same pause, cooldown and
// queue, as a plain message (a redemption has no message to answer) that
// names the viewer: "@login " before the reply, unless the template holds
// {nick}. True when the card was taken (sent, or queued: its reply's
// redemption is in bot.replies.waiting); false when refused, after the
// refusal's line.
bool DealRedeemedCard(tuneBot& bot, const ReplyOutlet& out,
                      std::string_view login, std::string_view name,
                      std::string_view redemption);

// What the transport's loop does after an event.
enum class ChatStep {
  kGoOn,
  kShutDown,   // the owner's !tbdown: end the run (ShutDown)
  kReconnect,  // the service's reconnect notice: leave the connection
};

// Acts on one event of the chat, whatever transport read it, sending
// through `out` (the desk's outlet on that transport): shows a message in
// green ("[<stamp>] <login>: <text>") and carries out its command (a card,
// !cardpause and !cardresume from the owner or a moderator, the owner's
// !tbdown: kShutDown, after its cyan line); answers a keep-alive with
// out.sender; a notice of a message the service did not post in the
// channel goes to the reply desk (RefusalReason); the time-out or ban of
// the bot's account is said in yellow; a reconnect request is said in
// yellow and gives kReconnect; a confirmed join prints "Joined"; a refused
// login is explained once. Commands from another room than bot.Channel,
// and from another channel of a Shared Chat session, are not obeyed (the
// latter's cards are dealt with SharedChat::kAll). Never fails: a failed
// write shows up as the transport's next read's failure.
[[nodiscard]] ChatStep ActOnEvent(tuneBot& bot, const ReplyOutlet& out,
                                  const ChatEvent& event);

// Watches the channel until the owner's !tbdown or a stop request on
// bot.stopFd (returns success, after ShutDown or StopOnRequest) or a read
// failure, which includes a connection silent for bot.options.IdleLimit and the
// service's reconnect notice (returns
// "bb.Bot.HandleChat: Failed to read line from channel. Disconnected.").
// Either way the connection has been closed with Disconnect. Once the
// service grants the tags (IsCapabilityGrant), lines are read after their
// tag block and shown without it (whole with bot.options.showTags); a line
// whose block is over kMaxTagBlockBytes is shown shortened and matches nothing.
// The service's confirmation of the join (ConfirmsJoin) prints the yellow
// "Joined #<channel> as @<nick>!", once a connection; none within
// bot.options.JoinConfirmLimit of JoinChannel draws one warning naming the
// channel and where its name came from (bot.options.ChannelSource). A refused
// login (IsLoginRejection) is explained once until a login is accepted (the
// welcome or a confirmed join), however often it is refused meanwhile.
[[nodiscard]] Status HandleChat(tuneBot& bot);

}  // namespace chorusdeck
