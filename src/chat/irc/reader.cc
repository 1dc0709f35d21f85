#include "chat/irc/reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "chat/handler.h"
#include "console/console.h"

namespace chorusdeck {

void ShowOverlongIrcLine(const Line& line) {
  size_t cut = std::min(line.text.size(), kShownOverlongBytes);
  while (cut > 0 && cut < line.text.size() &&
         (static_cast<unsigned char>(line.text[cut]) & 0xc0) == 0x80) {
    --cut;
  }
  printYellow("[%s] %s... (line of %d bytes, shortened)\n", timeStamp(),
              VisibleText(line.text.substr(0, cut)), line.length);
}

namespace {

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

}  // namespace

// Most of the service's lines concern the bot in none of these ways, and
// the command's start says so.
void ReadIrcServiceLine(tuneBot& bot, std::string_view tags,
                        std::string_view line, ChatEvent& event) {
  const std::string_view command = line.substr(chatServerName.size() + 2);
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

void ReadIrcCommandTags(IrcReading& reading, std::string_view tags,
                        ChatEvent& event) {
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

ChatEvent IrcEvent(tuneBot& bot, IrcReading& reading, const TaggedLine& line) {
  ChatEvent event;
  ReadIrcEvent(bot, reading, line, event);
  return event;
}

}  // namespace chorusdeck
