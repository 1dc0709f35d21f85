/*
 * Runs a practice session as one poll loop that plays both the API and the EventSub WebSocket for
 * the bot. An accepted connection starts as an HTTP request; one for the EventSub path becomes a
 * WebSocket, and others get one answer and are closed. The bot learns a session id from the
 * socket's welcome, then subscribes through a separate request that names it, which marks that
 * socket as carrying chat or redemptions. Typed lines wait until a live socket carries the chat.
 * An ended peer is merely flagged and leaves the list at the start of a round.
 */
#include "practice/eventsub_session.h"

#include <wslay/wslay.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "ascii/ascii.h"
#include "chat/eventsub/settings.h"
#include "chat/eventsub/websocket.h"
#include "chat/net.h"
#include "console/console.h"
#include "practice/bot_process.h"
#include "practice/eventsub_json.h"
#include "practice/seat.h"
#include "practice/session.h"

namespace chorusdeck::practice {
namespace {

using Clock = std::chrono::steady_clock;

// A write to the bot that cannot finish this soon means the bot is stuck.
constexpr std::chrono::nanoseconds kWriteLimit = 5s;
// The bot sends no data frames, only pongs and a close.
constexpr size_t kMaxClientMessageBytes = 4096;
// The keepalive timeouts a URL may ask for, as the service allows.
constexpr int kMinKeepalive = 10;
constexpr int kMaxKeepalive = 600;
// Close codes of the service.
constexpr std::uint16_t kCloseClientSent = 4001;  // a frame but a pong
constexpr std::uint16_t kCloseUnused = 4003;      // no subscription in time
// The most one read takes from a connection, into a buffer on the stack.
constexpr size_t kMaxBytesPerRead = 16 * 1024;

// One connection: a request until it has been answered, or a WebSocket.
struct Peer {
  Connection conn;
  RequestReader reader;
  Clock::time_point deadline{};  // the request's, or the subscription's
  // Null while the connection is still a request; once set, the peer is treated as a WebSocket.
  // The wslay context keeps a pointer to its Peer for the callbacks, so a Peer must not move in
  // memory. That is why the list holds unique_ptrs.
  std::unique_ptr<wslay_event_context, WslayFree> ws;
  std::string sessionId;
  // What the socket carries: the chat, the reward's redemptions (each
  // once), and whose subscriptions they are.
  bool chat = false;
  bool redemptions = false;
  // Set by a subscription made on this socket; a further one for another user is refused.
  std::string userId;
  std::chrono::nanoseconds keepaliveEvery{};
  Clock::time_point nextKeepalive{};
  // Set instead of erasing the peer, since peers end in the middle of loops over the list.
  bool ended = false;
};

struct Stand {
  ApiStandIn api;
  EventSubLimits limits;
  std::vector<std::unique_ptr<Peer>> peers;
  std::string channel;    // the subscribed chat's login
  std::string channelId;  // and its id
  std::string rewardId;   // the reward whose redemptions are subscribed to
  RecentMessages recent;
  Typed typed;
  std::optional<InputAction> heldRedeem;  // waiting for the socket, until
  Clock::time_point heldUntil{};
};

bool subscribed(const Peer& peer) { return peer.chat || peer.redemptions; }

// Redemptions alone do not count: typed input is handled only while a live socket carries the
// chat.
bool listening(const Stand& stand) {
  return std::ranges::any_of(
      stand.peers, [](const auto& peer) { return peer->chat && !peer->ended; });
}

// May be called again on an ended peer, which then does nothing, so the notes are printed and the
// connection closed once. A plain request has neither flag set and ends without a note.
void endPeer(Peer& peer) {
  if (peer.ended) return;
  if (peer.chat) ChatNote("(the bot's EventSub connection closed)");
  if (peer.redemptions) {
    ChatNote("(the reward's EventSub connection closed)");
  }
  peer.ended = true;
  CloseConnection(peer.conn);
}

ssize_t onRecv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int,
               void* user) {
  auto& peer = *static_cast<Peer*>(user);
  size_t got = 0;
  // A deadline of now means the read does not wait. Having no data must be told to wslay as
  // WOULDBLOCK, which ends its receive loop without an error. End of stream and failures become a
  // callback failure, on which readSocket ends the peer.
  switch (ReadSome(peer.conn, reinterpret_cast<char*>(buf), len, Clock::now(),
                   got)) {
    case ReadOutcome::kData:
      return static_cast<ssize_t>(got);
    case ReadOutcome::kTimeout:
    case ReadOutcome::kStopped:
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    case ReadOutcome::kEnd:
    case ReadOutcome::kError:
      break;
  }
  wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
  return -1;
}

ssize_t onSend(wslay_event_context_ptr ctx, const uint8_t* data, size_t len,
               int, void* user) {
  auto& peer = *static_cast<Peer*>(user);
  // Writes the whole piece or fails, so wslay never sees a partial write. The call can hold up the
  // loop, and with it the other peers, for as long as kWriteLimit (5 s).
  const auto written = WriteAll(
      peer.conn, std::string_view(reinterpret_cast<const char*>(data), len),
      Clock::now() + kWriteLimit);
  if (!written) {
    wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }
  return static_cast<ssize_t>(len);
}

// Just queues the close. The flush in readSocket sends it after wslay_event_recv has returned, and
// then ends the peer.
void onMessage(wslay_event_context_ptr ctx,
               const wslay_event_on_msg_recv_arg* arg, void*) {
  // The service closes on any frame from the client but a pong (and the
  // close, which wslay answers).
  if (arg->opcode == WSLAY_TEXT_FRAME || arg->opcode == WSLAY_BINARY_FRAME) {
    (void)wslay_event_queue_close(ctx, kCloseClientSent, nullptr, 0);
  }
}

// Writes what wslay has queued; a peer whose close has gone out, or whose
// connection failed, ends.
void flush(Peer& peer) {
  if (peer.ended || !peer.ws) return;
  wslay_event_context* ctx = peer.ws.get();
  if (wslay_event_want_write(ctx) && wslay_event_send(ctx) != 0) {
    endPeer(peer);
    return;
  }
  // The connection ends as soon as the close frame is out; the bot's closing frame in return is
  // not awaited.
  if (wslay_event_get_close_sent(ctx)) endPeer(peer);
}

void sendText(Peer& peer, const std::string& text) {
  if (peer.ended || !peer.ws) return;
  wslay_event_msg message{WSLAY_TEXT_FRAME,
                          reinterpret_cast<const uint8_t*>(text.data()),
                          text.size()};
  (void)wslay_event_queue_msg(peer.ws.get(), &message);
  // Any text counts as a sign of life, so each send pushes the next keepalive back by a full
  // interval and a busy chat needs none. The flush below may end the peer; callers can go on
  // looping because the list itself does not change.
  peer.nextKeepalive = Clock::now() + peer.keepaliveEvery;
  flush(peer);
}

void closeSocket(Peer& peer, std::uint16_t code) {
  if (peer.ended || !peer.ws) return;
  (void)wslay_event_queue_close(peer.ws.get(), code, nullptr, 0);
  flush(peer);
}

// Each HTTP connection carries one answer and is then closed. The write's result is ignored
// because the peer ends either way.
void reply(Peer& peer, const HttpReply& answer) {
  (void)WriteAll(peer.conn, ReplyBytes(answer), Clock::now() + kWriteLimit);
  endPeer(peer);
}

// The keepalive timeout the URL's query asks for, else the default.
int keepaliveOf(std::string_view query, int fallback) {
  const std::string_view asked = QueryValue(query, "keepalive_timeout_seconds");
  int seconds = 0;
  const auto [end, error] =
      std::from_chars(asked.data(), asked.data() + asked.size(), seconds);
  // The whole value must be a number from 10 to 600: "30" gives 30, while "30s" (text left over),
  // "5" (too small), "99999999999" (overflow) and an empty value give the fallback.
  if (asked.empty() || error != std::errc() ||
      end != asked.data() + asked.size() || seconds < kMinKeepalive ||
      seconds > kMaxKeepalive) {
    return fallback;
  }
  return seconds;
}

void upgrade(Stand& stand, Peer& peer, const HttpRequestIn& request) {
  const std::string_view key = HeaderIn(request, "sec-websocket-key");
  // Checked before anything is written, so a bad handshake can still be answered with a normal
  // 400.
  if (request.method != "GET" ||
      !EqualsIgnoringAsciiCase(HeaderIn(request, "upgrade"), "websocket") ||
      key.empty() || HeaderIn(request, "sec-websocket-version") != "13") {
    reply(peer, {400, ErrorAnswer(400,
                                  "a WebSocket is opened with a GET "
                                  "that asks for the upgrade")});
    return;
  }
  const auto written =
      WriteAll(peer.conn,
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                   WebSocketAccept(key) + "\r\n\r\n",
               Clock::now() + kWriteLimit);
  if (!written) {
    endPeer(peer);
    return;
  }
  // The empty slots are the masking callback, which a server does not need because it sends
  // unmasked frames, and the per-frame callbacks. Just whole messages are reported.
  static const wslay_event_callbacks kCallbacks = {
      onRecv, onSend, nullptr, nullptr, nullptr, nullptr, onMessage};
  wslay_event_context_ptr ctx = nullptr;
  if (wslay_event_context_server_init(&ctx, &kCallbacks, &peer) != 0) {
    endPeer(peer);
    return;
  }
  // From here on the loop reads this peer through wslay, and the peer owns the context.
  peer.ws.reset(ctx);
  wslay_event_config_set_max_recv_msg_length(ctx, kMaxClientMessageBytes);
  const int keepalive =
      keepaliveOf(request.query, stand.limits.keepaliveSeconds);
  // Keepalives go out at three quarters of the promised timeout, so one arrives before the bot
  // gives up. It is whole-second arithmetic: 10 s gives 30 / 4 = 7 s, and 600 s gives 450 s. It
  // must be set before the welcome is sent, since sendText schedules the next keepalive from it.
  peer.keepaliveEvery = std::chrono::seconds(keepalive) * 3 / 4;
  peer.sessionId = NewMessageId(stand.api.ids);
  // The field now changes meaning: it held the time limit for the request and from here holds the
  // one for the first subscription.
  peer.deadline = Clock::now() + stand.limits.subscribeLimit;
  sendText(peer, WelcomeMessage(NewMessageId(stand.api.ids), peer.sessionId,
                                keepalive, EventSubTime()));
}

// Finds live sockets only, so a subscription that names a closed or unknown session yields null
// and is refused. The pointer holds until ended peers are erased at the start of a round.
Peer* sessionPeer(Stand& stand, std::string_view sessionId) {
  for (const auto& peer : stand.peers) {
    if (peer->ws && !peer->ended && peer->sessionId == sessionId) {
      return peer.get();
    }
  }
  return nullptr;
}

// Notes the subscription `effect` names, made.
void subscribedTo(Stand& stand, const ApiEffect& effect) {
  if (!effect.redemptions) {
    stand.channel = effect.broadcasterLogin;
    stand.channelId = effect.broadcasterId;
    ChatNote("(" + VisibleText(stand.api.account.name) +
             " subscribed to the chat of #" + VisibleText(stand.channel) + ")");
    return;
  }
  stand.rewardId = effect.rewardId;
  // An empty id means the subscription covers the rewards in general. The last one in the list is
  // then taken as the reward that a typed /redeem is for; with no rewards the id stays empty and
  // the note speaks of "the rewards".
  if (stand.rewardId.empty() && !stand.api.rewards.empty()) {
    stand.rewardId = stand.api.rewards.back().id;  // all of them
  }
  const RewardFields* reward = FindReward(stand.api, stand.rewardId);
  ChatNote("(" + VisibleText(effect.broadcasterLogin) +
           " subscribed to the redemptions of " +
           (reward ? "\"" + VisibleText(reward->title) + "\"" : "the rewards") +
           ")");
}

void answer(Stand& stand, Peer& peer) {
  const HttpRequestIn& request = peer.reader.request();
  if (request.path == kEventSubPath) {
    upgrade(stand, peer, request);
    return;
  }
  ApiEffect effect;
  // AnswerRequest fills in the effect and a reply that assumes success. Whether the session exists
  // and what it already carries is known only here, so the checks below may replace that reply.
  // The subscription is recorded only when they pass.
  HttpReply answer = AnswerRequest(stand.api, request, effect);
  if (effect.kind == ApiEffect::kSubscribe) {
    Peer* socket = sessionPeer(stand, effect.sessionId);
    if (socket == nullptr) {
      answer = SessionGoneReply();
    } else if (effect.redemptions ? socket->redemptions : socket->chat) {
      answer = SubscriptionExistsReply();
    } else if (subscribed(*socket) && socket->userId != effect.userId) {
      // As the service: one session carries one user's subscriptions.
      answer = MixedUsersReply();
    } else {
      // Recorded before the reply is written, but typed lines are not handled until the next
      // round, so the bot's answer is written before the first notification.
      socket->userId = effect.userId;
      (effect.redemptions ? socket->redemptions : socket->chat) = true;
      subscribedTo(stand, effect);
    }
  }
  if (effect.kind == ApiEffect::kSend) {
    ShowBotMessage(stand.recent, stand.api.account.name, effect.text,
                   effect.parentId);
  }
  if (effect.kind == ApiEffect::kNote) ChatNote(effect.text);
  reply(peer, answer);
}

void readRequest(Stand& stand, Peer& peer) {
  char buf[kMaxBytesPerRead];
  size_t got = 0;
  // Reads what is there without waiting. A request that comes in pieces is collected in the peer's
  // reader over several rounds, until it is complete or its deadline passes.
  const ReadOutcome outcome =
      ReadSome(peer.conn, buf, sizeof buf, Clock::now(), got);
  if (outcome == ReadOutcome::kTimeout || outcome == ReadOutcome::kStopped) {
    return;
  }
  if (outcome != ReadOutcome::kData) {
    endPeer(peer);
    return;
  }
  switch (peer.reader.Feed(std::string_view(buf, got))) {
    case RequestReader::State::kMore:
      break;
    case RequestReader::State::kFailed:
      reply(peer,
            {peer.reader.failureStatus(),
             ErrorAnswer(peer.reader.failureStatus(), peer.reader.failure())});
      break;
    case RequestReader::State::kDone:
      answer(stand, peer);
      break;
  }
}

void readSocket(Peer& peer) {
  // Runs onRecv until it would block, calling onMessage for complete messages. The flush
  // afterwards sends what wslay queued meanwhile, such as a pong or a close.
  if (wslay_event_recv(peer.ws.get()) != 0) {
    endPeer(peer);
    return;
  }
  flush(peer);
}

// Delivers the typed chat message `action` to the subscribed sockets.
void speak(Stand& stand, const InputAction& action) {
  const ChatFields fields = TypedMessage(action, stand.channel, stand.channelId,
                                         stand.api.ids, EventSubTime());
  const std::string notification = ChatNotification(fields);
  // Each chat socket gets the same text, with the same message ids. The line is then remembered
  // and reported once, however many sockets there are.
  for (const auto& peer : stand.peers) {
    if (peer->chat) sendText(*peer, notification);
  }
  ChatNote("<" + fields.login + "> " + VisibleText(fields.text));
  stand.recent.Add(fields.messageId, fields.login, fields.text);
  Said(stand.typed, fields.login == stand.channel, fields.text);
}

// Gives the first live match, so a redemption goes out once even if several sockets subscribed to
// them.
Peer* redemptionSocket(const Stand& stand) {
  for (const auto& peer : stand.peers) {
    if (peer->redemptions && !peer->ended) return peer.get();
  }
  return nullptr;
}

// Sends `action`'s redemption of the reward on the socket that carries its
// redemptions, or says why it cannot.
void redeem(Stand& stand, const InputAction& action) {
  if (!stand.api.owner) {
    Note(kRedeemNeedsReward);
    return;
  }
  Peer* const socket = redemptionSocket(stand);
  if (socket == nullptr) {
    Note(
        "The bot has not subscribed to its reward's redemptions (its console "
        "says why): /redeem " +
        action.nick + " is not sent.");
    return;
  }
  // Comes after the checks for an owner and a socket, so no redemption is made that could not be
  // delivered.
  const auto fields = Redeem(stand.api, stand.rewardId, action, EventSubTime());
  if (!fields) {
    Note(fields.error().message);
    return;
  }
  ChatNote("(" + VisibleText(fields->name) + " redeemed \"" +
           VisibleText(fields->rewardTitle) + "\")");
  if (const RewardFields* reward = FindReward(stand.api, fields->rewardId);
      reward && reward->paused) {
    ChatNote(
        "(the reward is paused, and Twitch would let no viewer redeem it; "
        "sent all the same, to show what the bot does)");
  }
  sendText(*socket, RedemptionNotification(*fields));
}

// Works through the typed lines in order until none is left, a /redeem has to wait, or the chat is
// no longer heard. In the last case the remaining lines stay queued until the bot has subscribed
// again.
void handleInput(Stand& stand) {
  while (listening(stand)) {
    if (stand.heldRedeem) {
      // A held /redeem blocks the lines typed after it, which keeps their order. Once its socket
      // appears or its time is up it is taken out and passed to redeem, which sends it or says why
      // not.
      if (!redemptionSocket(stand) && Clock::now() < stand.heldUntil) return;
      const InputAction held = std::move(*stand.heldRedeem);
      stand.heldRedeem.reset();
      redeem(stand, held);
      continue;
    }
    const auto action = NextTyped(stand.typed);
    if (!action) return;
    switch (action->kind) {
      case InputKind::kNothing:
        break;
      case InputKind::kChat:
      case InputKind::kModerator:
      case InputKind::kOwner:
        speak(stand, *action);
        break;
      case InputKind::kRedeem:
        // Chat and redemptions are subscribed to by separate requests, so the chat may be live
        // first. The command is held for redeemWait to bridge that gap. Without an owner waiting
        // cannot help, and redeem explains at once.
        if (stand.api.owner && !redemptionSocket(stand)) {
          stand.heldRedeem = *action;
          stand.heldUntil = Clock::now() + stand.limits.redeemWait;
          return;
        }
        redeem(stand, *action);
        break;
      case InputKind::kPing:
        for (const auto& peer : stand.peers) {
          if (subscribed(*peer)) {
            sendText(*peer, KeepaliveMessage(NewMessageId(stand.api.ids),
                                             EventSubTime()));
          }
        }
        ChatNote("(keep-alive sent)");
        break;
      case InputKind::kDrop:
        for (const auto& peer : stand.peers) {
          if (subscribed(*peer)) {
            // Cleared before endPeer so that it prints no closing notes; the single note below
            // takes their place.
            peer->chat = peer->redemptions = false;
            endPeer(*peer);
          }
        }
        ChatNote(
            "(EventSub connection dropped; the bot reconnects and subscribes "
            "again)");
        break;
      case InputKind::kHelp:
        WriteConsole(
            SessionHelp(Transport::kEventSub, stand.api.owner.has_value()));
        break;
    }
  }
}

void accept(Stand& stand, const Socket& listener) {
  auto client = AcceptConnection(listener.get(), "accept");
  if (!client) return;
  auto peer = std::make_unique<Peer>();
  peer->conn.socket = std::move(*client);
  // Counts from the accept and is not extended by arriving data, so a slowly sent request is cut
  // off as well.
  peer->deadline = Clock::now() + stand.limits.requestLimit;
  stand.peers.push_back(std::move(peer));
}

// The timers: a request or a subscription overdue, a keepalive due.
void keepTime(Stand& stand) {
  const auto now = Clock::now();
  for (const auto& peer : stand.peers) {
    if (peer->ended) continue;
    if (!peer->ws) {
      if (now >= peer->deadline) endPeer(*peer);
      continue;
    }
    // closeSocket normally ends the peer itself once the close frame is written; the check after
    // it covers a peer that is still open. Sockets that are not subscribed but still in time fall
    // through and get keepalives too.
    if (!subscribed(*peer) && now >= peer->deadline) {
      closeSocket(*peer, kCloseUnused);
      if (!peer->ended) endPeer(*peer);
      continue;
    }
    if (now >= peer->nextKeepalive) {
      sendText(*peer,
               KeepaliveMessage(NewMessageId(stand.api.ids), EventSubTime()));
    }
  }
}

int pollTimeout(const Stand& stand) {
  std::optional<Clock::time_point> next;
  for (const auto& peer : stand.peers) {
    if (peer->ended) continue;
    // Must name the same times that keepTime acts on. One left out here would be served late, when
    // something else wakes the loop.
    const auto due = !peer->ws ? peer->deadline
                     : subscribed(*peer)
                         ? peer->nextKeepalive
                         : std::min(peer->deadline, peer->nextKeepalive);
    next = next ? std::min(*next, due) : due;
  }
  // A held /redeem is given up at its time while the chat is heard (else
  // it waits for the chat's socket again).
  if (stand.heldRedeem && listening(stand)) {
    next = next ? std::min(*next, stand.heldUntil) : stand.heldUntil;
  }
  // With nothing due, the wait has no time limit and ends when a watched descriptor has something
  // to read.
  if (!next) return -1;
  // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the time is reached. A time
  // already past gives a negative count, which is raised to 0 because a negative timeout means no
  // limit.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

}  // namespace

bool RunEventSubSession(const Socket& listener, SessionSides sides,
                        const PracticeAccount& account,
                        const EventSubLimits& limits,
                        const std::optional<PracticeAccount>& owner) {
  Stand stand;
  stand.api.account = account;
  stand.api.owner = owner;
  stand.limits = limits;
  BotOutput relay;
  bool ok = true;
  // The session lasts until the bot's output closes, which happens below when RelayBot returns
  // false.
  while (sides.output.valid()) {
    // Comes before the erase because it can end peers, through /drop or a failed write. The
    // descriptor list is built after both, so it holds no closed connection.
    handleInput(stand);
    std::erase_if(stand.peers, [](const auto& peer) { return peer->ended; });
    enum { kOutput, kStops, kListener, kInput, kPeers };
    // Fixed slots first, then one per peer in list order: peer 2 is at kPeers + 2. A slot left at
    // -1 is not watched.
    std::vector<int> fds(kPeers + stand.peers.size(), -1);
    fds[kOutput] = sides.output.fd();
    fds[kStops] = sides.stops ? sides.stops->fd() : -1;
    // At the limit the listener is not watched, so further connections wait in its queue until a
    // peer has gone.
    if (stand.peers.size() < limits.maxConnections)
      fds[kListener] = listener.get();
    // Input is left unread while the bot does not hear the chat or a /redeem is held.
    if (listening(stand) && WantsInput(stand.typed) && !stand.heldRedeem)
      fds[kInput] = sides.input.fd();
    for (size_t i = 0; i < stand.peers.size(); ++i) {
      fds[kPeers + i] = stand.peers[i]->conn.socket.get();
    }
    // A plain array because a span of bool needs real bools in a row, which std::vector<bool> does
    // not store. The trailing () starts them as false.
    std::unique_ptr<bool[]> flags(new bool[fds.size()]());
    if (WaitReadable(fds, std::span<bool>(flags.get(), fds.size()),
                     pollTimeout(stand)) < 0) {
      // A signal cut the wait short. The round starts over, with new flags and a new timeout.
      if (SocketInterrupted()) continue;
      Note(SocketError("poll").message);
      ok = false;
      break;
    }
    keepTime(stand);
    if (flags[kOutput] && !RelayBot(relay, sides.output)) sides.output.Close();
    if (flags[kStops] && sides.stops) TakeStop(*sides.stops, sides.stopBot);
    // Peers accepted now are not in this round's list.
    const size_t watched = stand.peers.size();
    for (size_t i = 0; i < watched; ++i) {
      Peer& peer = *stand.peers[i];
      // keepTime, or an answer to an earlier peer in this loop, may have ended this one after the
      // wait, so its flag alone is not enough.
      if (!flags[kPeers + i] || peer.ended) continue;
      if (peer.ws) {
        readSocket(peer);
      } else {
        readRequest(stand, peer);
      }
    }
    if (flags[kListener]) accept(stand, listener);
    // Only takes the text in; handleInput acts on it at the start of the next round.
    if (flags[kInput]) ReadTyped(stand.typed, sides.input);
  }
  // Closes what is still open, with the usual notes. The result is false only when the wait itself
  // failed, not when the bot ended.
  for (const auto& peer : stand.peers) endPeer(*peer);
  return ok;
}

}  // namespace chorusdeck::practice
