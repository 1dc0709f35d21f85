/*
 * Answers in memory the HTTP calls a bot makes to the chat service: token validation, user lookup,
 * subscriptions, sent messages, and an owner's rewards and redemptions. RequestReader turns
 * received bytes into a request, AnswerRequest checks path, token and client id before choosing a
 * handler, and ReplyBytes turns the reply back into bytes. Handlers share the ApiStandIn and put
 * in an ApiEffect what the caller has to act on besides the reply. Redeem and TypedMessage turn
 * typed input into event fields. Another channel must be looked up before its chat can be
 * subscribed to, and a reward made before it is redeemed.
 */
#include "practice/api_stand_in.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "ascii/ascii.h"
#include "console/console.h"
#include "practice/eventsub_json.h"
#include "practice/practice.h"

namespace chorusdeck::practice {
namespace {

using nlohmann::json;

// How long the practice token lives, as validate tells it.
constexpr long long kTokenLifetime = 4 * 3600;

constexpr std::string_view kRewardsPath =
    "/helix/channel_points/custom_rewards";
constexpr std::string_view kRedemptionsPath =
    "/helix/channel_points/custom_rewards/redemptions";
constexpr std::string_view kRedemptionType =
    "channel.channel_points_custom_reward_redemption.add";
// What the service allows of a reward's texts, in characters.
constexpr size_t kMaxTitleCharacters = 45;
constexpr size_t kMaxPromptCharacters = 200;

// Cuts spaces and tabs from both ends. The result is a view into `text` and is valid only as long
// as that is.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

HttpReply error(int status, std::string_view message) {
  return {status, ErrorAnswer(status, message)};
}

// The text member `name` of `object`; empty when missing or not a text.
std::string textOf(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives a pointer into `object`, not a copy, so the parsed body has to stay alive while a handler
// uses it; null covers both a missing member and one of another kind.
const json* objectOf(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The token of "SCHEME token" when SCHEME is one of `schemes`, any case.
std::string_view tokenOf(std::string_view authorization,
                         std::initializer_list<std::string_view> schemes) {
  // The scheme ends at the first space, and further spaces before the token are trimmed. A header
  // without a space, or with another scheme, gives an empty token, which SecretMatches refuses
  // like a wrong one.
  const size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return {};
  const std::string_view scheme = authorization.substr(0, space);
  for (const std::string_view s : schemes) {
    if (EqualsIgnoringAsciiCase(scheme, s)) {
      return trimmed(authorization.substr(space + 1));
    }
  }
  return {};
}

// Keeps the login of each channel looked up, for subscribe to find by id. When the map is full and
// the id is new, all entries go at once, which bounds the memory; a forgotten channel has to be
// looked up again before it can be subscribed to.
void remember(ApiStandIn& standIn, const std::string& id,
              const std::string& login) {
  if (standIn.channels.size() >= ApiStandIn::kMaxChannels &&
      !standIn.channels.contains(id)) {
    standIn.channels.clear();
  }
  standIn.channels[id] = login;
}

// The account whose token `token` is: the bot's or the owner's; null for
// any other.
const PracticeAccount* callerOf(const ApiStandIn& standIn,
                                std::string_view token) {
  // The result points into `standIn`, and the handlers tell the bot from the owner by comparing
  // that address. An account passed on as a copy would match neither.
  if (SecretMatches(token, standIn.account.token)) return &standIn.account;
  if (standIn.owner && SecretMatches(token, standIn.owner->token)) {
    return &*standIn.owner;
  }
  return nullptr;
}

bool isOwner(const ApiStandIn& standIn, const PracticeAccount* caller) {
  return standIn.owner && caller == &*standIn.owner;
}

// Takes the token after either "OAuth" or "Bearer", unlike the other paths, which take "Bearer"
// alone. The scopes in the answer depend on whether the token is the owner's or the bot's.
HttpReply validate(const ApiStandIn& standIn, const HttpRequestIn& request,
                   ApiEffect& effect) {
  const PracticeAccount* caller = callerOf(
      standIn,
      tokenOf(HeaderIn(request, "authorization"), {"OAuth", "Bearer"}));
  if (caller == nullptr) return error(401, "invalid access token");
  effect.kind = ApiEffect::kValidated;
  return {200, ValidationAnswer(
                   caller->clientId, caller->login, caller->userId,
                   isOwner(standIn, caller) ? kOwnerScopes : kPracticeScopes,
                   kTokenLifetime)};
}

HttpReply users(ApiStandIn& standIn, const HttpRequestIn& request) {
  const std::string_view asked = QueryValue(request.query, "login");
  // Without a login the answer is the bot's own account, whichever of the two tokens was sent.
  if (asked.empty()) {
    const PracticeAccount& a = standIn.account;
    return {200, UsersAnswer(a.userId, a.login)};
  }
  if (!IsLogin(asked)) return error(400, "Invalid login names");
  // Lowered so that "Alice" and "alice" get the same id, and so that the bot's own login is
  // recognized and keeps its real id instead of a derived one.
  const std::string login = AsciiLowered(asked);
  const std::string id = login == standIn.account.login ? standIn.account.userId
                                                        : PracticeUserId(login);
  remember(standIn, id, login);
  return {200, UsersAnswer(id, login)};
}

HttpReply subscribeToRedemptions(ApiStandIn& standIn,
                                 const PracticeAccount& caller,
                                 const json& condition,
                                 const std::string& sessionId,
                                 ApiEffect& effect) {
  // The bot's token is refused here even though it may subscribe to chat: redemptions belong to
  // the owner's token, and only for the owner's own channel.
  if (!isOwner(standIn, &caller)) {
    return error(403, "the redemptions are the channel owner's to read");
  }
  const std::string broadcaster = textOf(condition, "broadcaster_user_id");
  if (broadcaster != caller.userId) {
    return error(403, "condition.broadcaster_user_id must be the token's user");
  }
  const std::string rewardId = textOf(condition, "reward_id");
  // An empty reward id skips the lookup and is passed on as it is; one that is given must name a
  // reward that exists now.
  if (!rewardId.empty() && FindReward(standIn, rewardId) == nullptr) {
    return error(400, "invalid condition.reward_id");
  }
  // The effect is filled in only after all checks have passed, so a refused subscription leaves
  // the caller nothing to act on.
  effect.kind = ApiEffect::kSubscribe;
  effect.redemptions = true;
  effect.userId = caller.userId;
  effect.rewardId = rewardId;
  effect.sessionId = sessionId;
  effect.broadcasterId = broadcaster;
  effect.broadcasterLogin = caller.login;
  return {202,
          RedemptionSubscriptionAnswer(NewMessageId(standIn.ids), sessionId,
                                       broadcaster, rewardId, EventSubTime())};
}

// Checks type, version and transport for both kinds of subscription, then hands redemptions to
// their own function. What follows is for chat, which only the bot's token may read.
HttpReply subscribe(ApiStandIn& standIn, const PracticeAccount& caller,
                    const json& body, ApiEffect& effect) {
  const json* condition = objectOf(body, "condition");
  const json* transport = objectOf(body, "transport");
  const std::string type = textOf(body, "type");
  const bool redemptions = type == kRedemptionType;
  if ((type != "channel.chat.message" && !redemptions) ||
      textOf(body, "version") != "1" || !condition || !transport) {
    return error(400,
                 "the practice chat knows channel.chat.message 1 and "
                 "channel.channel_points_custom_reward_redemption.add 1 only");
  }
  // The session id is only required to be there. Whether such a session exists is not known here;
  // SessionGoneReply holds the answer for a caller that finds it gone.
  if (textOf(*transport, "method") != "websocket" ||
      textOf(*transport, "session_id").empty()) {
    return error(400, "missing transport.session_id");
  }
  if (redemptions) {
    return subscribeToRedemptions(standIn, caller, *condition,
                                  textOf(*transport, "session_id"), effect);
  }
  // Compares addresses: `caller` has to be the bot's account itself, so the owner's token cannot
  // read chat in the bot's name.
  if (&caller != &standIn.account ||
      textOf(*condition, "user_id") != standIn.account.userId) {
    return error(403, "condition.user_id must be the token's user");
  }
  const std::string broadcaster = textOf(*condition, "broadcaster_user_id");
  // The event needs the channel's login, but the request holds only its id, so the login comes
  // from an earlier lookup. The bot's own channel needs none, and any other unknown id is refused.
  const auto channel = standIn.channels.find(broadcaster);
  std::string login;
  if (channel != standIn.channels.end()) {
    login = channel->second;
  } else if (broadcaster == standIn.account.userId) {
    login = standIn.account.login;
  } else {
    return error(400, "invalid condition.broadcaster_user_id");
  }
  effect.kind = ApiEffect::kSubscribe;
  effect.userId = standIn.account.userId;
  effect.sessionId = textOf(*transport, "session_id");
  effect.broadcasterId = broadcaster;
  effect.broadcasterLogin = login;
  return {202, SubscriptionAnswer(NewMessageId(standIn.ids), effect.sessionId,
                                  broadcaster, standIn.account.userId,
                                  EventSubTime())};
}

// Builds the effect that carries the message to the chat and answers with the id given to it. The
// same id goes into both, so a later reply can refer to the message. A missing parent id leaves
// `parentId` empty.
HttpReply send(ApiStandIn& standIn, const PracticeAccount& caller,
               const json& body, ApiEffect& effect) {
  const std::string broadcaster = textOf(body, "broadcaster_id");
  const auto message = body.find("message");
  if (broadcaster.empty() || message == body.end() || !message->is_string()) {
    return error(400, "Missing required parameter \"message\"");
  }
  if (&caller != &standIn.account ||
      textOf(body, "sender_id") != standIn.account.userId) {
    return error(403, "The sender must be the token's user");
  }
  effect.kind = ApiEffect::kSend;
  effect.broadcasterId = broadcaster;
  effect.text = message->get<std::string>();
  effect.parentId = textOf(body, "reply_parent_message_id");
  effect.messageId = NewMessageId(standIn.ids);
  return {200, SentAnswer(effect.messageId)};
}

// The changeable counterpart of FindReward. The pointer goes into the vector of rewards, so it
// must not be used after a reward is added.
RewardFields* rewardOf(ApiStandIn& standIn, std::string_view id) {
  const auto found = std::ranges::find(standIn.rewards, id, &RewardFields::id);
  return found == standIn.rewards.end() ? nullptr : &*found;
}

// Titles are compared without regard to ASCII case. `except` leaves out the reward being changed,
// which would otherwise clash with its own title when only its cost changes.
bool titleTaken(const ApiStandIn& standIn, std::string_view title,
                std::string_view except) {
  return std::ranges::any_of(standIn.rewards, [&](const RewardFields& r) {
    return r.id != except && EqualsIgnoringAsciiCase(r.title, title);
  });
}

// Takes what `body` sets of a reward into `reward`: the reason it cannot,
// else empty. `made`: the title and cost must be there.
std::string takeChanges(const ApiStandIn& standIn, const json& body,
                        RewardFields& reward, bool made) {
  // Only the presence is checked here; the loop below checks kind and range, for a new reward and
  // a changed one alike.
  if (made && (!body.contains("title") || !body.contains("cost"))) {
    return "Missing required parameter title or cost";
  }
  bool changed = false;
  // Fields are stored as they are met, so a refusal can leave `reward` half changed. Callers
  // therefore pass a copy or a new reward and keep it only when the returned reason is empty.
  for (const auto& [name, value] : body.items()) {
    if (name == "title" || name == "prompt") {
      const size_t most =
          name == "title" ? kMaxTitleCharacters : kMaxPromptCharacters;
      if (!value.is_string()) return name + " must be a string";
      const std::string text = value.get<std::string>();
      // The limits count characters and not bytes, so text beyond ASCII is not cut short by its
      // longer encoding. An empty prompt passes and an empty title does not.
      const size_t characters = CountCharacters(text);
      if ((name == "title" && characters == 0) || characters > most) {
        return name + " must be 1 to " + std::to_string(most) + " characters";
      }
      (name == "title" ? reward.title : reward.prompt) = text;
    } else if (name == "cost") {
      if (!value.is_number_integer() || value.get<long long>() < 1) {
        return "cost must be a whole number of at least 1";
      }
      reward.cost = value.get<long long>();
    } else if (name == "is_enabled" || name == "is_paused") {
      if (!value.is_boolean()) return name + " must be true or false";
      (name == "is_enabled" ? reward.enabled : reward.paused) =
          value.get<bool>();
    } else {
      continue;  // the limits and the rest: taken, not kept
    }
    changed = true;
  }
  // Reached also when the body held only fields that the loop skips, since those do not set
  // `changed`.
  if (!changed) return "nothing to change";
  if (titleTaken(standIn, reward.title, reward.id)) {
    return "CREATE_CUSTOM_REWARD_DUPLICATE_REWARD";
  }
  return {};
}

HttpReply makeReward(ApiStandIn& standIn, const json& body, ApiEffect& effect) {
  // Checked first, so that a full list is reported before anything about the body.
  if (standIn.rewards.size() >= ApiStandIn::kMaxRewards) {
    return error(400, "CREATE_CUSTOM_REWARD_TOO_MANY_REWARDS");
  }
  RewardFields reward;
  reward.id = NewMessageId(standIn.ids);
  // `owner` is there whenever this runs: rewardCall has already compared the caller with it.
  reward.broadcasterId = standIn.owner->userId;
  reward.broadcasterLogin = standIn.owner->login;
  // Set before the body is read, so an is_paused in the body still takes effect.
  reward.paused = false;
  if (const std::string refused = takeChanges(standIn, body, reward, true);
      !refused.empty()) {
    return error(400, refused);
  }
  standIn.rewards.push_back(reward);
  effect.kind = ApiEffect::kNote;
  effect.text = "(the bot made the reward \"" + VisibleText(reward.title) +
                "\", " + std::to_string(reward.cost) + " points)";
  return {200, RewardsAnswer({reward})};
}

HttpReply changeReward(ApiStandIn& standIn, std::string_view id,
                       const json& body, ApiEffect& effect) {
  RewardFields* const reward = rewardOf(standIn, id);
  if (reward == nullptr) return error(404, "Not Found");
  // The changes go to a copy, and the stored reward is overwritten only once all of them are
  // accepted. A body with a good title and a bad cost thus changes nothing.
  RewardFields changed = *reward;
  if (const std::string refused = takeChanges(standIn, body, changed, false);
      !refused.empty()) {
    return error(400, refused);
  }
  // A note is made only when the paused state really flips; pausing a paused reward answers 200
  // without one.
  if (changed.paused != reward->paused) {
    effect.kind = ApiEffect::kNote;
    effect.text =
        changed.paused ? "(the reward is paused)" : "(the reward is resumed)";
  }
  *reward = changed;
  return {200, RewardsAnswer({changed})};
}

HttpReply rewards(ApiStandIn& standIn, const HttpRequestIn& request,
                  const json& body, ApiEffect& effect) {
  const std::string_view id = QueryValue(request.query, "id");
  if (request.method == "GET") {
    std::vector<RewardFields> listed;
    for (const RewardFields& r : standIn.rewards) {
      // Without an id all rewards are listed, and an empty list is then a good answer. With an id,
      // finding none is a 404.
      if (id.empty() || r.id == id) listed.push_back(r);
    }
    if (!id.empty() && listed.empty()) return error(404, "Not Found");
    return {200, RewardsAnswer(listed)};
  }
  if (request.method == "POST") return makeReward(standIn, body, effect);
  if (request.method == "PATCH" && !id.empty()) {
    return changeReward(standIn, id, body, effect);
  }
  return error(404, "Not Found");
}

// Ends a redemption as fulfilled or refunded, once: the entry must belong to the reward named in
// the query and still be open, so a second attempt, with either status, gets 400.
HttpReply settle(ApiStandIn& standIn, const HttpRequestIn& request,
                 const json& body, ApiEffect& effect) {
  if (request.method != "PATCH") return error(404, "Not Found");
  const std::string status = textOf(body, "status");
  if (status != "FULFILLED" && status != "CANCELED") {
    return error(400, "status must be FULFILLED or CANCELED");
  }
  const RewardFields* const reward =
      FindReward(standIn, QueryValue(request.query, "reward_id"));
  if (reward == nullptr) return error(404, "Not Found");
  const std::string_view id = QueryValue(request.query, "id");
  const auto redemption = std::ranges::find_if(
      standIn.redemptions,
      [&](const auto& r) { return r.id == id && r.rewardId == reward->id; });
  if (redemption == standIn.redemptions.end()) return error(404, "Not Found");
  if (!redemption->unfulfilled) {
    return error(400, "The redemption is not UNFULFILLED");
  }
  // The entry stays in the list, marked as settled, so that a repeat is told apart from an id that
  // was never there.
  redemption->unfulfilled = false;
  effect.kind = ApiEffect::kNote;
  effect.text = status == "FULFILLED"
                    ? "(the redemption was fulfilled)"
                    : "(the redemption was refunded: the points went back)";
  return {200, RedemptionStatusAnswer(id, *reward, status)};
}

// The reward paths, for the owner's token alone.
HttpReply rewardCall(ApiStandIn& standIn, const PracticeAccount& caller,
                     const HttpRequestIn& request, ApiEffect& effect) {
  if (!isOwner(standIn, &caller)) {
    return error(401, "Missing scope: channel:manage:redemptions");
  }
  if (QueryValue(request.query, "broadcaster_id") != caller.userId) {
    return error(403,
                 "The ID in broadcaster_id must match the user ID found in "
                 "the request's OAuth token.");
  }
  // A GET goes on with an empty object, since its handlers do not read a body. For POST and PATCH
  // the last argument turns off exceptions, so bad JSON comes back as a discarded value and
  // becomes a 400.
  json body = json::object();
  if (request.method == "POST" || request.method == "PATCH") {
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return error(400, "the body is not a JSON object");
    }
  }
  return request.path == kRewardsPath ? rewards(standIn, request, body, effect)
                                      : settle(standIn, request, body, effect);
}

}  // namespace

const std::vector<std::string> kPracticeScopes = {
    "chat:read", "chat:edit", "user:read:chat", "user:write:chat"};
const std::vector<std::string> kOwnerScopes = {"channel:manage:redemptions"};

// The names are compared exactly. RequestReader stores them in lowercase, so `name` must be
// lowercase too. The first of several equal headers is returned, and a missing one looks the same
// as an empty one.
std::string_view HeaderIn(const HttpRequestIn& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return {};
}

// Compares the whole name before the equals sign, so in "reward_id=a&id=b" asking for "id" gives
// "b". The first match counts, a part without an equals sign is passed over, and the value is
// returned as sent, with no percent decoding.
std::string_view QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return pair.substr(equals + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Makes the failure final: Feed returns at once in any state but kMore, so bytes that still arrive
// are ignored. The collected bytes are dropped, and status and reason remain for the reply.
RequestReader::State RequestReader::fail(int status, std::string reason) {
  state_ = State::kFailed;
  failureStatus_ = status;
  failure_ = std::move(reason);
  buffer_.clear();
  return state_;
}

// May be called with pieces of any size. It first collects the head up to the blank line, parses
// it once, then collects as many body bytes as Content-Length tells. Bytes after the body are
// dropped.
RequestReader::State RequestReader::Feed(std::string_view bytes) {
  if (state_ != State::kMore) return state_;
  if (!headDone_) {
    // Leaves room for a head of the full limit and the four bytes that end it, so the buffer stays
    // bounded however much comes in one call. The subtraction cannot wrap, because a buffer above
    // the limit without an end has already failed.
    const size_t room = kMaxRequestHeadBytes + 4 - buffer_.size();
    buffer_.append(bytes.substr(0, room));
    bytes.remove_prefix(std::min(room, bytes.size()));
    const size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buffer_.size() > kMaxRequestHeadBytes) {
        return fail(431, "the request's head is larger than 16 KiB");
      }
      return state_;
    }
    // A copy, because the buffer it comes from is overwritten below. These are body bytes that
    // arrived together with the head.
    const std::string rest = buffer_.substr(end + 4);
    const std::string_view head = std::string_view(buffer_).substr(0, end);
    const size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const size_t first = requestLine.find(' ');
    const size_t second = requestLine.find(' ', first + 1);
    // The text after the second space must be exactly the version, so a target with a space in it
    // fails as well.
    if (first == std::string_view::npos || second == std::string_view::npos ||
        requestLine.substr(second + 1) != "HTTP/1.1") {
      return fail(400, "not an HTTP/1.1 request");
    }
    request_.method = std::string(requestLine.substr(0, first));
    const std::string_view target =
        requestLine.substr(first + 1, second - first - 1);
    const size_t question = target.find('?');
    request_.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
      request_.query = std::string(target.substr(question + 1));
    }
    std::string_view lines =
        lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
    while (!lines.empty()) {
      if (request_.headers.size() >= kMaxRequestHeaderLines) {
        return fail(431, "the request has more than 100 header lines");
      }
      const size_t next = lines.find("\r\n");
      const std::string_view line = lines.substr(0, next);
      lines = next == std::string_view::npos ? "" : lines.substr(next + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return fail(400, "a header line without a name");
      }
      // Names are lowered and values trimmed here, which is what lets HeaderIn and the handlers
      // compare them directly.
      request_.headers.emplace_back(
          AsciiLowered(line.substr(0, colon)),
          std::string(trimmed(line.substr(colon + 1))));
    }
    if (!HeaderIn(request_, "transfer-encoding").empty()) {
      return fail(411, "a body is sent with a Content-Length here");
    }
    const std::string_view length = HeaderIn(request_, "content-length");
    if (!length.empty()) {
      const auto [ptr, ec] = std::from_chars(
          length.data(), length.data() + length.size(), bodyLength_);
      // The number must fill the whole value: "12x" stops at the x and is refused, and so is a
      // number too large for the field.
      if (ec != std::errc() || ptr != length.data() + length.size()) {
        return fail(400, "a malformed Content-Length");
      }
      if (bodyLength_ > kMaxRequestBodyBytes) {
        return fail(413, "the request's body is larger than 32 KiB");
      }
    }
    headDone_ = true;
    // Without a Content-Length the length stays as it was before the head, and whatever followed
    // the head beyond that length is cut off here.
    buffer_ = rest.substr(0, bodyLength_);
  }
  if (buffer_.size() < bodyLength_) {
    // Takes only what the body still lacks. In the call that completed the head, `bytes` has
    // already lost the part that went into the buffer, so nothing is added twice.
    buffer_.append(bytes.substr(0, bodyLength_ - buffer_.size()));
  }
  if (buffer_.size() < bodyLength_) return state_;
  request_.body = std::move(buffer_);
  buffer_.clear();
  state_ = State::kDone;
  return state_;
}

// The length counts the bytes of the body. Each reply announces that the connection closes, so a
// client sends its next request on a new one.
std::string ReplyBytes(const HttpReply& reply) {
  std::string bytes = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      std::string(StatusReason(reply.status)) + "\r\n";
  bytes += "Content-Type: application/json\r\n";
  bytes += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  bytes += "Connection: close\r\n\r\n";
  bytes += reply.body;
  return bytes;
}

HttpReply AnswerRequest(ApiStandIn& standIn, const HttpRequestIn& request,
                        ApiEffect& effect) {
  // Cleared first, so an effect left over from an earlier request cannot be acted on again when
  // this one is refused.
  effect = ApiEffect{};
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (request.path == "/oauth2/validate" && get) {
    return validate(standIn, request, effect);
  }
  const bool reward =
      request.path == kRewardsPath || request.path == kRedemptionsPath;
  // The reward paths exist only when there is an owner; without one they answer 404 like any
  // unknown path. The path is judged before the token, so a wrong path is a 404 even without a
  // valid token.
  const bool helix = request.path == "/helix/users" ||
                     request.path == "/helix/eventsub/subscriptions" ||
                     request.path == "/helix/chat/messages" ||
                     (reward && standIn.owner);
  if (!helix) return error(404, "Not Found");
  const PracticeAccount* caller = callerOf(
      standIn, tokenOf(HeaderIn(request, "authorization"), {"Bearer"}));
  if (caller == nullptr) return error(401, "Invalid OAuth token");
  // Each account has its own client id, so the bot's token sent with the owner's client id is
  // refused, and the other way round.
  if (HeaderIn(request, "client-id") != caller->clientId) {
    return error(401, "Client ID and OAuth token do not match");
  }
  // Branches off before the POST check and the parsing below, because rewards also take GET and
  // PATCH and rewardCall parses the body itself.
  if (reward) return rewardCall(standIn, *caller, request, effect);
  if (request.path == "/helix/users") {
    return get ? users(standIn, request) : error(404, "Not Found");
  }
  if (!post) return error(404, "Not Found");
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return error(400, "the body is not a JSON object");
  }
  return request.path == "/helix/chat/messages"
             ? send(standIn, *caller, body, effect)
             : subscribe(standIn, *caller, body, effect);
}

HttpReply SessionGoneReply() {
  return error(400,
               "websocket transport session does not exist or has already "
               "disconnected");
}

HttpReply SubscriptionExistsReply() {
  return error(409, "subscription already exists");
}

HttpReply MixedUsersReply() {
  return error(400,
               "websocket transport cannot have subscriptions created by "
               "different users");
}

const RewardFields* FindReward(const ApiStandIn& standIn,
                               std::string_view rewardId) {
  const auto found =
      std::ranges::find(standIn.rewards, rewardId, &RewardFields::id);
  // An empty id finds nothing, whatever the list holds, so callers may pass a missing query value
  // straight in.
  return found == standIn.rewards.end() || rewardId.empty() ? nullptr : &*found;
}

// Makes the event for a viewer's redemption and records it as open, so that settle can later
// fulfill or refund it by the same id. Fails without an owner or when the reward is not found.
Result<RedemptionFields> Redeem(ApiStandIn& standIn, std::string_view rewardId,
                                const InputAction& action,
                                std::string_view timestamp) {
  if (!standIn.owner) return Fail(std::string(kRedeemNeedsReward));
  const RewardFields* const reward = FindReward(standIn, rewardId);
  if (reward == nullptr) {
    return Fail("The bot has no reward to redeem: it has not made one.");
  }
  const PracticeAccount& owner = *standIn.owner;
  RedemptionFields fields;
  fields.metadataId = NewMessageId(standIn.ids);
  fields.id = NewMessageId(standIn.ids);
  fields.login = action.nick;
  // The owner redeeming in their own channel keeps their real id; every other nick gets the id
  // that users would give for that login.
  fields.userId =
      action.nick == owner.login ? owner.userId : PracticeUserId(action.nick);
  fields.name = action.name.empty() ? action.nick : action.name;
  fields.rewardId = reward->id;
  fields.rewardTitle = reward->title;
  // The stored cost is a long long and the event's field an int, so a larger cost is held at the
  // int's maximum instead of wrapping.
  fields.rewardCost = static_cast<int>(
      std::min<long long>(reward->cost, std::numeric_limits<int>::max()));
  fields.room = owner.userId;
  fields.roomLogin = owner.login;
  fields.timestamp = std::string(timestamp);
  standIn.redemptions.push_back({fields.id, reward->id, true});
  // Only the newest redemptions are kept. Settling one that has dropped out gets a 404.
  if (standIn.redemptions.size() > ApiStandIn::kMaxRedemptions) {
    standIn.redemptions.pop_front();
  }
  return fields;
}

ChatFields TypedMessage(const InputAction& action, std::string_view channel,
                        std::string_view channelId, std::mt19937_64& ids,
                        std::string_view timestamp) {
  // A line typed as the owner is given the channel's own login and its nick is ignored. A nick
  // equal to the channel's name counts as the owner too, so both get the channel's id and the
  // broadcaster badge.
  const std::string login =
      action.kind == InputKind::kOwner ? std::string(channel) : action.nick;
  const bool owner = login == channel;
  ChatFields fields;
  fields.metadataId = NewMessageId(ids);
  fields.messageId = NewMessageId(ids);
  fields.userId = owner ? std::string(channelId) : PracticeUserId(login);
  fields.login = login;
  fields.name = action.name.empty() ? login : action.name;
  fields.text = action.text;
  fields.room = std::string(channelId);
  fields.roomLogin = std::string(channel);
  if (owner) fields.badges.push_back("broadcaster");
  if (action.kind == InputKind::kModerator)
    fields.badges.push_back("moderator");
  fields.timestamp = std::string(timestamp);
  return fields;
}

// Looks at every byte and gathers the differences, so the time does not tell where the first one
// is; only a wrong length returns early. An empty secret matches nothing, so an account without a
// token cannot be reached with an empty one.
bool SecretMatches(std::string_view given, std::string_view secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char differs = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    differs |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return differs == 0;
}

// Lays out two draws in the form of a random (version 4) UUID: the 4 before the third group's
// digits is the version, and 0x8000 over 14 random bits makes the fourth group start with 8, 9, a
// or b. The ids follow from the generator's state, so they are names and not secrets.
std::string NewMessageId(std::mt19937_64& ids) {
  const std::uint64_t high = ids();
  const std::uint64_t low = ids();
  // 32 digits, four hyphens and the closing NUL make 37. The masks keep each group at its width;
  // without them snprintf would cut the end off.
  char id[37];
  std::snprintf(id, sizeof id, "%08x-%04x-4%03x-%04x-%012llx",
                static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xffff),
                static_cast<unsigned>(high & 0xfff),
                static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3fff)),
                static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return id;
}

}  // namespace chorusdeck::practice
