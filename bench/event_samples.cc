#include "event_samples.h"

#include <cstdint>
#include <cstdio>

#include "fixtures/eventsub_messages.h"

namespace chorusdeck::bench {

std::vector<SampleMessage> ChatMessagesOf(
    const std::vector<std::string>& lines) {
  std::vector<SampleMessage> messages;
  for (const std::string& line : lines) {
    const size_t bang = line.find('!');
    const size_t command = line.find(" PRIVMSG #");
    if (!line.starts_with(':') || bang == std::string::npos ||
        command == std::string::npos || bang > command) {
      continue;
    }
    const size_t text = line.find(" :", command);
    if (text == std::string::npos) continue;
    messages.push_back({line.substr(1, bang - 1), line.substr(text + 2)});
  }
  return messages;
}

std::string UuidLike(unsigned kind, long n) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%012lx",
                static_cast<unsigned>(n * 2654435761u), kind, kind & 0xfff,
                static_cast<unsigned>(n & 0xfff),
                static_cast<unsigned long>(n));
  return id;
}

std::string ChannelNotification(long n, const std::string& login,
                                const std::string& userId, std::string text,
                                std::vector<std::string> badges) {
  testing::ChatFields f;
  f.metadataId = UuidLike(0xa, n);
  f.messageId = UuidLike(0xb, n);
  f.userId = userId;
  f.login = login;
  f.name = login;
  f.text = std::move(text);
  f.room = std::string(kChannelId);
  f.roomLogin = std::string(kChannelLogin);
  f.badges = std::move(badges);
  return testing::ChatNotification(f);
}

std::string SampleNotification(long n, const SampleMessage& message,
                               size_t sender) {
  std::string text = message.text;
  if (text.starts_with("\1ACTION ") && text.ends_with('\1')) {
    text = text.substr(8, text.size() - 9);
  }
  return ChannelNotification(n, message.nick, std::to_string(20000000 + sender),
                             std::move(text));
}

void AppendTextFrame(std::string& out, std::string_view text) {
  const uint64_t size = text.size();
  out += '\x81';
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((size >> shift) & 0xff);
    }
  }
  out += text;
}

}  // namespace chorusdeck::bench
