// Where the chat's own messages go out: a sender the transport provides
// (chat/connection.h's IrcSender for IRC), so that the reply desk and the
// handler never know which transport carries them.
#pragma once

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
};

}  // namespace chorusdeck
