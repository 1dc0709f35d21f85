// The person's side of a practice session, whichever service the practice
// chat stands in for: the lines typed, turned into actions once a bot can
// hear them, and the bot's console relayed.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "os/os.h"
#include "practice/practice.h"

namespace chorusdeck::practice {

// Shows `text` as a line after `prefix`; a console that cannot be written
// to is ignored.
void ShowLine(std::string_view prefix, std::string_view text);
// ShowLine after kChatPrefix.
void ChatNote(std::string_view text);

// The last messages said in the chat, by id, for the note above a reply.
class RecentMessages {
 public:
  static constexpr size_t kKept = 32;
  // `nick` said `text` in the message `id`.
  void Add(std::string id, std::string_view nick, std::string_view text);
  // "(replying to NICK: TEXT)" for a kept message, made visible, else
  // "(replying to an earlier message)".
  std::string ReplyNote(std::string_view id) const;

 private:
  std::deque<std::pair<std::string, std::string>> said_;
};

// Shows the bot's chat message `text` as the chat does: the message it
// answers (`parentId`, when not empty) above it, then "<nick> text".
void ShowBotMessage(const RecentMessages& recent, std::string_view nick,
                    std::string_view text, std::string_view parentId);

// What the person typed and what of it is done.
struct Typed {
  LineSplitter lines{kMaxInputLineBytes};
  bool ended = false;         // standard input reached its end
  bool endHandled = false;    // the end's !tbdown is out, or was not needed
  bool shutdownSent = false;  // the owner's !tbdown has gone out
};

// True when the loop should watch the input: nothing typed waits and the
// input has not ended.
bool WantsInput(const Typed& typed);

// Reads what `input` has; its end finishes the last line.
void ReadTyped(Typed& typed, PolledReader& input);

// The next typed action, for a bot that can hear it; none when nothing is
// left. A line too long or not understood is noted and skipped. Once the
// input has ended and all of it is done, the owner's !tbdown (with a
// note), unless the owner said it already (see Said).
std::optional<InputAction> NextTyped(Typed& typed);

// Marks what was said in the chat: the owner's !tbdown ends the need for
// the one the end of the input would send.
void Said(Typed& typed, bool owner, std::string_view text);

// Shows what the bot printed; false once its output has ended.
bool RelayBot(BotOutput& relay, PolledReader& output);

// Takes a request from `stops` and, for one, says so and calls `stopBot`
// (when set).
void TakeStop(StopRequests& stops, const std::function<void()>& stopBot);

}  // namespace chorusdeck::practice
