// What the fuzz targets of the chat side share: plain reference matchers
// for the line patterns, the tag block and the command, and the checks of
// what reaches the terminal. Each reference is written the simple way, so that
// the program's faster code has something independent to agree with.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/handler.h"
#include "chat/tags.h"

namespace chorusdeck::fuzzing {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

inline bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// The end of the run of word bytes starting at `from`.
inline size_t wordEnd(std::string_view s, size_t from) {
  while (from < s.size() && isWord(s[from])) ++from;
  return from;
}

inline bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() &&
         part.data() + part.size() <= whole.data() + whole.size();
}

// What the chat-message pattern must give, matched by hand: the greedy word
// runs cannot backtrack (each is followed by a byte that is no word byte),
// so one left-to-right pass decides.
inline std::optional<ChatMessage> referenceChatLine(std::string_view line) {
  // Neither '.' nor '$' gets past a line feed.
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  if (!line.starts_with(':')) return std::nullopt;
  ChatMessage m;
  size_t i = 1;
  size_t end = wordEnd(line, i);
  if (end == i) return std::nullopt;
  m.userName = line.substr(i, end - i);
  i = end;
  for (const char separator : {'!', '@'}) {
    if (i >= line.size() || line[i] != separator) return std::nullopt;
    end = wordEnd(line, ++i);
    if (end == i) return std::nullopt;
    i = end;
  }
  constexpr std::string_view kMiddle = ".tmi.twitch.tv PRIVMSG #";
  if (line.substr(i, kMiddle.size()) != kMiddle) return std::nullopt;
  m.msgType = line.substr(i + kMiddle.size() - 9, 7);
  i += kMiddle.size();
  end = wordEnd(line, i);
  if (end == i) return std::nullopt;
  m.channel = line.substr(i, end - i);
  i = end;
  if (i == line.size()) return m;
  if (line.substr(i, 2) != " :") return std::nullopt;
  m.msg = line.substr(i + 2);
  return m;
}

// Spaces, '!', then at least one word byte: the word is the whole run.
inline std::optional<std::string_view> referenceCommand(std::string_view msg) {
  size_t bang = 0;
  while (bang < msg.size() && msg[bang] == ' ') ++bang;
  if (bang + 1 >= msg.size() || msg[bang] != '!' || !isWord(msg[bang + 1])) {
    return std::nullopt;
  }
  return msg.substr(bang + 1, wordEnd(msg, bang + 1) - bang - 1);
}

// Whether a command word names `command` (given in lower case): each byte
// lowered with the C library, which knows no letters but ASCII's until a
// locale is set, and none is.
inline bool referenceIsCommand(std::string_view word,
                               std::string_view command) {
  if (word.size() != command.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != command[i]) {
      return false;
    }
  }
  return true;
}

inline bool escaped(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

inline bool isC1Code(std::uint32_t value) {
  return value >= 0x80 && value <= 0x9f;
}

// The characters that would let a shown text pass for another: zero-width
// ones, the line and paragraph separators, the bidirectional controls.
inline bool isDisguising(std::uint32_t value) {
  return (value >= 0x200b && value <= 0x200f) ||
         (value >= 0x2028 && value <= 0x202e) ||
         (value >= 0x2066 && value <= 0x2069);
}

// A UTF-8 character decoded by value: its length (0 when the bytes at s[i]
// are none, 1 for ASCII) and its code point. A character is one that needs
// exactly that many bytes, is no surrogate and lies at most at U+10FFFF.
struct Decoded {
  size_t length = 0;
  std::uint32_t value = 0;
};

inline Decoded decodeUtf8(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {1, lead};
  size_t length;
  std::uint32_t value;
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
    value = lead & 0x1fu;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    value = lead & 0x0fu;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    value = lead & 0x07u;
  } else {
    return {};
  }
  if (s.size() - i < length) return {};
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xc0) != 0x80) return {};
    value = value << 6 | (next & 0x3fu);
  }
  constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[length] || value > 0x10ffff ||
      (value >= 0xd800 && value <= 0xdfff)) {
    return {};
  }
  return {length, value};
}

// No byte that could drive a terminal, read left to right as UTF-8 where
// it is UTF-8: no C0 control but the line feeds the printers add, no DEL,
// no C1 control encoded in UTF-8, no character that disguises the line
// (isDisguising), and no byte 0x80 to 0x9f outside a character (an 8-bit
// terminal's C1 control).
inline void checkTerminalSafe(std::string_view shown, bool allowLineFeed) {
  for (size_t i = 0; i < shown.size();) {
    const auto byte = static_cast<unsigned char>(shown[i]);
    const Decoded c = decodeUtf8(shown, i);
    if (c.length == 0) {
      check(!isC1Code(byte), "a raw C1 byte is shown as it is");
      ++i;
      continue;
    }
    if (!(allowLineFeed && byte == '\n')) {
      check(!escaped(byte), "a control byte is shown as it is");
    }
    check(!isC1Code(c.value) || c.length == 1,
          "a C1 control is shown as it is");
    check(!isDisguising(c.value),
          "a character that disguises the line is shown as it is");
    i += c.length;
  }
}

// A line's tag block and the rest.
struct ReferenceSplit {
  std::string_view tags;
  std::string_view rest;
};

// The block runs from after '@' to the first space; the spaces after it
// are skipped; with its '@' and a space it must fit the bound.
inline std::optional<ReferenceSplit> referenceSplit(std::string_view line) {
  if (line.empty() || line[0] != '@') return ReferenceSplit{{}, line};
  size_t end = 1;
  while (end < line.size() && line[end] != ' ') ++end;
  if (end + 1 > kMaxTagBlockBytes) return std::nullopt;
  size_t rest = end;
  while (rest < line.size() && line[rest] == ' ') ++rest;
  return ReferenceSplit{line.substr(1, end - 1), line.substr(rest)};
}

// Every tag in order: the key up to the first '=', the raw value after it.
inline std::vector<std::pair<std::string_view, std::string_view>> referenceTags(
    std::string_view tags) {
  std::vector<std::pair<std::string_view, std::string_view>> all;
  size_t start = 0;
  for (size_t i = 0; i <= tags.size(); ++i) {
    if (i < tags.size() && tags[i] != ';') continue;
    const std::string_view tag = tags.substr(start, i - start);
    size_t eq = 0;
    while (eq < tag.size() && tag[eq] != '=') ++eq;
    all.emplace_back(tag.substr(0, eq),
                     eq < tag.size() ? tag.substr(eq + 1) : tag.substr(eq));
    start = i + 1;
  }
  return all;
}

inline std::optional<std::string_view> referenceFind(
    const std::vector<std::pair<std::string_view, std::string_view>>& all,
    std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : all) {
    if (k == key) found = v;
  }
  return found;
}

inline std::string referenceUnescape(std::string_view raw) {
  std::string out;
  bool escape = false;
  for (const char c : raw) {
    if (!escape) {
      if (c == '\\') {
        escape = true;
      } else {
        out += c;
      }
      continue;
    }
    escape = false;
    if (c == ':') {
      out += ';';
    } else if (c == 's') {
      out += ' ';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else {
      out += c;
    }
  }
  return out;  // a '\' left pending at the end adds nothing
}

inline bool referenceHasBadge(std::string_view badges, std::string_view badge) {
  size_t start = 0;
  for (size_t i = 0; i <= badges.size(); ++i) {
    if (i < badges.size() && badges[i] != ',') continue;
    std::string_view entry = badges.substr(start, i - start);
    size_t slash = 0;
    while (slash < entry.size() && entry[slash] != '/') ++slash;
    if (entry.substr(0, slash) == badge) return true;
    start = i + 1;
  }
  return false;
}

inline bool referenceIsMessageId(std::string_view id) {
  if (id.empty() || id.size() > kMaxMessageIdBytes) return false;
  for (const char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

// The text after the mention a reply starts with: '@', 1 to 25 login bytes
// and a space; any other text whole.
inline std::string_view referenceDropMention(std::string_view msg) {
  if (msg.empty() || msg[0] != '@') return msg;
  const size_t end = wordEnd(msg, 1);
  if (end == 1 || end > 26 || end >= msg.size() || msg[end] != ' ') return msg;
  return msg.substr(end + 1);
}

// The lines of a stream as the reader yields them: cut at '\n', one '\r'
// before it removed, an unterminated tail dropped.
inline std::vector<std::string_view> referenceLines(std::string_view stream) {
  std::vector<std::string_view> lines;
  for (size_t nl; (nl = stream.find('\n')) != std::string_view::npos;) {
    std::string_view line = stream.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    stream.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace chorusdeck::fuzzing
