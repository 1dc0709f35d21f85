// The stand-in for the identity service and the API: requests read within
// their bounds, and the answers the bot gets.
#include "practice/api_stand_in.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace chorusdeck::practice {
namespace {

using nlohmann::json;

TEST(RequestReader, CutsOneRequestWithinItsBounds) {
  struct Case {
    const char* name;
    std::string bytes;
    RequestReader::State state;
    int status = 0;  // when it fails
  };
  const std::string head =
      "POST /helix/chat/messages?x=1 HTTP/1.1\r\nHost: h\r\n"
      "Content-Length: 4\r\n\r\n";
  const Case cases[] = {
      {"whole", head + "abcd", RequestReader::State::kDone},
      {"body to come", head + "ab", RequestReader::State::kMore},
      {"head to come", "GET / HTTP/1.1\r\nHost", RequestReader::State::kMore},
      {"not HTTP/1.1", "GET / HTTP/1.0\r\n\r\n", RequestReader::State::kFailed,
       400},
      {"no target", "HELLO\r\n\r\n", RequestReader::State::kFailed, 400},
      {"IRC", "CAP REQ :twitch.tv/tags\r\nPASS x\r\n\r\n",
       RequestReader::State::kFailed, 400},
      {"chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       RequestReader::State::kFailed, 411},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: 4x\r\n\r\n",
       RequestReader::State::kFailed, 400},
      {"body too large",
       "POST / HTTP/1.1\r\nContent-Length: " +
           std::to_string(kMaxRequestBodyBytes + 1) + "\r\n\r\n",
       RequestReader::State::kFailed, 413},
      {"head too large",
       "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHeadBytes, 'a'),
       RequestReader::State::kFailed, 431},
      {"too many lines",
       [] {
         std::string many = "GET / HTTP/1.1\r\n";
         for (size_t i = 0; i <= kMaxRequestHeaderLines; ++i)
           many += "X: 1\r\n";
         return many + "\r\n";
       }(),
       RequestReader::State::kFailed, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Byte by byte and at once alike.
    for (const bool split : {false, true}) {
      RequestReader reader;
      RequestReader::State state = RequestReader::State::kMore;
      if (split) {
        for (const char byte : c.bytes) {
          state = reader.Feed(std::string_view(&byte, 1));
        }
      } else {
        state = reader.Feed(c.bytes);
      }
      EXPECT_EQ(state, c.state);
      if (c.state == RequestReader::State::kFailed) {
        EXPECT_EQ(reader.failureStatus(), c.status) << reader.failure();
      }
    }
  }
  RequestReader reader;
  ASSERT_EQ(reader.Feed(head + "abcdEXTRA"), RequestReader::State::kDone);
  const HttpRequestIn& request = reader.request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/helix/chat/messages");
  EXPECT_EQ(request.query, "x=1");
  EXPECT_EQ(HeaderIn(request, "host"), "h");
  EXPECT_EQ(request.body, "abcd");
}

TEST(QueryValue, FindsTheFirstOfItsName) {
  EXPECT_EQ(QueryValue("login=a&login=b", "login"), "a");
  EXPECT_EQ(QueryValue("x=1&login=b", "login"), "b");
  EXPECT_EQ(QueryValue("xlogin=1", "login"), "");
  EXPECT_EQ(QueryValue("", "login"), "");
}

class ApiStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standIn.account = {"secret-token", "practice-client", "chorusdeck",
                       "Chorusdeck", "123"};
  }

  HttpRequestIn request(std::string method, std::string path,
                        std::string query = "", std::string body = "",
                        std::string token = "Bearer secret-token",
                        std::string clientId = "practice-client") {
    HttpRequestIn r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    r.headers = {{"authorization", std::move(token)},
                 {"client-id", std::move(clientId)}};
    r.body = std::move(body);
    return r;
  }

  HttpReply answer(const HttpRequestIn& r) {
    return AnswerRequest(standIn, r, effect);
  }

  ApiStandIn standIn;
  ApiEffect effect;
};

TEST_F(ApiStandInTest, ValidatesOnlyThePracticeToken) {
  for (const char* scheme : {"OAuth secret-token", "Bearer secret-token"}) {
    const HttpReply ok =
        answer(request("GET", "/oauth2/validate", "", "", scheme, ""));
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(effect.kind, ApiEffect::kValidated);
    const json body = json::parse(ok.body);
    EXPECT_EQ(body["login"], "chorusdeck");
    EXPECT_EQ(body["user_id"], "123");
    EXPECT_EQ(body["client_id"], "practice-client");
    EXPECT_EQ(body["scopes"].size(), 4u);
  }
  for (const char* wrong :
       {"OAuth secret-tokenx", "OAuth secret-toke", "OAuth ", "", "Basic x"}) {
    SCOPED_TRACE(wrong);
    const HttpReply refused =
        answer(request("GET", "/oauth2/validate", "", "", wrong));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(effect.kind, ApiEffect::kNone);
    EXPECT_EQ(refused.body.find("secret-token"), std::string::npos);
  }
}

TEST_F(ApiStandInTest, RefusesOtherTokensClientsAndPaths) {
  struct Case {
    HttpRequestIn request;
    int status;
  };
  const Case cases[] = {
      {request("GET", "/helix/users", "login=x", "", "Bearer other"), 401},
      {request("GET", "/helix/users", "login=x", "", "OAuth secret-token"),
       401},
      {request("GET", "/helix/users", "login=x", "", "Bearer secret-token",
               "other-client"),
       401},
      {request("GET", "/helix/users", "login=bad-login"), 400},
      {request("GET", "/helix/other"), 404},
      {request("POST", "/helix/users"), 404},
      {request("GET", "/helix/chat/messages"), 404},
      {request("POST", "/helix/chat/messages", "", "not json"), 400},
      {request("POST", "/helix/chat/messages", "",
               R"({"broadcaster_id":"1","sender_id":"999","message":"hi"})"),
       403},
      {request("POST", "/helix/chat/messages", "",
               R"({"broadcaster_id":"1","sender_id":"123"})"),
       400},
      {request("POST", "/helix/eventsub/subscriptions", "",
               R"({"type":"channel.follow","version":"1"})"),
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.path + "?" + c.request.query + " " + c.request.body);
    const HttpReply reply = answer(c.request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(effect.kind, ApiEffect::kNone);
    EXPECT_EQ(json::parse(reply.body)["status"], c.status);
  }
}

TEST_F(ApiStandInTest, NamesTheChannelThenSubscribesAndSends) {
  const HttpReply users =
      answer(request("GET", "/helix/users", "login=Lanternhall"));
  ASSERT_EQ(users.status, 200) << users.body;
  const json data = json::parse(users.body)["data"][0];
  EXPECT_EQ(data["login"], "lanternhall");
  EXPECT_EQ(data["id"], PracticeUserId("lanternhall"));
  const std::string channelId = data["id"];

  const auto subscription = [&](const std::string& broadcaster,
                                const std::string& user) {
    return json{{"type", "channel.chat.message"},
                {"version", "1"},
                {"condition",
                 {{"broadcaster_user_id", broadcaster}, {"user_id", user}}},
                {"transport", {{"method", "websocket"}, {"session_id", "s-1"}}}}
        .dump();
  };
  const HttpReply unknown = answer(request(
      "POST", "/helix/eventsub/subscriptions", "", subscription("77", "123")));
  EXPECT_EQ(unknown.status, 400);
  const HttpReply otherUser =
      answer(request("POST", "/helix/eventsub/subscriptions", "",
                     subscription(channelId, "9")));
  EXPECT_EQ(otherUser.status, 403);
  const HttpReply created =
      answer(request("POST", "/helix/eventsub/subscriptions", "",
                     subscription(channelId, "123")));
  ASSERT_EQ(created.status, 202) << created.body;
  EXPECT_EQ(effect.kind, ApiEffect::kSubscribe);
  EXPECT_EQ(effect.sessionId, "s-1");
  EXPECT_EQ(effect.broadcasterId, channelId);
  EXPECT_EQ(effect.broadcasterLogin, "lanternhall");
  EXPECT_EQ(json::parse(created.body)["data"][0]["status"], "enabled");

  const json message = {{"broadcaster_id", channelId},
                        {"sender_id", "123"},
                        {"message", "Your prompt is : x"},
                        {"reply_parent_message_id", "p-1"}};
  const HttpReply sent =
      answer(request("POST", "/helix/chat/messages", "", message.dump()));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(effect.kind, ApiEffect::kSend);
  EXPECT_EQ(effect.text, "Your prompt is : x");
  EXPECT_EQ(effect.parentId, "p-1");
  const json first = json::parse(sent.body)["data"][0];
  EXPECT_EQ(first["is_sent"], true);
  EXPECT_EQ(first["message_id"], effect.messageId);
  const std::string firstId = effect.messageId;
  (void)answer(request("POST", "/helix/chat/messages", "", message.dump()));
  EXPECT_NE(effect.messageId, firstId);  // fresh for each message
}

TEST_F(ApiStandInTest, ForgetsTheOldestChannelsBeyondItsBound) {
  for (size_t i = 0; i < 3 * ApiStandIn::kMaxChannels; ++i) {
    ASSERT_EQ(
        answer(request("GET", "/helix/users", "login=c" + std::to_string(i)))
            .status,
        200);
    EXPECT_LE(standIn.channels.size(), ApiStandIn::kMaxChannels);
  }
}

TEST(ReplyBytes, IsAWholeAnswerThatClosesTheConnection) {
  EXPECT_EQ(ReplyBytes({404, "{}"}),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(SecretMatches, TakesOnlyTheWholeSecret) {
  EXPECT_TRUE(SecretMatches("abc", "abc"));
  EXPECT_FALSE(SecretMatches("abd", "abc"));
  EXPECT_FALSE(SecretMatches("ab", "abc"));
  EXPECT_FALSE(SecretMatches("abcd", "abc"));
  EXPECT_FALSE(SecretMatches("", ""));
}

}  // namespace
}  // namespace chorusdeck::practice
