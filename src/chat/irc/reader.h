// The IRC transport's reader: shows each line the service sends, as the
// console always has, and makes the chat event it carries for the handler.
#pragma once

#include <string>

#include "chat/bot.h"
#include "chat/chat_event.h"
#include "chat/line_reader.h"
#include "chat/tags.h"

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
ChatEvent ReadIrcLine(tuneBot& bot, IrcReading& reading, const Line& line);

}  // namespace chorusdeck
