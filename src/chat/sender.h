// Where the chat's own messages go out: a sender the transport provides
// (chat/connection.h's IrcSender for IRC), so that the reply desk and the
// handler never know which transport carries them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "error.h"

namespace chorusdeck {

// Two function pointers and the transport's link rather than a virtual
// interface: the house keeps to plain records, the cost is one indirect
// call a message sent (never one a line read), and a test sender is a
// record of its own with no base to derive from.
struct ChatSender {
  void* link = nullptr;  // the transport's own, handed back to each call
  // Posts `text` in the joined channel; with a `parentId`, as a reply to
  // that message. Fails as Say (chat/connection.h) does.
  Status (*say)(void* link, std::string_view text,
                std::string_view parentId) = nullptr;
  // Answers the service's keep-alive. Fails with the write's error.
  Status (*answerKeepAlive)(void* link) = nullptr;
  // Asked after a say that failed: when the transport takes messages
  // again, for a failure that only means "not yet" (a rate limit), which
  // the reply desk then waits for with the message kept; none for a
  // message lost. Null: every failure loses the message.
  std::optional<std::chrono::steady_clock::time_point> (*heldUntil)(
      void* link) = nullptr;
};

}  // namespace chorusdeck
