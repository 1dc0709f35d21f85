#include "chat/eventsub/session.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "backoff/backoff.h"
#include "chat/eventsub/websocket.h"
#include "console/console.h"
#include "os/net.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// One socket of the session and what is known of it.
struct Link {
  std::unique_ptr<WebSocket> ws;
  std::string sessionId;  // from its welcome
  bool welcomed = false;
  Clock::time_point opened;
  Clock::time_point lastHeard;
  std::chrono::nanoseconds keepalive{0};
};

struct Session {
  SessionConfig& config;
  Link current = {};
  Link next = {};           // the reconnect URL's, until its welcome
  bool subscribed = false;  // the current session carries the subscription
  std::optional<ChatIds> ids = {};
  RecentIds seen = {};  // metadata ids and chat message ids
  int failures = 0;
  Clock::time_point retryAt = {};  // no socket: the next attempt's time
  bool live = false;               // told to config.onLive
  std::optional<SessionEnd> end = {};
  bool closed = false;  // ended and its sockets closed
};

void drop(Link& link, std::uint16_t code) {
  if (link.ws) CloseWebSocket(*link.ws, code);
  link = Link();
}

void setLive(Session& s, bool live) {
  if (s.live == live) return;
  s.live = live;
  if (s.config.onLive) s.config.onLive(live);
}

// One more failure in a row: the next attempt waits for the back-off (the
// first at once).
void failed(Session& s) {
  ++s.failures;
  const SessionTiming& timing = s.config.timing;
  s.retryAt = Clock::now() +
              Backoff(timing.retryFirst, timing.retryCap, s.failures - 1);
}

// The current socket failed: the next attempt starts afresh, subscription
// included, after the back-off.
void lost(Session& s, std::uint16_t code) {
  setLive(s, false);
  drop(s.current, code);
  drop(s.next, kCloseNormal);
  s.subscribed = false;
  failed(s);
}

void close(Session& s) {
  setLive(s, false);
  drop(s.current, kCloseNormal);
  drop(s.next, kCloseNormal);
  s.closed = true;
}

// The session's subscription, in the lines that name it.
std::string subjectOf(const SessionConfig& config) {
  if (config.subscriptionType == "channel.chat.message") {
    return "the bot's chat subscription";
  }
  return "the subscription to " + std::string(config.subscriptionType);
}

void explainRefusal(const SessionConfig& config, std::string_view what) {
  if (config.onRefused) {
    config.onRefused(what);
    return;
  }
  printWarning(
      "[%s] Twitch %s, so the bot cannot read the chat. Run chorusdeck-login "
      "--client-id <id> to log in again (with the user:read:chat and "
      "user:write:chat scopes), then start the bot again.\n",
      timeStamp(), what);
}

// Resolves the ids once, then subscribes the current session. False when
// the socket is to be given up (s.end set when the session is over).
bool subscribe(Session& s) {
  SessionConfig& config = s.config;
  if (!s.ids) {
    auto ids = config.resolveIds ? config.resolveIds()
                                 : Result<ChatIds>(Fail("no ids to resolve"));
    if (!ids) {
      printYellow("[%s] Cannot find the chat's ids: %s; reconnecting.\n",
                  timeStamp(), Visible(ids.error().message));
      return false;
    }
    s.ids = std::move(*ids);
  }
  bool refreshed = false;
  for (;;) {
    const auto outcome =
        config.subscribe
            ? config.subscribe(config.api, s.current.sessionId, *s.ids)
            : CreateChatSubscription(config.api, s.current.sessionId,
                                     s.ids->broadcasterId, s.ids->userId);
    if (!outcome) {
      printYellow("[%s] Cannot subscribe to the chat: %s; reconnecting.\n",
                  timeStamp(), Visible(outcome.error().message));
      return false;
    }
    switch (*outcome) {
      case SubscribeOutcome::kCreated:
      case SubscribeOutcome::kExists:
        s.subscribed = true;
        return true;
      case SubscribeOutcome::kUnauthorized:
        if (!refreshed && config.refreshToken) {
          refreshed = true;
          if (auto token = config.refreshToken()) {
            config.api.token = std::move(*token);
            continue;
          }
        }
        explainRefusal(config, "refused the bot's token (HTTP 401)");
        s.end = SessionEnd::kRefused;
        return false;
      case SubscribeOutcome::kForbidden:
        explainRefusal(config, "refused " + subjectOf(config) + " (HTTP 403)");
        s.end = SessionEnd::kRefused;
        return false;
    }
  }
}

// A chat message, unless it was delivered before or is the bot's own.
void deliver(Session& s, const EventSubMessage& message) {
  const auto now = Clock::now();
  if (!Remember(s.seen, message.metadataId, now)) return;
  if (!message.chat && s.config.onNotification &&
      s.config.onNotification(message)) {
    return;
  }
  if (!message.chat) {
    // A type this program does not act on: shown, as IRC's lines are.
    printYellow("[%s] EventSub notification: %s\n", timeStamp(),
                Visible(message.subscriptionType));
    return;
  }
  // A resend under another metadata id still carries the chat's own id.
  if (!Remember(s.seen, message.chat->id, now)) return;
  if (s.ids && s.config.sentIds &&
      IsOwnMessage(*message.chat, *s.config.sentIds, *s.ids)) {
    return;
  }
  if (s.config.onChat && !s.config.onChat(*message.chat)) {
    s.end = SessionEnd::kShutDown;
  }
}

void welcomed(Link& link, const EventSubMessage& message,
              const SessionTiming& timing) {
  link.welcomed = true;
  link.sessionId = message.sessionId;
  link.keepalive = message.keepalive > std::chrono::seconds(0)
                       ? std::chrono::nanoseconds(message.keepalive)
                       : timing.defaultKeepalive;
}

// Opens the reconnect URL at once; the old socket stays until its welcome.
void handOff(Session& s, const std::string& url) {
  auto parsed = ParseWebSocketUrl(url);
  if (!parsed) {
    printYellow(
        "[%s] The EventSub server asked for a reconnect to a bad URL (%s); "
        "reconnecting afresh.\n",
        timeStamp(), Visible(parsed.error().message));
    lost(s, kCloseNormal);
    return;
  }
  drop(s.next, kCloseNormal);
  auto ws = OpenWebSocket(*parsed, s.config.timing.dialLimit, s.config.stopFd);
  if (!ws) {
    // The old socket goes on until the server closes it; then a fresh one.
    printYellow("[%s] Cannot follow the EventSub reconnect: %s.\n", timeStamp(),
                Visible(ws.error().message));
    return;
  }
  s.next.ws = std::move(*ws);
  s.next.opened = s.next.lastHeard = Clock::now();
}

// Handles the messages `link` has received.
void handle(Session& s, Link& link, bool isNext) {
  while (link.ws && !link.ws->messages.empty() && !s.end) {
    const std::string text = std::move(link.ws->messages.front());
    link.ws->messages.pop_front();
    link.lastHeard = Clock::now();
    const auto message = DecodeEventSubMessage(text);
    if (!message) continue;  // not one this program can read: ignored
    switch (message->kind) {
      case MessageKind::kWelcome:
        if (isNext) {
          // The hand-off: the subscription moved with the session, whatever
          // its id is now; the old socket goes.
          welcomed(link, *message, s.config.timing);
          drop(s.current, kCloseNormal);
          s.current = std::move(s.next);
          s.next = Link();
          return;
        }
        if (link.welcomed) break;
        welcomed(link, *message, s.config.timing);
        if (!s.subscribed && !subscribe(s)) {
          if (!s.end) lost(s, kCloseNormal);
          return;
        }
        s.failures = 0;
        setLive(s, true);
        break;
      case MessageKind::kNotification:
        deliver(s, *message);
        break;
      case MessageKind::kReconnect:
        if (!isNext) handOff(s, message->reconnectUrl);
        break;
      case MessageKind::kRevocation:
        if (message->subscriptionType == s.config.subscriptionType) {
          explainRefusal(s.config, "revoked " + subjectOf(s.config) + " (" +
                                       message->revocationStatus + ")");
          s.end = SessionEnd::kRevoked;
        }
        break;
      case MessageKind::kKeepalive:
      case MessageKind::kUnknown:
        break;
    }
  }
}

// Why `ws` is over, for the yellow line.
std::string endOf(const WebSocket& ws) {
  if (ws.closeReceived) {
    return "the EventSub server closed the connection (code " +
           std::to_string(*ws.closeReceived) + ")";
  }
  if (ws.closeSent == kCloseTooBig) {
    return "the EventSub server sent a message over 1 MiB";
  }
  return "the EventSub connection broke: " + ws.failure;
}

bool over(const Link& link) {
  return link.ws &&
         (link.ws->failed || link.ws->closeReceived || link.ws->closeSent);
}

// When `link` is lost for silence: before its welcome the welcome's limit,
// after it the keepalive and its grace.
Clock::time_point silentAt(const Link& link, const SessionTiming& timing) {
  if (!link.welcomed) return link.opened + timing.welcomeLimit;
  return link.lastHeard + link.keepalive + timing.keepaliveGrace;
}

}  // namespace

Result<ChatIds> ResolveChatIds(const AuthServer& identity, const ApiClient& api,
                               std::string_view channel) {
  const auto validation = ValidateToken(identity, api.token);
  if (!validation) return Fail(validation.error().message);
  if (!validation->valid)
    return Fail("GET /oauth2/validate: the token is not valid");
  if (validation->userId.empty()) {
    return Fail("GET /oauth2/validate: the answer lacks user_id");
  }
  auto broadcaster = GetUserId(api, channel);
  if (!broadcaster) return std::unexpected(broadcaster.error());
  return ChatIds{std::move(*broadcaster), validation->userId, validation->login,
                 validation->clientId};
}

bool IsOwnMessage(const EventSubChatMessage& message, const RecentIds& sentIds,
                  const ChatIds& ids) {
  if (Seen(sentIds, message.id)) return true;
  return ids.userId != message.room && message.userId == ids.userId;
}

namespace {

// Opens the session's socket when it has none and its retry time has come.
// False on a stop request.
bool connectIfDue(Session& s) {
  if (s.current.ws || Clock::now() < s.retryAt) return true;
  const SessionConfig& config = s.config;
  printYellow("[%s] Connecting to %s...\n", timeStamp(), config.base.host);
  auto ws = OpenWebSocket(config.base, config.timing.dialLimit, config.stopFd);
  if (StopRequested(config.stopFd)) return false;
  if (!ws) {
    printYellow("[%s] Cannot connect to the EventSub server: %s; retrying.\n",
                timeStamp(), Visible(ws.error().message));
    failed(s);
    return true;
  }
  printYellow("[%s] Connected to %s!\n", timeStamp(), config.base.host);
  s.current = Link();
  s.current.ws = std::move(*ws);
  s.current.opened = s.current.lastHeard = Clock::now();
  return true;
}

// What the session's sockets received since the wait, and what their
// silence or their end calls for.
void afterWait(Session& s) {
  const SessionTiming& timing = s.config.timing;
  (void)PumpWebSocket(*s.current.ws);
  if (s.next.ws) (void)PumpWebSocket(*s.next.ws);
  // The old socket's messages first: it delivers until the new welcome.
  handle(s, s.current, /*isNext=*/false);
  if (s.end) return;
  if (s.next.ws) handle(s, s.next, /*isNext=*/true);
  if (s.end || !s.current.ws) return;
  const auto now = Clock::now();
  if (s.next.ws && (over(s.next) || now >= silentAt(s.next, timing))) {
    printYellow(
        "[%s] The EventSub reconnect gave no welcome; staying on the "
        "old connection.\n",
        timeStamp());
    drop(s.next, kCloseNormal);
  }
  if (over(s.current)) {
    if (s.next.ws) {
      // The old socket went first: the new one is awaited alone.
      drop(s.current, kCloseNormal);
      s.current = std::move(s.next);
      s.next = Link();
      s.current.welcomed = false;
      return;
    }
    printYellow("[%s] %s; reconnecting.\n", timeStamp(),
                Visible(endOf(*s.current.ws)));
    lost(s, kCloseNormal);
    return;
  }
  if (now >= silentAt(s.current, timing)) {
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(
        now - s.current.lastHeard);
    printYellow(
        "[%s] The EventSub connection was silent for %d s; "
        "reconnecting.\n",
        timeStamp(), silent.count());
    lost(s, kCloseNormal);
  }
}

}  // namespace

SessionEnd RunEventSubSessions(std::span<SessionConfig* const> configs) {
  std::vector<std::unique_ptr<Session>> sessions;
  for (SessionConfig* config : configs) {
    sessions.push_back(std::make_unique<Session>(Session{.config = *config}));
  }
  const auto closeAll = [&] {
    for (auto& s : sessions) {
      if (!s->closed) close(*s);
    }
  };
  SessionConfig& first = *configs.front();
  std::vector<int> fds;  // kept across waits: no allocation a wait
  for (;;) {
    // The first session's end is the run's; another's closes it alone.
    for (size_t i = 0; i < sessions.size(); ++i) {
      Session& s = *sessions[i];
      if (!s.end || s.closed) continue;
      close(s);
      if (i == 0) {
        closeAll();
        return *s.end;
      }
    }
    for (auto& s : sessions) {
      if (!s->closed && !connectIfDue(*s)) {
        closeAll();
        return SessionEnd::kStopped;
      }
    }
    // What came with a handshake, or what a cut-short read left, is
    // handled before any wait: a poll would not show it.
    bool pending = false;
    auto deadline = Clock::time_point::max();
    fds.clear();
    for (const auto& s : sessions) {
      if (s->closed) continue;
      if (!s->current.ws) {
        deadline = std::min(deadline, s->retryAt);
        continue;
      }
      const SessionTiming& timing = s->config.timing;
      for (const Link* link : {&s->current, &s->next}) {
        if (!link->ws) continue;
        pending = pending || !link->ws->early.empty() || link->ws->more;
        deadline = std::min(deadline, silentAt(*link, timing));
        fds.push_back(link->ws->conn.socket.get());
      }
    }
    for (SessionConfig* config : configs) {
      if (config->turn) deadline = std::min(deadline, config->turn());
    }
    if (pending) deadline = Clock::now();
    if (sessions.front()->live) fds.push_back(first.wakeFd);
    size_t ready = 0;
    if (WaitAnyReadable(fds, first.stopFd, deadline, ready) ==
        Waited::kStopped) {
      closeAll();
      return SessionEnd::kStopped;
    }
    for (auto& s : sessions) {
      if (!s->closed && s->current.ws) afterWait(*s);
    }
  }
}

SessionEnd RunEventSubSession(SessionConfig& config) {
  SessionConfig* const one[] = {&config};
  return RunEventSubSessions(one);
}

}  // namespace chorusdeck
