#include "practice/api_stand_in.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "ascii/ascii.h"
#include "practice/eventsub_json.h"
#include "practice/practice.h"

namespace chorusdeck::practice {
namespace {

using nlohmann::json;

// How long the practice token lives, as validate tells it.
constexpr long long kTokenLifetime = 4 * 3600;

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

const json* objectOf(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The token of "SCHEME token" when SCHEME is one of `schemes`, any case.
std::string_view tokenOf(std::string_view authorization,
                         std::initializer_list<std::string_view> schemes) {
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

void remember(ApiStandIn& standIn, const std::string& id,
              const std::string& login) {
  if (standIn.channels.size() >= ApiStandIn::kMaxChannels &&
      !standIn.channels.contains(id)) {
    standIn.channels.clear();
  }
  standIn.channels[id] = login;
}

HttpReply validate(const ApiStandIn& standIn, const HttpRequestIn& request,
                   ApiEffect& effect) {
  const std::string_view token =
      tokenOf(HeaderIn(request, "authorization"), {"OAuth", "Bearer"});
  if (!SecretMatches(token, standIn.account.token)) {
    return error(401, "invalid access token");
  }
  effect.kind = ApiEffect::kValidated;
  const PracticeAccount& a = standIn.account;
  return {200, ValidationAnswer(a.clientId, a.login, a.userId, kPracticeScopes,
                                kTokenLifetime)};
}

HttpReply users(ApiStandIn& standIn, const HttpRequestIn& request) {
  const std::string_view asked = QueryValue(request.query, "login");
  if (asked.empty()) {
    const PracticeAccount& a = standIn.account;
    return {200, UsersAnswer(a.userId, a.login)};
  }
  if (!IsLogin(asked)) return error(400, "Invalid login names");
  const std::string login = AsciiLowered(asked);
  const std::string id = login == standIn.account.login ? standIn.account.userId
                                                        : PracticeUserId(login);
  remember(standIn, id, login);
  return {200, UsersAnswer(id, login)};
}

HttpReply subscribe(ApiStandIn& standIn, const json& body, ApiEffect& effect) {
  const json* condition = objectOf(body, "condition");
  const json* transport = objectOf(body, "transport");
  if (textOf(body, "type") != "channel.chat.message" ||
      textOf(body, "version") != "1" || !condition || !transport) {
    return error(400, "the practice chat knows channel.chat.message 1 only");
  }
  if (textOf(*transport, "method") != "websocket" ||
      textOf(*transport, "session_id").empty()) {
    return error(400, "missing transport.session_id");
  }
  if (textOf(*condition, "user_id") != standIn.account.userId) {
    return error(403, "condition.user_id must be the token's user");
  }
  const std::string broadcaster = textOf(*condition, "broadcaster_user_id");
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
  effect.sessionId = textOf(*transport, "session_id");
  effect.broadcasterId = broadcaster;
  effect.broadcasterLogin = login;
  return {202, SubscriptionAnswer(NewMessageId(standIn.ids), effect.sessionId,
                                  broadcaster, standIn.account.userId,
                                  EventSubTime())};
}

HttpReply send(ApiStandIn& standIn, const json& body, ApiEffect& effect) {
  const std::string broadcaster = textOf(body, "broadcaster_id");
  const auto message = body.find("message");
  if (broadcaster.empty() || message == body.end() || !message->is_string()) {
    return error(400, "Missing required parameter \"message\"");
  }
  if (textOf(body, "sender_id") != standIn.account.userId) {
    return error(403, "The sender must be the token's user");
  }
  effect.kind = ApiEffect::kSend;
  effect.broadcasterId = broadcaster;
  effect.text = message->get<std::string>();
  effect.parentId = textOf(body, "reply_parent_message_id");
  effect.messageId = NewMessageId(standIn.ids);
  return {200, SentAnswer(effect.messageId)};
}

}  // namespace

const std::vector<std::string> kPracticeScopes = {
    "chat:read", "chat:edit", "user:read:chat", "user:write:chat"};

std::string_view HeaderIn(const HttpRequestIn& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return {};
}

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

RequestReader::State RequestReader::fail(int status, std::string reason) {
  state_ = State::kFailed;
  failureStatus_ = status;
  failure_ = std::move(reason);
  buffer_.clear();
  return state_;
}

RequestReader::State RequestReader::Feed(std::string_view bytes) {
  if (state_ != State::kMore) return state_;
  if (!headDone_) {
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
    const std::string rest = buffer_.substr(end + 4);
    const std::string_view head = std::string_view(buffer_).substr(0, end);
    const size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const size_t first = requestLine.find(' ');
    const size_t second = requestLine.find(' ', first + 1);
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
      if (ec != std::errc() || ptr != length.data() + length.size()) {
        return fail(400, "a malformed Content-Length");
      }
      if (bodyLength_ > kMaxRequestBodyBytes) {
        return fail(413, "the request's body is larger than 32 KiB");
      }
    }
    headDone_ = true;
    buffer_ = rest.substr(0, bodyLength_);
  }
  if (buffer_.size() < bodyLength_) {
    buffer_.append(bytes.substr(0, bodyLength_ - buffer_.size()));
  }
  if (buffer_.size() < bodyLength_) return state_;
  request_.body = std::move(buffer_);
  buffer_.clear();
  state_ = State::kDone;
  return state_;
}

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
  effect = ApiEffect{};
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (request.path == "/oauth2/validate" && get) {
    return validate(standIn, request, effect);
  }
  const bool helix = request.path == "/helix/users" ||
                     request.path == "/helix/eventsub/subscriptions" ||
                     request.path == "/helix/chat/messages";
  if (!helix) return error(404, "Not Found");
  const std::string_view token =
      tokenOf(HeaderIn(request, "authorization"), {"Bearer"});
  if (!SecretMatches(token, standIn.account.token)) {
    return error(401, "Invalid OAuth token");
  }
  if (HeaderIn(request, "client-id") != standIn.account.clientId) {
    return error(401, "Client ID and OAuth token do not match");
  }
  if (request.path == "/helix/users") {
    return get ? users(standIn, request) : error(404, "Not Found");
  }
  if (!post) return error(404, "Not Found");
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return error(400, "the body is not a JSON object");
  }
  return request.path == "/helix/chat/messages"
             ? send(standIn, body, effect)
             : subscribe(standIn, body, effect);
}

HttpReply SessionGoneReply() {
  return error(400,
               "websocket transport session does not exist or has already "
               "disconnected");
}

HttpReply SubscriptionExistsReply() {
  return error(409, "subscription already exists");
}

ChatFields TypedMessage(const InputAction& action, std::string_view channel,
                        std::string_view channelId, std::mt19937_64& ids,
                        std::string_view timestamp) {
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

bool SecretMatches(std::string_view given, std::string_view secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char differs = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    differs |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return differs == 0;
}

std::string NewMessageId(std::mt19937_64& ids) {
  const std::uint64_t high = ids();
  const std::uint64_t low = ids();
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
