// The message tags the chat service puts before a line's prefix
// ("@id=7;display-name=Hank\sB :hank!hank@hank.tmi.twitch.tv PRIVMSG ..."),
// read where they lie: splitting a line is one scan for the block's end,
// and a tag is looked up in the block only when it is asked for, so an
// untagged line costs nothing and a tagged one little.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace chorusdeck {

// The longest tag block taken, its '@' and the space after it included:
// the service's own bound. A line with a longer one is no line of the
// service.
inline constexpr size_t kMaxTagBlockBytes = 8192;

// The longest message id the bot echoes back (the service's are UUIDs, 36).
inline constexpr size_t kMaxMessageIdBytes = 64;

struct TaggedLine {
  std::string_view tags;  // the block without '@' and the space: "k=v;k2"
  std::string_view rest;  // what follows: prefix, command and parameters
};

// Splits `line` after its tag block. A line that does not start with '@'
// has no tags and is `rest` whole; one that does has its block up to the
// first space, and `rest` after the spaces that follow it (empty for a
// block alone). Fails (nothing) when the block, with its '@' and a space,
// would be longer than kMaxTagBlockBytes.
std::optional<TaggedLine> SplitTags(std::string_view line);

// The raw value of the tag `key` in `tags` (a TaggedLine's block): the text
// after "key=" up to the next ';', empty for "key" and "key=". Keys compare
// byte for byte ("+mod" is not "mod"); of a repeated key the last counts.
// Nothing when no tag has that key.
std::optional<std::string_view> FindTag(std::string_view tags,
                                        std::string_view key);

// `raw` with its escapes undone: "\:" is ';', "\s" a space, "\\" '\', "\r"
// CR, "\n" LF, '\' before any other byte that byte, and a lone '\' at the
// end is dropped.
std::string UnescapeTagValue(std::string_view raw);

// FindTag's value with its escapes undone.
std::optional<std::string> TagValue(std::string_view tags,
                                    std::string_view key);

// True when the "badges" value `badges` ("moderator/1,subscriber/12")
// holds `badge` in any version.
bool HasBadge(std::string_view badges, std::string_view badge);

// True for an id the bot may send back in a tag of its own: 1 to
// kMaxMessageIdBytes ASCII letters, digits and '-', nothing that would
// need an escape or could end the line.
bool IsMessageId(std::string_view id);

}  // namespace chorusdeck
