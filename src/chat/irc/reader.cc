#include "chat/irc/reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "chat/handler.h"
#include "console/console.h"

namespace chorusdeck {
namespace {

// The service's own lines start so; chat messages start with a user's.
const std::string kFromService = ":" + std::string(chatServerName) + " ";

// Shows a line too long to keep: its start, cut on a character boundary.
void echoOverlong(const Line& line) {
  size_t cut = std::min(line.text.size(), kShownOverlongBytes);
  while (cut > 0 && cut < line.text.size() &&
         (static_cast<unsigned char>(line.text[cut]) & 0xc0) == 0x80) {
    --cut;
  }
  printYellow("[%s] %s... (line of %d bytes, shortened)\n", timeStamp(),
              VisibleText(line.text.substr(0, cut)), line.length);
}

// "<room> :<rest>" after a command's '#': the room and the rest, or
// nothing.
std::optional<std::pair<std::string_view, std::string_view>> roomAndRest(
    std::string_view params) {
  const size_t space = params.find(' ');
  if (space == std::string_view::npos || params.substr(space, 2) != " :") {
    return std::nullopt;
  }
  return std::pair{params.substr(0, space), params.substr(space + 2)};
}

// The service's lines that concern the bot itself: the grant of the tags,
// a notice to a channel, a time-out or ban. Most of the service's lines
// are none of these, and the command's start says so.
// They fill the one event a line makes in place: a copy of it a line would
// cost the flood a tenth of its time.
void serviceEvent(tuneBot& bot, std::string_view tags, std::string_view line,
                  ChatEvent& event) {
  const std::string_view command = line.substr(kFromService.size());
  if (command.starts_with("CAP ")) {
    if (IsCapabilityGrant(line)) bot.session.tagsGranted = true;
    return;
  }
  // ":tmi.twitch.tv NOTICE #<channel> :..." with a msg-id tag.
  constexpr std::string_view notice = "NOTICE #";
  if (command.starts_with(notice)) {
    const auto parts = roomAndRest(command.substr(notice.size()));
    if (!parts) return;
    event.kind = ChatEventKind::kNotice;
    event.room = parts->first;
    event.text = parts->second;
    if (!tags.empty()) event.id = FindTag(tags, "msg-id").value_or("");
    return;
  }
  // ":tmi.twitch.tv CLEARCHAT #<channel> :<user>"; without the user, the
  // whole chat is cleared, which concerns no one account.
  constexpr std::string_view clear = "CLEARCHAT #";
  if (!command.starts_with(clear)) return;
  const auto parts = roomAndRest(command.substr(clear.size()));
  if (!parts || parts->second.empty()) return;
  event.kind = ChatEventKind::kClear;
  event.room = parts->first;
  event.login = parts->second;
  event.duration = FindTag(tags, "ban-duration").value_or("");
}

void messageEvent(IrcReading& reading, std::string_view tags,
                  const ChatMessage& chat, ChatEvent& event) {
  event.kind = ChatEventKind::kMessage;
  event.login = chat.userName;
  event.text = chat.msg;
  event.room = chat.channel;
  // Only a text that starts with a mention can be a reply's, and only one
  // that is a command needs the sender's tags: most messages are neither,
  // and cost no walk over the tag block.
  std::string_view command = event.text;
  if (command.starts_with('@') && !tags.empty() &&
      FindTag(tags, "reply-parent-msg-id")) {
    event.reply = true;
    command = DropReplyMention(command);
  }
  if (tags.empty() || !ParseCommand(command)) return;
  if (const auto id = FindTag(tags, "id"); id && IsMessageId(*id)) {
    event.id = *id;
  }
  if (const auto name = FindTag(tags, "display-name")) {
    if (name->find('\\') == std::string_view::npos) {
      event.displayName = *name;
    } else {
      reading.displayName = UnescapeTagValue(*name);
      event.displayName = reading.displayName;
    }
  }
  event.roles.owner = IsRoomOwner(tags);
  event.roles.moderator = IsModerator(tags);
  if (IsFromOtherChannel(tags)) {
    event.sourceRoom = FindTag(tags, "source-room-id").value_or("");
  }
}

void readEvent(tuneBot& bot, IrcReading& reading, const TaggedLine& line,
               ChatEvent& event) {
  const std::string_view text = line.rest;
  if (IsKeepAlive(text)) {
    event.kind = ChatEventKind::kKeepAlive;
  } else if (IsReconnectRequest(text)) {
    event.kind = ChatEventKind::kReconnect;
  } else if (!bot.session.joinConfirmed && !bot.session.loginRejected &&
             ConfirmsJoin(text, bot.Name, bot.Channel)) {
    event.kind = ChatEventKind::kJoined;
  } else if (text.starts_with(kFromService)) {
    if (IsLoginRejection(text)) {
      event.kind = ChatEventKind::kLoginRefused;
    } else if (IsWelcome(text)) {
      event.kind = ChatEventKind::kLoginAccepted;
    } else {
      serviceEvent(bot, line.tags, text, event);
    }
  } else if (const auto chat = ParseChatLine(text)) {
    messageEvent(reading, line.tags, *chat, event);
  }
}

}  // namespace

ChatEvent IrcEvent(tuneBot& bot, IrcReading& reading, const TaggedLine& line) {
  ChatEvent event;
  readEvent(bot, reading, line, event);
  return event;
}

ChatEvent ReadIrcLine(tuneBot& bot, IrcReading& reading, const Line& line) {
  // Until the service grants the tags, a line is read whole, as by a bot
  // that asked for none. One too long, or with too long a tag block, is
  // only shown.
  std::optional<TaggedLine> tagged;
  if (!line.overlong()) {
    tagged = bot.session.tagsGranted && line.text.starts_with('@')
                 ? SplitTags(line.text)
                 : TaggedLine{{}, line.text};
  }
  // One event, returned in place whatever the line.
  ChatEvent event;
  if (!tagged) {
    echoOverlong(line);
    return event;
  }
  // One scan of what is shown: with nothing to escape in it, the event's
  // parts, all within it, go into the console lines as they are.
  const std::string_view echoed =
      bot.options.showTags ? line.text : tagged->rest;
  event.plain = IsPlainText(echoed);
  if (event.plain) {
    printYellow("[%s] %s\n", timeStamp(), echoed);
  } else {
    printYellow("[%s] %s\n", timeStamp(), Visible(echoed));
  }
  readEvent(bot, reading, *tagged, event);
  return event;
}

}  // namespace chorusdeck
