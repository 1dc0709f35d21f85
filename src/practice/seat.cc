/*
 * Turns typed bytes into actions for the session loop and puts chat lines and the bot's output on
 * the console. ReadTyped feeds the splitter in Typed and marks the end of the input; NextTyped
 * then hands out one action per call. Said notes an owner's !tbdown in the same Typed, which keeps
 * NextTyped from adding another at the end.
 */
#include "practice/seat.h"

#include <algorithm>
#include <string>

#include "chat/handler.h"
#include "console/console.h"
#include "practice/session.h"
#include "settings/settings.h"

namespace chorusdeck::practice {
namespace {

// The most one read takes from the console output or the typed input, into
// a buffer on the stack.
constexpr size_t kMaxBytesPerRead = 64 * 1024;

}  // namespace

void ShowLine(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line.append(text);
  line.push_back('\n');
  WriteConsole(line);
}

void ChatNote(std::string_view text) { ShowLine(kChatPrefix, text); }

void RecentMessages::Add(std::string id, std::string_view nick,
                         std::string_view text) {
  said_.emplace_back(std::move(id),
                     std::string(nick) + ": " + VisibleText(text));
  // Each call adds one message, so dropping one is enough to hold the size at kKept: the 33rd
  // message pushes out the first.
  if (said_.size() > kKept) said_.pop_front();
}

std::string RecentMessages::ReplyNote(std::string_view id) const {
  const auto answered = std::ranges::find_if(
      said_, [id](const auto& m) { return m.first == id; });
  return answered == said_.end() ? "(replying to an earlier message)"
                                 : "(replying to " + answered->second + ")";
}

void ShowBotMessage(const RecentMessages& recent, std::string_view nick,
                    std::string_view text, std::string_view parentId) {
  if (!parentId.empty()) ChatNote(recent.ReplyNote(parentId));
  ChatNote(BotMessageLine(nick, text, ConsoleColours()));
}

bool WantsInput(const Typed& typed) {
  return typed.lines.empty() && !typed.ended;
}

void ReadTyped(Typed& typed, PolledReader& input) {
  char buf[kMaxBytesPerRead];
  const long n = input.Read(buf, sizeof buf);
  // A negative result leaves Typed as it was; only a read of zero bytes counts as the end.
  if (n < 0) return;
  if (n > 0) {
    typed.lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
    return;
  }
  typed.lines.Finish();
  typed.ended = true;
}

std::optional<InputAction> NextTyped(Typed& typed) {
  while (!typed.lines.empty()) {
    const LineSplitter::Piece piece = typed.lines.Take();
    if (piece.overlong) {
      Note("That line is longer than " + std::to_string(kMaxInputLineBytes) +
           " bytes; not sent.");
      // Returning none here would strand the lines behind this one: handleInput would stop, and
      // WantsInput stays false while lines wait, so no typing could wake the loop.
      continue;
    }
    auto action = ParseInput(piece.text);
    if (!action) {
      Note(action.error().message);
      continue;
    }
    return std::move(*action);
  }
  if (!typed.ended || typed.endHandled) return std::nullopt;
  // Set before the shutdownSent test, so one call settles the end either way and later calls
  // return none.
  typed.endHandled = true;
  if (typed.shutdownSent) return std::nullopt;
  Note("End of input: sending the owner's !tbdown for you.");
  return InputAction{InputKind::kOwner, "", "!tbdown"};
}

void Said(Typed& typed, bool owner, std::string_view text) {
  const auto cmd = ParseCommand(text);
  if (owner && cmd && SameCommand(*cmd, "tbdown")) typed.shutdownSent = true;
}

bool RelayBot(BotOutput& relay, PolledReader& output) {
  char buf[kMaxBytesPerRead];
  const long n = output.Read(buf, sizeof buf);
  if (n < 0) return true;
  const bool end = n == 0;
  // At the end this passes an empty view with `end` true, the one call that tells RelayBotOutput
  // so.
  WriteConsole(RelayBotOutput(
      relay, std::string_view(buf, end ? 0 : static_cast<size_t>(n)), end));
  return !end;
}

void TakeStop(StopRequests& stops, const std::function<void()>& stopBot) {
  if (const int number = stops.Take(); number != 0) {
    Note("Signal " + std::to_string(number) + ": stopping the bot.");
    if (stopBot) stopBot();
  }
}

}  // namespace chorusdeck::practice
