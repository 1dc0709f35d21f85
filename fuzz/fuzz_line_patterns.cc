// Fuzzes the classification of received lines: the keep-alive, the login
// refusals, the reconnect notice and the chat-message pattern, checked
// against plain reference matchers, and ParseChatLine against the pattern
// it stands for, MsgRegex run by RE2 with its groups. The input is one line,
// and each line of it is one more.
#include <re2/re2.h>

#include <cstdint>
#include <string_view>

#include "chat/handler.h"
#include "chat_checks.h"
#include "support/line_patterns.h"

namespace chorusdeck::fuzzing {
namespace {

void checkLine(std::string_view line) {
  check(IsKeepAlive(line) == (line == "PING :tmi.twitch.tv"),
        "IsKeepAlive takes another line");
  check(IsLoginRejection(line) ==
            (line == ":tmi.twitch.tv NOTICE * :Login authentication failed" ||
             line == ":tmi.twitch.tv NOTICE * :Improperly formatted auth"),
        "IsLoginRejection takes another line");
  check(IsReconnectRequest(line) == (line == ":tmi.twitch.tv RECONNECT"),
        "IsReconnectRequest takes another line");

  const auto chat = ParseChatLine(line);
  re2::StringPiece nick, type, text;
  const bool matches =
      RE2::FullMatch(re2::StringPiece(line.data(), line.size()),
                     testing::MsgPattern(), &nick, &type, &text);
  check(chat.has_value() == matches, "ParseChatLine disagrees with MsgRegex");
  if (chat) {
    check(chat->userName.data() == nick.data() &&
              chat->userName.size() == nick.size(),
          "ParseChatLine gives another nick than MsgRegex");
    check(chat->msgType.data() == type.data() &&
              chat->msgType.size() == type.size(),
          "ParseChatLine gives another type than MsgRegex");
    // An empty text may lie anywhere; RE2 gives none when the group did not
    // take part.
    check(chat->msg.size() == text.size() &&
              (text.empty() || chat->msg.data() == text.data()),
          "ParseChatLine gives another text than MsgRegex");
  }

  const auto want = referenceChatLine(line);
  check(chat.has_value() == want.has_value(),
        "ParseChatLine disagrees with the reference matcher");
  if (!chat) return;
  check(inside(chat->userName, line) && inside(chat->msgType, line) &&
            inside(chat->msg, line) && inside(chat->channel, line),
        "a ParseChatLine view lies outside the line");
  check(chat->userName.data() == want->userName.data() &&
            chat->userName.size() == want->userName.size(),
        "ParseChatLine gives another nick");
  check(chat->msgType == "PRIVMSG", "ParseChatLine gives another type");
  check(chat->msg.size() == want->msg.size() &&
            (chat->msg.empty() || chat->msg.data() == want->msg.data()),
        "ParseChatLine gives another text");
  check(chat->channel.data() == want->channel.data() &&
            chat->channel.size() == want->channel.size(),
        "ParseChatLine gives another channel");
}

}  // namespace
}  // namespace chorusdeck::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chorusdeck::fuzzing;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkLine(input);
  for (const std::string_view line : referenceLines(input)) checkLine(line);
  return 0;
}
