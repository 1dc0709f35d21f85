#include "chat/eventsub/transport.h"

#include <algorithm>
#include <optional>
#include <string>

#include "ascii/ascii.h"
#include "chat/connection.h"
#include "chat/eventsub/reward.h"
#include "chat/eventsub/sender.h"
#include "chat/handler.h"
#include "console/console.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// The access token of the credentials' password ("oauth:" and the token).
std::string tokenOf(const OAuthCred& cred) {
  std::string_view password = cred.Password;
  if (password.starts_with("oauth:")) password.remove_prefix(6);
  return std::string(password);
}

// The transport's sender for the reply desk: a message through the API.
// SendReply has said why one was not sent.
Status sayThroughApi(void* link, std::string_view text,
                     std::string_view parentId) {
  if (SendReply(*static_cast<Sender*>(link), text, parentId)) return {};
  return Fail("POST /helix/chat/messages: the message was not sent");
}

// EventSub's keep-alives need no answer: the server only sends them.
Status noAnswerOwed(void*) { return {}; }

std::optional<Clock::time_point> heldByApi(void* link) {
  return TakeHold(*static_cast<Sender*>(link));
}

// What the watch keeps for the session's callbacks.
struct EventSubChat {
  tuneBot& bot;
  TokenUpkeep& upkeep;
  AuthServer identity = {};
  Sender sender = {};
  SessionConfig config = {};
  ReplyOutlet outlet = {};
  ChatIds ids = {};  // once resolved
  Clock::time_point nextUpkeep = {};
  bool nickTold = false;  // CHORUSDECK_NICK's line, once a run

  // A new token for every call from now on.
  void adopt(std::string token) {
    sender.api.token = token;
    config.api.token = std::move(token);
  }

  // The hourly look at the login, as the upkeep's worker does for IRC, but
  // here, on the chat thread: the API calls need the token all along.
  void keepLoginAlive(Clock::time_point now) {
    if (now < nextUpkeep) return;
    nextUpkeep = now + bot.options.Upkeep.validateEvery;
    std::string token = tokenOf(upkeep.ForLogin());
    if (token != config.api.token) adopt(std::move(token));
  }

  // After a 401: a refresh (or a file changed meanwhile), once.
  std::optional<std::string> refresh() {
    if (!upkeep.AfterRejectedLogin()) return std::nullopt;
    adopt(tokenOf(upkeep.ForLogin()));
    return config.api.token;
  }

  Result<ChatIds> resolve() {
    auto resolved = ResolveChatIds(identity, config.api, bot.Channel);
    if (!resolved) return resolved;
    ids = *resolved;
    // The API posts as the token's account, whatever the nick says.
    if (auto login = ParseNick(ids.userLogin)) {
      if (bot.options.NickSource == NameSource::kEnvironment &&
          !EqualsIgnoringAsciiCase(bot.Name, *login) && !nickTold) {
        nickTold = true;
        printYellow(
            "[%s] CHORUSDECK_NICK does not apply over EventSub: the bot chats "
            "as @%s, the login's own account.\n",
            timeStamp(), *login);
      }
      bot.Name = std::move(*login);
    }
    if (config.api.clientId.empty()) {
      config.api.clientId = ids.clientId;
      sender.api.clientId = ids.clientId;
    }
    sender.broadcasterId = ids.broadcasterId;
    sender.senderId = ids.userId;
    return resolved;
  }

  void live(bool on) {
    if (on) {
      bot.session = ChatSession{};
      bot.eventSubOutlet = &outlet;
      // The subscription stands: the bot reads the channel's chat now.
      ChatEvent joined;
      joined.kind = ChatEventKind::kJoined;
      (void)ActOnEvent(bot, outlet, joined);
      return;
    }
    bot.eventSubOutlet = nullptr;
    ConfirmCard(bot.replies, bot.Channel);
    if (bot.dockTurn) (void)bot.dockTurn(bot, Clock::now());  // shown offline
  }

  Clock::time_point turn() {
    auto now = Clock::now();
    keepLoginAlive(now);
    auto next = nextUpkeep;
    if (bot.eventSubOutlet) {
      SendDueReplies(bot.replies, outlet, now);
      if (!bot.replies.waiting.empty()) {
        next = std::min(next, NextReplyTime(bot.replies, Clock::now()));
      }
    }
    if (bot.dockTurn) next = std::min(next, bot.dockTurn(bot, Clock::now()));
    return next;
  }

  bool chat(const EventSubChatMessage& message) {
    const ChatEvent event =
        ChatEventOf(message, bot.Channel, ids.broadcasterId);
    return ActOnEvent(bot, outlet, event) != ChatStep::kShutDown;
  }
};

// Checks the login before the first connection: one that cannot read the
// chat over EventSub stops the start. False, after its line, for that.
bool loginCanChat(EventSubChat& chat) {
  auto validation = ValidateToken(chat.identity, chat.config.api.token);
  if (validation && !validation->valid && chat.refresh()) {
    validation = ValidateToken(chat.identity, chat.config.api.token);
  }
  // Unanswered: the session asks again once connected.
  if (!validation) return true;
  if (!validation->valid) {
    printPlain(
        "Twitch refused the login's token. In the credentials file",
        VisibleText(chat.bot.PrivatePath),
        "the \"password\" member must be the text \"oauth:\" followed by a "
        "user access token with the user:read:chat and user:write:chat "
        "scopes. Run chorusdeck-login --client-id <id> to log in again.");
    return false;
  }
  const std::string missing = MissingEventSubScopes(validation->scopes);
  if (!missing.empty()) {
    printPlain("The login lacks the scope " + missing +
               ", which chat over EventSub needs. Run chorusdeck-login "
               "--client-id <id> to log in again (it asks for it), then start "
               "the bot again.");
    return false;
  }
  if (chat.config.api.clientId.empty()) {
    chat.config.api.clientId = validation->clientId;
    chat.sender.api.clientId = validation->clientId;
  }
  return true;
}

}  // namespace

ChatEvent ChatEventOf(const EventSubChatMessage& message,
                      std::string_view channel, std::string_view channelId) {
  ChatEvent event;
  event.kind = ChatEventKind::kMessage;
  event.id = message.id;
  event.login = message.login;
  event.displayName = message.displayName;
  event.roles.owner = FromOwner(message, channel, channelId);
  event.roles.moderator =
      event.roles.owner || message.moderator || message.broadcaster;
  event.text = message.text;
  // The subscription is for the joined channel alone; a message that names
  // another is shown and never obeyed.
  event.room = !channelId.empty() && message.room == channelId
                   ? channel
                   : std::string_view(message.roomLogin);
  if (FromSharedChat(message)) event.sourceRoom = message.sourceRoom;
  event.reply = !message.replyParent.empty();
  return event;
}

std::string MissingEventSubScopes(const std::vector<std::string>& scopes) {
  std::string missing;
  for (const std::string_view scope : kEventSubScopes) {
    if (std::ranges::find(scopes, scope) != scopes.end()) continue;
    missing += missing.empty() ? "" : " and ";
    missing += scope;
  }
  return missing;
}

int RunEventSubChat(tuneBot& bot, TokenUpkeep& upkeep) {
  AuthServer identity = bot.options.Auth;
  identity.stopFd = bot.stopFd;
  HttpServer apiServer = bot.options.apiServer;
  apiServer.stopFd = bot.stopFd;
  const OAuthCred& cred = upkeep.ForLogin();
  const ApiClient api{apiServer, cred.ClientID, tokenOf(cred)};
  EventSubChat chat{bot, upkeep};
  chat.identity = identity;
  chat.nextUpkeep = Clock::now() + bot.options.Upkeep.validateEvery;
  chat.sender.api = api;
  chat.sender.channel = bot.Channel;
  chat.sender.stopFd = bot.stopFd;
  chat.sender.refreshToken = [&chat] { return chat.refresh(); };
  chat.outlet =
      ReplyOutlet{{&chat.sender, sayThroughApi, noAnswerOwed, heldByApi},
                  bot.Channel,
                  /*tagsGranted=*/false,
                  bot.options.replyMode == ReplyMode::kThread};
  SessionConfig& config = chat.config;
  config.base = bot.options.eventSubServer;
  config.api = api;
  config.resolveIds = [&chat] { return chat.resolve(); };
  config.refreshToken = [&chat] { return chat.refresh(); };
  config.onChat = [&chat](const EventSubChatMessage& m) {
    return chat.chat(m);
  };
  config.onLive = [&chat](bool on) { chat.live(on); };
  config.turn = [&chat] { return chat.turn(); };
  config.wakeFd = bot.dockFd;
  config.sentIds = &chat.sender.sent;
  config.stopFd = bot.stopFd;
  if (!loginCanChat(chat)) return 1;
  std::unique_ptr<ChannelReward> reward;
  if (!bot.options.reward.title.empty()) {
    reward = PrepareReward(bot, cred, upkeep, identity, apiServer);
  }
  SessionEnd end;
  if (reward) {
    ChannelReward* const r = reward.get();
    r->session.onNotification = [&bot, r](const EventSubMessage& message) {
      return TakeRedemption(bot, *r, bot.eventSubOutlet, message);
    };
    r->session.turn = [&bot, r] { return RewardTurn(bot, *r); };
    bot.replies.cardListeners.push_back(
        [r](const Card& card) { CardAnswered(*r, card); });
    SessionConfig* const both[] = {&config, &r->session};
    end = RunEventSubSessions(both);
    bot.eventSubOutlet = nullptr;
    SettleRewardAtEnd(*r);
    bot.replies.cardListeners.pop_back();
  } else {
    end = RunEventSubSession(config);
  }
  bot.eventSubOutlet = nullptr;
  switch (end) {
    case SessionEnd::kStopped:
      StopOnRequest(bot);
      return 0;
    case SessionEnd::kShutDown:
      ShutDown(bot);
      return 0;
    case SessionEnd::kRevoked:
    case SessionEnd::kRefused:
      ShutDown(bot);
      return 1;
  }
  return 1;
}

}  // namespace chorusdeck
