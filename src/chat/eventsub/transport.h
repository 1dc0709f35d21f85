// The chat over EventSub and the Twitch API: the bot's second transport
// beside IRC (CHORUSDECK_TRANSPORT=eventsub). The session (session.h)
// reads the chat; each chat message becomes the handler's event
// (chat/chat_event.h) and the replies go out through the API (sender.h),
// so the game, the reply desk, the dock and the listeners are the same on
// both transports.
#pragma once

#include "auth/upkeep.h"
#include "chat/bot.h"
#include "chat/chat_event.h"
#include "chat/eventsub/message.h"
#include "chat/eventsub/session.h"

namespace chorusdeck {

// The handler's event for `message` in `channel`, whose id is `channelId`
// (empty while unknown): the roles from the channel's own badges (never
// the source's), the owner by id or by login, the Shared Chat source only
// when it is another channel. A view into `message`, valid while it is.
ChatEvent ChatEventOf(const EventSubChatMessage& message,
                      std::string_view channel, std::string_view channelId);

// The scopes of `scopes` that chat over EventSub needs and it lacks, joined
// with " and "; empty when it has them all.
std::string MissingEventSubScopes(const std::vector<std::string>& scopes);

// Watches the channel over EventSub until the owner's !tbdown or a stop
// request on bot.stopFd (both return 0, after ShutDown or StopOnRequest),
// or until the login cannot read the chat: a token without the
// user:read:chat and user:write:chat scopes (checked first; one line
// naming chorusdeck-login), a subscription refused or revoked (the
// session's line). Those return 1. The token comes from `upkeep` and is
// renewed through it: validated hourly on the chat thread, refreshed once
// on a refused call, the socket kept meanwhile.
int RunEventSubChat(tuneBot& bot, TokenUpkeep& upkeep);

}  // namespace chorusdeck
