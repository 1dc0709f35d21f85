// The IRC transport's reader: shows each line the service sends, as the
// console always has, and makes the chat event it carries for the handler.
#pragma once

#include <string>
#include <string_view>

#include "chat/bot.h"
#include "chat/chat_event.h"
#include "chat/handler.h"
#include "chat/line_reader.h"
#include "chat/tags.h"
#include "console/console.h"

namespace chorusdeck {

// What the reader keeps from one line to the next.
struct IrcReading {
  // The last display name whose tag held escapes, undone: the event's view
  // of it. An unescaped one is viewed where it lies.
  std::string displayName;
};

// The event `line` carries, given what bot.session knows of the
// connection: a keep-alive, a reconnect request; the confirmation of the
// join (ConfirmsJoin, looked for until it came or the login was refused);
// a refused or accepted login; a NOTICE or CLEARCHAT of a channel; a chat
// message (ParseChatLine), whose tags are looked up only when its text may
// be a command. The service's grant of the tags (IsCapabilityGrant) sets
// bot.session.tagsGranted and is no event, nor is any other line. Views of
// `line`, or of reading.displayName; `plain` is left false.
ChatEvent IrcEvent(tuneBot& bot, IrcReading& reading, const TaggedLine& line);

// Shows `line` in yellow ("[<stamp>] <line>", without its tag block unless
// bot.options.showTags; escaped unless plain) and returns IrcEvent of it,
// with `plain` set when nothing in it needed escaping. Once the tags are
// granted a line is split after its tag block; before, it is read whole.
// A line over kMaxLineBytes, or whose tag block is over kMaxTagBlockBytes,
// is shown shortened to kShownOverlongBytes and is no event.
[[gnu::always_inline]] inline ChatEvent ReadIrcLine(tuneBot& bot,
                                                    IrcReading& reading,
                                                    const Line& line);

// The parts of ReadIrcLine that most lines of a flood never reach, out of
// line so that its inline body stays small.
// Shows a line too long to keep: its start, cut on a character boundary.
void ShowOverlongIrcLine(const Line& line);
// Fills `event` from a line of the service's own (`line` starts with
// ":tmi.twitch.tv ") that is no keep-alive, reconnect request, refusal or
// welcome: the grant of the tags, a notice to a channel, a time-out or ban.
void ReadIrcServiceLine(tuneBot& bot, std::string_view tags,
                        std::string_view line, ChatEvent& event);
// Fills a chat message's event whose text may be a command (its kind,
// login, text and room are set) from its tags: the message's id, the
// sender's display name and roles, the channel it was typed in.
void ReadIrcCommandTags(IrcReading& reading, std::string_view tags,
                        ChatEvent& event);

// Always inline, so that the watch's loop (chat/handler.cc), where the
// line recognisers it calls are defined, reads a line in place: a call
// for each step cost the flood a tenth of its time.
[[gnu::always_inline]] inline void ReadIrcEvent(tuneBot& bot,
                                                IrcReading& reading,
                                                const TaggedLine& line,
                                                ChatEvent& event) {
  const std::string_view text = line.rest;
  if (IsKeepAlive(text)) {
    event.kind = ChatEventKind::kKeepAlive;
  } else if (IsReconnectRequest(text)) {
    event.kind = ChatEventKind::kReconnect;
  } else if (!bot.session.joinConfirmed && !bot.session.loginRejected &&
             ConfirmsJoin(text, bot.Name, bot.Channel)) {
    event.kind = ChatEventKind::kJoined;
  } else if (IsFromService(text)) {
    if (IsLoginRejection(text)) {
      event.kind = ChatEventKind::kLoginRefused;
    } else if (IsWelcome(text)) {
      event.kind = ChatEventKind::kLoginAccepted;
    } else {
      ReadIrcServiceLine(bot, line.tags, text, event);
    }
  } else if (const auto chat = ParseChatLine(text)) {
    event.kind = ChatEventKind::kMessage;
    event.login = chat->userName;
    event.text = chat->msg;
    event.room = chat->channel;
    // Only a text that starts with a mention can be a reply's, and only
    // one that is a command needs the sender's tags: most messages are
    // neither, and cost no walk over the tag block.
    std::string_view command = event.text;
    if (command.starts_with('@') && !line.tags.empty() &&
        FindTag(line.tags, "reply-parent-msg-id")) {
      event.reply = true;
      command = DropReplyMention(command);
    }
    if (!line.tags.empty() && ParseCommand(command)) {
      ReadIrcCommandTags(reading, line.tags, event);
    }
  }
}

[[gnu::always_inline]] inline ChatEvent ReadIrcLine(tuneBot& bot,
                                                    IrcReading& reading,
                                                    const Line& line) {
  // One event, returned in place whatever the line.
  ChatEvent event;
  // Until the service grants the tags, a line is read whole, as by a bot
  // that asked for none. One too long, or with too long a tag block, is
  // only shown.
  if (line.overlong()) {
    ShowOverlongIrcLine(line);
    return event;
  }
  TaggedLine tagged{{}, line.text};
  if (bot.session.tagsGranted && line.text.starts_with('@')) {
    const auto split = SplitTags(line.text);
    if (!split) {
      ShowOverlongIrcLine(line);
      return event;
    }
    tagged = *split;
  }
  // One scan of what is shown: with nothing to escape in it, the event's
  // parts, all within it, go into the console lines as they are.
  const std::string_view echoed =
      bot.options.showTags ? line.text : tagged.rest;
  event.plain = IsPlainText(echoed);
  if (event.plain) {
    printYellow("[%s] %s\n", timeStamp(), echoed);
  } else {
    printYellow("[%s] %s\n", timeStamp(), Visible(echoed));
  }
  ReadIrcEvent(bot, reading, tagged, event);
  return event;
}

}  // namespace chorusdeck
