// The practice session over EventSub: the stand-in for the identity
// service, the Twitch API and the EventSub WebSocket, all on one port of
// 127.0.0.1, run by one poll loop on this thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "os/os.h"
#include "practice/api_stand_in.h"

namespace chorusdeck::practice {

using namespace std::chrono_literals;

// The stand-in's bounds and times.
struct EventSubLimits {
  // Connections open at once (requests and WebSockets); more wait in the
  // listener's queue.
  size_t maxConnections = 8;
  // A request must have come whole within this; a WebSocket must have been
  // subscribed to within this of its welcome (else it is closed with 4003,
  // as the service does).
  std::chrono::nanoseconds requestLimit = 10s;
  std::chrono::nanoseconds subscribeLimit = 10s;
  // A /redeem waits this long for the bot's socket of redemptions, which
  // it opens after the chat's (and again after a /drop); what is typed
  // after it waits with it.
  std::chrono::nanoseconds redeemWait = 10s;
  // The welcome's keepalive_timeout_seconds when the URL asks for none; a
  // keepalive goes out after three quarters of it without a message.
  int keepaliveSeconds = 10;
};

// What the loop watches besides its sockets.
struct SessionSides {
  PolledReader& output;  // the bot's console output: the session ends with it
  PolledReader& input;   // what the person types
  StopRequests* stops = nullptr;  // may be null
  std::function<void()> stopBot;  // on each stop request
};

// The path of the EventSub WebSocket on the stand-in's port.
inline constexpr std::string_view kEventSubPath = "/ws";

// Runs the session until the bot's console output (closed here at its
// end) has ended. One poll loop accepts connections on `listener` and
// serves on each one request, answered as the identity service or the API
// would for `account` (AnswerRequest) and then closed, or a WebSocket at
// kEventSubPath: a welcome, then keepalives. Once a WebSocket is
// subscribed to with the account's token, the typed lines (`sides.input`)
// go to it as channel.chat.message notifications (the end of the input
// sends the owner's !tbdown), /ping sends a keepalive, /drop closes it; the
// bot's messages sent through the API are shown as chat lines. With the
// channel's `owner`, the stand-in also answers the reward's calls made
// with the owner's token, and /redeem NICK sends a redemption on the
// socket subscribed to the reward's redemptions (a socket carries one
// user's subscriptions); what the bot does with it (the redemption
// fulfilled or refunded, the reward paused or resumed) is shown in the
// chat column. Returns false, after a note, when the loop itself fails.
bool RunEventSubSession(
    const Socket& listener, SessionSides sides, const PracticeAccount& account,
    const EventSubLimits& limits = {},
    const std::optional<PracticeAccount>& owner = std::nullopt);

}  // namespace chorusdeck::practice
