// The stand-in for the identity service and the API: requests read within
// their bounds, and the answers the bot gets.
#include "practice/api_stand_in.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "chat/eventsub/message.h"

namespace chorusdeck::practice {
namespace {

using nlohmann::json;

TEST(RequestReader, CutsOneRequestWithinItsBounds) {
  struct Case {
    const char* name;
    std::string bytes;
    RequestReader::State state;
    // Stays 0 for the cases that do not fail, where it is not looked at.
    int status = 0;  // when it fails
  };
  // Announces a body of 4 bytes, so "abcd" completes the request and "ab" leaves it waiting for
  // more.
  const std::string head =
      "POST /helix/chat/messages?x=1 HTTP/1.1\r\nHost: h\r\n"
      "Content-Length: 4\r\n\r\n";
  // The limits are tried from just beyond them: a body length of one byte over is refused from the
  // header alone, with no body sent. The head that is too large never reaches its blank line, so
  // the reader has to fail while the head is still coming in, or a client could make it store
  // bytes without end.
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
         // Counts up to and including the bound, which makes one header line more than is allowed.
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
      // Both ways must end in the same state and status. Fed byte by byte, a request can fail
      // before its last byte, and the bytes that follow must not move the reader out of kFailed.
      if (split) {
        for (const char byte : c.bytes) {
          // The view covers a single char that is gone after the call, so the reader has to keep
          // its own copy of what it is fed.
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
  // Bytes past the announced length do not spoil the request and do not end up in its body, which
  // stays "abcd".
  ASSERT_EQ(reader.Feed(head + "abcdEXTRA"), RequestReader::State::kDone);
  const HttpRequestIn& request = reader.request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/helix/chat/messages");
  EXPECT_EQ(request.query, "x=1");
  // The header came in as Host and is found as host, so the case of the name does not matter.
  EXPECT_EQ(HeaderIn(request, "host"), "h");
  EXPECT_EQ(request.body, "abcd");
}

TEST(QueryValue, FindsTheFirstOfItsName) {
  // The name must match as a whole, so xlogin is not login. A name that is absent gives an empty
  // string, the same as one with an empty value.
  EXPECT_EQ(QueryValue("login=a&login=b", "login"), "a");
  EXPECT_EQ(QueryValue("x=1&login=b", "login"), "b");
  EXPECT_EQ(QueryValue("xlogin=1", "login"), "");
  EXPECT_EQ(QueryValue("", "login"), "");
}

class ApiStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bot's account. The tests below count on its token, its client id, its login and its user
    // id 123, so a change here has to be made there too.
    standIn.account = {"secret-token", "practice-client", "chorusdeck",
                       "Chorusdeck", "123"};
  }

  // The defaults are the bot's valid token and client id, so a test spells out only the part it
  // gets wrong.
  HttpRequestIn request(std::string method, std::string path,
                        std::string query = "", std::string body = "",
                        std::string token = "Bearer secret-token",
                        std::string clientId = "practice-client") {
    HttpRequestIn r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    // These requests do not pass through RequestReader, so the header names are written in lower
    // case here.
    r.headers = {{"authorization", std::move(token)},
                 {"client-id", std::move(clientId)}};
    r.body = std::move(body);
    return r;
  }

  HttpReply answer(const HttpRequestIn& r) {
    // Each call sets the effect anew, and a refusal leaves kNone. Whatever a test needs from an
    // earlier effect must be copied before the next call.
    return AnswerRequest(standIn, r, effect);
  }

  ApiStandIn standIn;
  ApiEffect effect;
};

TEST_F(ApiStandInTest, ValidatesOnlyThePracticeToken) {
  // Validation takes both schemes and needs no client id, which is sent empty here. The /helix
  // paths are stricter on both points.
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
  // One character too many and one too few show that the token is compared whole. The empty values
  // show that a missing token is refused like a wrong one.
  for (const char* wrong :
       {"OAuth secret-tokenx", "OAuth secret-toke", "OAuth ", "", "Basic x"}) {
    SCOPED_TRACE(wrong);
    const HttpReply refused =
        answer(request("GET", "/oauth2/validate", "", "", wrong));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(effect.kind, ApiEffect::kNone);
    // A refusal must not give the right token away, not even to a caller who came close to it.
    EXPECT_EQ(refused.body.find("secret-token"), std::string::npos);
  }
}

TEST_F(ApiStandInTest, RefusesOtherTokensClientsAndPaths) {
  struct Case {
    HttpRequestIn request;
    int status;
  };
  // The first three are refused for who asks: another token, the right token under the OAuth
  // scheme, and another client. The others carry valid credentials and fail on the path, the
  // method or the content. A sender other than the bot's id gets 403, while a message without text
  // gets 400.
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
    // The error body repeats the status of the answer, so a client can read it from either.
    EXPECT_EQ(json::parse(reply.body)["status"], c.status);
  }
}

TEST_F(ApiStandInTest, NamesTheChannelThenSubscribesAndSends) {
  const HttpReply users =
      answer(request("GET", "/helix/users", "login=Lanternhall"));
  ASSERT_EQ(users.status, 200) << users.body;
  const json data = json::parse(users.body)["data"][0];
  EXPECT_EQ(data["login"], "lanternhall");
  // The id is worked out from the login, so a test can tell it in advance.
  EXPECT_EQ(data["id"], PracticeUserId("lanternhall"));
  const std::string channelId = data["id"];

  // Builds a chat subscription in which only the two ids vary, so each refusal below comes down to
  // one of them.
  const auto subscription = [&](const std::string& broadcaster,
                                const std::string& user) {
    return json{{"type", "channel.chat.message"},
                {"version", "1"},
                {"condition",
                 {{"broadcaster_user_id", broadcaster}, {"user_id", user}}},
                {"transport", {{"method", "websocket"}, {"session_id", "s-1"}}}}
        .dump();
  };
  // No lookup has named a channel with the id 77, hence 400. The next request names the right
  // channel but a user who is not the bot, hence 403.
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
  // The effect hands over what is needed to start sending events: the session to send to and the
  // channel, with its login, which the request did not contain.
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
  // The id in the answer and the id in the effect must be the same, or the message shown could not
  // be matched with the one the bot believes it sent.
  EXPECT_EQ(first["message_id"], effect.messageId);
  // A copy, because the next request overwrites the effect.
  const std::string firstId = effect.messageId;
  (void)answer(request("POST", "/helix/chat/messages", "", message.dump()));
  EXPECT_NE(effect.messageId, firstId);  // fresh for each message
}

TEST_F(ApiStandInTest, ForgetsTheOldestChannelsBeyondItsBound) {
  // The logins c0, c1 and so on are all new, so the bound is reached after a third of the loop.
  // The size is checked after each request, since a list trimmed only now and then could pass a
  // check at the end.
  for (size_t i = 0; i < 3 * ApiStandIn::kMaxChannels; ++i) {
    ASSERT_EQ(
        answer(request("GET", "/helix/users", "login=c" + std::to_string(i)))
            .status,
        200);
    EXPECT_LE(standIn.channels.size(), ApiStandIn::kMaxChannels);
  }
}

// With the channel owner's login, the stand-in answers the reward's calls
// as the service does, for the owner's token alone.
class RewardStandInTest : public ApiStandInTest {
 protected:
  void SetUp() override {
    // Keeps the bot's account beside the owner's. The two differ in token and id, 123 and 456, but
    // share the client id, so in these tests the token alone tells them apart.
    ApiStandInTest::SetUp();
    standIn.owner = PracticeAccount{"owner-token", "practice-client",
                                    "lanternhall", "lanternhall", "456"};
  }

  // The same request with the owner's token in place of the bot's.
  HttpRequestIn owner(std::string method, std::string path,
                      std::string query = "", std::string body = "") {
    return request(std::move(method), std::move(path), std::move(query),
                   std::move(body), "Bearer owner-token");
  }

  // Makes the reward `title`; its id.
  std::string Make(const std::string& title = "Redeem a card") {
    const HttpReply made =
        answer(owner("POST", kRewards, "broadcaster_id=456",
                     json{{"title", title}, {"cost", 500}}.dump()));
    EXPECT_EQ(made.status, 200) << made.body;
    // A function that returns a value can't use ASSERT, so a failed creation is reported above and
    // gives an empty id.
    return made.status == 200
               ? json::parse(made.body)["data"][0]["id"].get<std::string>()
               : "";
  }

  // /redeem NICK: the redemption's id.
  std::string Redeemed(const std::string& rewardId,
                       const std::string& nick = "alice") {
    const auto fields =
        Redeem(standIn, rewardId, {InputKind::kRedeem, nick, "", ""}, "t");
    EXPECT_TRUE(fields) << fields.error().message;
    return fields ? fields->id : "";
  }

  // The redemption is named by three ids in the query, and the body holds the new status alone.
  // Tests pass statuses the service would refuse as well, so nothing is checked here.
  HttpReply Settle(const std::string& rewardId, const std::string& id,
                   const std::string& status) {
    return answer(
        owner("PATCH", kRedemptions,
              "broadcaster_id=456&reward_id=" + rewardId + "&id=" + id,
              json{{"status", status}}.dump()));
  }

  const std::string kRewards = "/helix/channel_points/custom_rewards";
  const std::string kRedemptions =
      "/helix/channel_points/custom_rewards/redemptions";
};

TEST_F(RewardStandInTest, ValidatesTheOwnersTokenAsTheChannelsWithTheScope) {
  const HttpReply ok =
      answer(request("GET", "/oauth2/validate", "", "", "OAuth owner-token"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json body = json::parse(ok.body);
  EXPECT_EQ(body["login"], "lanternhall");
  EXPECT_EQ(body["user_id"], "456");
  EXPECT_EQ(body["client_id"], "practice-client");
  // Compared as a whole list: this token has the one scope and none of the bot's.
  EXPECT_EQ(body["scopes"], json::array({"channel:manage:redemptions"}));
  // The bot's own token keeps its answer.
  const HttpReply bot = answer(
      request("GET", "/oauth2/validate", "", "", "OAuth secret-token", ""));
  // Adding an owner must not change which account the bot's token stands for.
  EXPECT_EQ(json::parse(bot.body)["login"], "chorusdeck");
}

TEST_F(RewardStandInTest, MakesListsAndChangesTheRewardWithinItsBounds) {
  const std::string id = Make();
  // The effect is still that of the request Make sent. The 500 points in its text are the cost
  // Make asks for.
  EXPECT_EQ(effect.kind, ApiEffect::kNote);
  EXPECT_EQ(effect.text,
            "(the bot made the reward \"Redeem a card\", 500 points)");
  ASSERT_EQ(standIn.rewards.size(), 1u);
  EXPECT_EQ(standIn.rewards[0].id, id);
  EXPECT_FALSE(standIn.rewards[0].paused);

  // Asks the way the bot would, by id and for manageable rewards only. The new reward must be
  // among them, and its redemptions must wait to be settled.
  const HttpReply found =
      answer(owner("GET", kRewards,
                   "broadcaster_id=456&only_manageable_rewards=true&id=" + id));
  ASSERT_EQ(found.status, 200) << found.body;
  const json reward = json::parse(found.body)["data"][0];
  EXPECT_EQ(reward["id"], id);
  EXPECT_EQ(reward["title"], "Redeem a card");
  EXPECT_EQ(reward["cost"], 500);
  EXPECT_EQ(reward["is_paused"], false);
  EXPECT_EQ(reward["should_redemptions_skip_request_queue"], false);

  // The pause and the resume are told once each, as they change.
  struct Change {
    bool paused;
    std::string note;
  };
  // The second change pauses a reward that is paused already. It succeeds with status 200 but has
  // no note and no effect, so the console does not repeat itself.
  const Change changes[] = {{true, "(the reward is paused)"},
                            {true, ""},
                            {false, "(the reward is resumed)"}};
  for (const Change& c : changes) {
    SCOPED_TRACE(c.paused);
    const HttpReply changed =
        answer(owner("PATCH", kRewards, "broadcaster_id=456&id=" + id,
                     json{{"is_paused", c.paused}}.dump()));
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(json::parse(changed.body)["data"][0]["is_paused"], c.paused);
    EXPECT_EQ(effect.kind,
              c.note.empty() ? ApiEffect::kNone : ApiEffect::kNote);
    EXPECT_EQ(effect.text, c.note);
  }

  // A few rewards at most, of titles of their own.
  EXPECT_EQ(answer(owner("POST", kRewards, "broadcaster_id=456",
                         R"({"title":"REDEEM A CARD","cost":5})"))
                    .body.find("DUPLICATE") != std::string::npos,
            true);
  while (standIn.rewards.size() < ApiStandIn::kMaxRewards) {
    // The current size makes each title new, Reward 1, Reward 2 and so on, since a title already
    // in use is refused even when it differs only in its capitals.
    Make("Reward " + std::to_string(standIn.rewards.size()));
  }
  // The title is new and the cost is valid, so only the number of rewards can be the reason for
  // this refusal.
  const HttpReply tooMany = answer(owner("POST", kRewards, "broadcaster_id=456",
                                         R"({"title":"One more","cost":5})"));
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_NE(tooMany.body.find("TOO_MANY_REWARDS"), std::string::npos);
  EXPECT_EQ(standIn.rewards.size(), ApiStandIn::kMaxRewards);
  // Without an id the whole list comes back, which also shows that the refused rewards were not
  // added.
  const HttpReply all = answer(owner("GET", kRewards, "broadcaster_id=456"));
  EXPECT_EQ(json::parse(all.body)["data"].size(), ApiStandIn::kMaxRewards);
}

TEST_F(RewardStandInTest, RefusesWhatTheServiceWouldRefuse) {
  const std::string id = Make();
  struct Case {
    const char* name;
    HttpRequestIn request;
    int status;
  };
  // The channel 123 is the bot's own id and not the owner's, hence 403. A title may have 45
  // characters, so 46 is the first length refused. The last case names a redemption that was never
  // made and still gets 400 and not 404: the status is checked before the redemption is looked up.
  const Case cases[] = {
      {"the bot's token", request("GET", kRewards, "broadcaster_id=456"), 401},
      {"another channel", owner("GET", kRewards, "broadcaster_id=123"), 403},
      {"no channel", owner("GET", kRewards), 403},
      {"an unknown reward",
       owner("GET", kRewards, "broadcaster_id=456&id=nope"), 404},
      {"a change of an unknown reward",
       owner("PATCH", kRewards, "broadcaster_id=456&id=nope",
             R"({"is_paused":true})"),
       404},
      {"a change of no reward",
       owner("PATCH", kRewards, "broadcaster_id=456", R"({"is_paused":true})"),
       404},
      {"a body that is no object",
       owner("POST", kRewards, "broadcaster_id=456", "[1]"), 400},
      {"no cost",
       owner("POST", kRewards, "broadcaster_id=456", R"({"title":"x"})"), 400},
      {"a cost of 0",
       owner("POST", kRewards, "broadcaster_id=456",
             R"({"title":"x","cost":0})"),
       400},
      {"an empty title",
       owner("POST", kRewards, "broadcaster_id=456",
             R"({"title":"","cost":1})"),
       400},
      {"a title of 46 characters",
       owner("POST", kRewards, "broadcaster_id=456",
             json{{"title", std::string(46, 'x')}, {"cost", 1}}.dump()),
       400},
      {"a pause that is no flag",
       owner("PATCH", kRewards, "broadcaster_id=456&id=" + id,
             R"({"is_paused":"yes"})"),
       400},
      {"nothing to change",
       owner("PATCH", kRewards, "broadcaster_id=456&id=" + id, "{}"), 400},
      {"a DELETE", owner("DELETE", kRewards, "broadcaster_id=456&id=" + id),
       404},
      {"the redemptions with the bot's token",
       request("PATCH", kRedemptions,
               "broadcaster_id=456&reward_id=" + id + "&id=x",
               R"({"status":"FULFILLED"})"),
       401},
      {"a redemption never made",
       owner("PATCH", kRedemptions,
             "broadcaster_id=456&reward_id=" + id + "&id=x",
             R"({"status":"FULFILLED"})"),
       404},
      {"a redemption of an unknown reward",
       owner("PATCH", kRedemptions, "broadcaster_id=456&reward_id=r&id=x",
             R"({"status":"FULFILLED"})"),
       404},
      {"another status",
       owner("PATCH", kRedemptions,
             "broadcaster_id=456&reward_id=" + id + "&id=x",
             R"({"status":"UNFULFILLED"})"),
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = answer(c.request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(effect.kind, ApiEffect::kNone);
    EXPECT_EQ(json::parse(reply.body)["status"], c.status);
    // As with the bot's token, an error must not repeat the owner's.
    EXPECT_EQ(reply.body.find("owner-token"), std::string::npos);
  }
  // None of the refused requests may have left a trace: there is still the one reward, and it is
  // not paused.
  ASSERT_EQ(standIn.rewards.size(), 1u);
  EXPECT_FALSE(standIn.rewards[0].paused);

  // Without the owner, the paths are none of the stand-in's.
  standIn.owner.reset();
  // The same request got 401 while there was an owner. Without one the path does not exist for any
  // token, and the owner's former token is unknown to validation too.
  EXPECT_EQ(answer(request("GET", kRewards, "broadcaster_id=456")).status, 404);
  EXPECT_EQ(
      answer(request("GET", "/oauth2/validate", "", "", "OAuth owner-token"))
          .status,
      401);
}

// A redemption /redeem made is settled once, fulfilled or refunded, and
// refused after; only the last few are remembered.
TEST_F(RewardStandInTest, SettlesEachRedemptionOnce) {
  const std::string id = Make();
  struct Case {
    const char* status;
    const char* note;
  };
  const Case cases[] = {
      {"FULFILLED", "(the redemption was fulfilled)"},
      {"CANCELED", "(the redemption was refunded: the points went back)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A new redemption for each status, since one that is settled can't be used again.
    const std::string redemption = Redeemed(id);
    const HttpReply settled = Settle(id, redemption, c.status);
    ASSERT_EQ(settled.status, 200) << settled.body;
    EXPECT_EQ(effect.kind, ApiEffect::kNote);
    EXPECT_EQ(effect.text, c.note);
    const json data = json::parse(settled.body)["data"][0];
    EXPECT_EQ(data["id"], redemption);
    EXPECT_EQ(data["status"], c.status);
    EXPECT_EQ(data["reward"]["id"], id);
    // Neither the same status nor the other one is taken a second time, so points can't go back
    // after a card was made. The answer is 400 and not 404, because the redemption is still
    // remembered.
    for (const char* again : {"FULFILLED", "CANCELED"}) {
      EXPECT_EQ(Settle(id, redemption, again).status, 400);
      EXPECT_EQ(effect.kind, ApiEffect::kNone);
    }
  }
  const std::string oldest = Redeemed(id);
  for (size_t i = 0; i < ApiStandIn::kMaxRedemptions; ++i) Redeemed(id);
  EXPECT_EQ(standIn.redemptions.size(), ApiStandIn::kMaxRedemptions);
  EXPECT_EQ(Settle(id, oldest, "FULFILLED").status, 404);
}

// /redeem's notification is one the bot's decoder takes as the reward's
// redemption in the owner's channel.
TEST_F(RewardStandInTest, RedeemsAsTheViewerInTheOwnersChannel) {
  const std::string id = Make();
  // The nick and the display name differ here, so the checks below can tell which of them went
  // into which field.
  const auto fields =
      Redeem(standIn, id, {InputKind::kRedeem, "alice", "", "Alice"}, "t");
  ASSERT_TRUE(fields) << fields.error().message;
  const auto decoded = DecodeEventSubMessage(RedemptionNotification(*fields));
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_TRUE(decoded->redemption);
  const EventSubRedemption& r = *decoded->redemption;
  EXPECT_EQ(r.id, fields->id);
  EXPECT_EQ(r.rewardId, id);
  EXPECT_EQ(r.broadcasterId, "456");
  EXPECT_EQ(r.status, "unfulfilled");
  EXPECT_EQ(r.login, "alice");
  EXPECT_EQ(r.displayName, "Alice");
  EXPECT_EQ(fields->userId, PracticeUserId("alice"));
  EXPECT_EQ(fields->rewardTitle, "Redeem a card");
  EXPECT_EQ(fields->rewardCost, 500);
  // Each redemption is one of its own.
  EXPECT_NE(Redeemed(id), fields->id);

  const auto unknown =
      Redeem(standIn, "nope", {InputKind::kRedeem, "alice", "", ""}, "t");
  ASSERT_FALSE(unknown);
  // The reward's id was good a moment ago, so the error that follows comes from the missing owner
  // alone.
  standIn.owner.reset();
  const auto none =
      Redeem(standIn, id, {InputKind::kRedeem, "alice", "", ""}, "t");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kRedeemNeedsReward);
}

// The redemptions are the owner's to subscribe to, of a reward it has.
TEST_F(RewardStandInTest, SubscribesTheOwnerToTheRedemptions) {
  const std::string id = Make();
  const auto subscription = [](const std::string& broadcaster,
                               const std::string& reward) {
    json condition = {{"broadcaster_user_id", broadcaster}};
    // An empty reward leaves reward_id out of the condition altogether, which asks for the
    // redemptions of all rewards in the channel.
    if (!reward.empty()) condition["reward_id"] = reward;
    return json{{"type", "channel.channel_points_custom_reward_redemption.add"},
                {"version", "1"},
                {"condition", condition},
                {"transport", {{"method", "websocket"}, {"session_id", "s-2"}}}}
        .dump();
  };
  struct Case {
    const char* name;
    HttpRequestIn request;
    int status;
  };
  // Each case has one thing wrong. The last one is the reverse of the first: the owner's token is
  // refused for the chat just as the bot's is for the redemptions, so the two subscriptions can't
  // be mixed up.
  const Case cases[] = {
      {"the bot's token",
       request("POST", "/helix/eventsub/subscriptions", "",
               subscription("456", id)),
       403},
      {"another channel",
       owner("POST", "/helix/eventsub/subscriptions", "",
             subscription("123", id)),
       403},
      {"an unknown reward",
       owner("POST", "/helix/eventsub/subscriptions", "",
             subscription("456", "nope")),
       400},
      {"the chat with the owner's token",
       owner(
           "POST", "/helix/eventsub/subscriptions", "",
           json{{"type", "channel.chat.message"},
                {"version", "1"},
                {"condition",
                 {{"broadcaster_user_id", "456"}, {"user_id", "456"}}},
                {"transport", {{"method", "websocket"}, {"session_id", "s-2"}}}}
               .dump()),
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = answer(c.request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(effect.kind, ApiEffect::kNone);
  }
  // Both forms are accepted, for the one reward and for all of them. The effect's rewardId is
  // empty in the second, which whoever sends the events has to read as no filter.
  for (const std::string& reward : {id, std::string()}) {
    SCOPED_TRACE(reward);
    const HttpReply created =
        answer(owner("POST", "/helix/eventsub/subscriptions", "",
                     subscription("456", reward)));
    ASSERT_EQ(created.status, 202) << created.body;
    EXPECT_EQ(effect.kind, ApiEffect::kSubscribe);
    // Chat and redemption subscriptions share the kind kSubscribe, and this flag tells them apart.
    EXPECT_TRUE(effect.redemptions);
    EXPECT_EQ(effect.userId, "456");
    EXPECT_EQ(effect.rewardId, reward);
    EXPECT_EQ(effect.sessionId, "s-2");
    EXPECT_EQ(effect.broadcasterLogin, "lanternhall");
    const json data = json::parse(created.body)["data"][0];
    EXPECT_EQ(data["type"],
              "channel.channel_points_custom_reward_redemption.add");
    // value() gives the empty string when the key is missing, so one check serves both forms of
    // the condition.
    EXPECT_EQ(data["condition"].value("reward_id", ""), reward);
  }
}

TEST(ReplyBytes, IsAWholeAnswerThatClosesTheConnection) {
  // The length counts the body alone, 2 bytes for {}. Connection: close tells the client to open a
  // new connection for its next request.
  EXPECT_EQ(ReplyBytes({404, "{}"}),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(SecretMatches, TakesOnlyTheWholeSecret) {
  // The wrong values cover a different last character, a secret cut short and one with a character
  // added, so a comparison that stopped at the shorter length would fail here.
  EXPECT_TRUE(SecretMatches("abc", "abc"));
  EXPECT_FALSE(SecretMatches("abd", "abc"));
  EXPECT_FALSE(SecretMatches("ab", "abc"));
  EXPECT_FALSE(SecretMatches("abcd", "abc"));
  EXPECT_FALSE(SecretMatches("", ""));
}

}  // namespace
}  // namespace chorusdeck::practice
