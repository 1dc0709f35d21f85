/*
 * Runs the device-code, poll, refresh and validate calls against local fake services and checks
 * both what was sent and what came back. A test scripts answers for a path, makes the calls that
 * use them up in order, then compares the result with the requests the service recorded. Results
 * fall into two groups: values, which include a refusal or an invalid token, and errors, whose
 * exact text, kind and NoAnswer verdict are checked. Certificate trust comes from process-wide
 * environment variables, so a test that changes them has to put them back for the next one. Tests
 * with a held answer must release it before they can leave.
 */
#include "auth/identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>

#include "console/console.h"
#include "fixtures/fake_chat_server.h"
#include "fixtures/fake_identity_service.h"
#include "os/net.h"
#include "support/scoped_variable.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using testing::FakeIdentityService;
using testing::IdentityAnswer;
using testing::RawAnswer;
using testing::RawIdentityService;
using testing::ServiceError;
using testing::TokenGrant;
using testing::ValidAnswer;

// The three values differ in their prefixes, so a call that mixes up the access token, the refresh
// token and the device code fails the comparisons instead of passing by accident.
constexpr std::string_view kAccess = "acc-Zq81tokenvalue";
constexpr std::string_view kRefresh = "ref-Zq81tokenvalue";
constexpr std::string_view kDevice = "dev-Zq81devicecode";

// No error text may hold a secret; only its position is printed.
void expectNoSecret(const std::string& text) {
  for (const std::string_view secret : {kAccess, kRefresh, kDevice}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "secret " << secret;
  }
}

// GoogleTest builds a new fixture for each test, so scripts and recorded requests do not carry
// over from one test to the next. The certificate setting made in SetUp does, because it belongs
// to the process.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::TrustTestAuthority(); }
  FakeIdentityService service;
};

TEST_F(IdentityTest, RequestsADeviceCodeWithTheClientAndScopes) {
  service.Script(
      "/oauth2/device",
      {{200,
        R"({"device_code":")" + std::string(kDevice) +
            R"(","user_code":"ABCD-EFGH",)"
            R"("verification_uri":"https://www.twitch.tv/activate?device-code=ABCD-EFGH",)"
            R"("expires_in":1800,"interval":5})"}});
  const auto code =
      RequestDeviceCode(service.server(), "client-1", kChatScopes);
  ASSERT_TRUE(code) << code.error().message;
  // Values that stand for secrets are compared inside EXPECT_TRUE: on failure it prints only the
  // expression, where EXPECT_EQ would print both operands into the test log.
  EXPECT_TRUE(code->deviceCode == kDevice);
  EXPECT_EQ(code->userCode, "ABCD-EFGH");
  EXPECT_EQ(code->verificationUri,
            "https://www.twitch.tv/activate?device-code=ABCD-EFGH");
  EXPECT_EQ(code->expiresIn, 1800s);
  EXPECT_EQ(code->interval, 5s);
  const auto requests = service.Requests();
  // ASSERT stops the test here if the count is wrong, because requests[0] below would otherwise
  // read past the end of an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Comparing the whole map also proves that no further field was sent, which lookups of single
  // fields would miss.
  EXPECT_EQ(
      requests[0].form,
      (std::map<std::string, std::string>{
          {"client_id", "client-1"},
          {"scopes", "chat:read chat:edit user:read:chat user:write:chat"}}));
}

// Each answer here, even a 400 or 401, has to come back as a value with a kind, not as an error.
// The words of the service choose the kind: "slow_down" gives kSlowDown, "invalid device code"
// gives kExpired, and words without a kind of their own give kRefused. A body that is not JSON
// leaves only the status to report, hence "HTTP 401".
TEST_F(IdentityTest, TellsTheDeviceGrantsAnswersApart) {
  struct Case {
    IdentityAnswer answer;
    TokenAnswer::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {TokenGrant(std::string(kAccess), std::string(kRefresh), 14000),
       TokenAnswer::kGranted, ""},
      {ServiceError(400, "authorization_pending"), TokenAnswer::kPending,
       "authorization_pending"},
      {ServiceError(400, "slow_down"), TokenAnswer::kSlowDown, "slow_down"},
      {ServiceError(400, "invalid device code"), TokenAnswer::kExpired,
       "invalid device code"},
      {ServiceError(400, "access_denied"), TokenAnswer::kRefused,
       "access_denied"},
      // A service that quotes the device code back does not get it shown.
      {ServiceError(400, "bad code " + std::string(kDevice)),
       TokenAnswer::kRefused, "bad code (withheld)"},
      {{401, "not json"}, TokenAnswer::kRefused, "HTTP 401"},
      {ServiceError(400, "x" + std::string(kDevice) + std::string(kDevice)),
       TokenAnswer::kRefused, "x(withheld)(withheld)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    service.Script("/oauth2/token", {c.answer});
    // The service keeps its requests across the rounds of this loop, so the count is taken before
    // the call. Exactly one more afterwards shows that a poll sends a single request and does not
    // retry by itself.
    const size_t before = service.Requests().size();
    const auto answer =
        PollDeviceToken(service.server(), "client-1", kChatScopes, kDevice);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->kind, c.kind);
    EXPECT_TRUE(answer->message == c.message);  // it may hold a secret
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(requests.back().form.at("device_code") == kDevice);
    EXPECT_EQ(requests.back().form.at("grant_type"),
              "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(requests.back().form.at("scopes"),
              "chat:read chat:edit user:read:chat user:write:chat");
    if (c.kind == TokenAnswer::kGranted) {
      EXPECT_TRUE(answer->tokens.accessToken == kAccess);
      EXPECT_TRUE(answer->tokens.refreshToken == kRefresh);
      EXPECT_EQ(answer->tokens.expiresIn, 14000s);
    }
  }
}

// The device code is "held", which also occurs inside the replacement text "(withheld)". A
// replacement that searched its own output again would find "held" there and go on without end, so
// the search has to continue after the inserted text: "held held" becomes "(withheld) (withheld)".
TEST_F(IdentityTest, WithholdsASecretThatTheReplacementItselfHolds) {
  service.Script("/oauth2/token", {ServiceError(400, "held held")});
  const auto answer =
      PollDeviceToken(service.server(), "client-1", kChatScopes, "held");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, "(withheld) (withheld)");
}

TEST_F(IdentityTest, RefreshesOrSaysWhyNot) {
  // The four answers are used up in this order by the four RefreshToken calls below, so adding,
  // removing or moving a call shifts every later expectation.
  service.Script("/oauth2/token", {TokenGrant("acc-new", "ref-new", 3600),
                                   ServiceError(400, "Invalid refresh token"),
                                   ServiceError(503, "unavailable"),
                                   {200, R"({"access_token": "acc-new"})"}});
  const auto granted = RefreshToken(service.server(), "client-1", kRefresh);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->kind, TokenAnswer::kGranted);
  EXPECT_EQ(granted->tokens.refreshToken, "ref-new");
  EXPECT_TRUE(service.Requests()[0].form ==
              (std::map<std::string, std::string>{
                  {"client_id", "client-1"},
                  {"grant_type", "refresh_token"},
                  {"refresh_token", std::string(kRefresh)}}));

  // A 400 about the refresh token is the service's decision and comes back as a value of kind
  // kRefused.
  const auto refused = RefreshToken(service.server(), "client-1", kRefresh);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, TokenAnswer::kRefused);
  EXPECT_EQ(refused->message, "Invalid refresh token");

  // A 503 says nothing about the token, so it must be an error. Were it reported as kRefused, a
  // caller could not tell an outage from a token that is no longer accepted.
  const auto down = RefreshToken(service.server(), "client-1", kRefresh);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "POST /oauth2/token: HTTP 503 (unavailable)");

  // Status 200 alone does not make a grant: this answer has an access token but neither
  // refresh_token nor expires_in, and the call fails as a whole instead of handing out half a
  // grant.
  const auto partial = RefreshToken(service.server(), "client-1", kRefresh);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message,
            "POST /oauth2/token: the answer lacks access_token, refresh_token "
            "or expires_in");
}

TEST_F(IdentityTest, AClientIdTheServiceDoesNotKnowIsAFailureOfItsOwn) {
  // Starts with ": " because each case puts its own operation in front, for example "POST
  // /oauth2/device" followed by these words.
  const std::string kWords =
      ": the identity service does not know the client ID \"client-1\" "
      "(HTTP 400, invalid client); client IDs are made at "
      "https://dev.twitch.tv/console (Register Your Application: category "
      "\"Chat Bot\", client type \"Public\")";
  // Answers the requests that no script covers, so all three calls below meet the same 400 without
  // a script for each path.
  service.Otherwise(
      [](const auto&) { return ServiceError(400, "invalid client"); });
  struct Case {
    const char* name;
    IdentityResult<bool> failure;
    std::string_view operation;
  };
  // The calls return results with different value types, which one array cannot hold. This keeps
  // the error and reduces any success to true, so that a call that wrongly succeeds still shows up
  // at ASSERT_FALSE below.
  const auto failureOf = [](const auto& result) -> IdentityResult<bool> {
    if (result) return true;
    return std::unexpected(result.error());
  };
  // The requests are made while this array is initialized, in the order listed; the loop
  // afterwards only inspects the stored failures.
  const Case cases[] = {
      {"device code",
       failureOf(RequestDeviceCode(service.server(), "client-1", kChatScopes)),
       "POST /oauth2/device"},
      {"poll",
       failureOf(
           PollDeviceToken(service.server(), "client-1", kChatScopes, kDevice)),
       "POST /oauth2/token"},
      {"refresh",
       failureOf(RefreshToken(service.server(), "client-1", kRefresh)),
       "POST /oauth2/token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.failure);
    EXPECT_EQ(c.failure.error().message, std::string(c.operation) + kWords);
    EXPECT_EQ(c.failure.error().kind, IdentityFailure::kUnknownClient);
    // An HTTP answer did arrive, so this failure does not count as the service being out of reach.
    EXPECT_FALSE(NoAnswer(c.failure.error()));
  }

  // Only that status and those words: others are what they were.
  service.Script("/oauth2/device", {ServiceError(401, "invalid client"),
                                    ServiceError(400, "invalid client id")});
  for (const std::string_view status :
       {"HTTP 401 (invalid client)", "HTTP 400 (invalid client id)"}) {
    const auto other =
        RequestDeviceCode(service.server(), "client-1", kChatScopes);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message,
              "POST /oauth2/device: " + std::string(status));
    EXPECT_EQ(other.error().kind, IdentityFailure::kOther);
  }
  // On the token path the near miss turns into a refusal, a value, whereas on the device path
  // above it was an error of kind kOther. Both show that the words must match in full, not just
  // begin with "invalid client".
  service.Script("/oauth2/token", {ServiceError(400, "invalid client secret")});
  const auto refused = RefreshToken(service.server(), "client-1", kRefresh);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, TokenAnswer::kRefused);
}

TEST_F(IdentityTest, WithoutTrustedCertificatesAsksNothingAndNamesSslCertFile) {
  testing::ScratchDir empty;
  const std::string missing = empty.path() + "/none.pem";
  // Both variables are redirected, since OpenSSL looks for certificates in a file and in a
  // directory; with only one changed, the other could still supply some. They are declared after
  // the scratch directory and so are destroyed before it.
  const testing::ScopedVariable certFile("SSL_CERT_FILE", missing);
  const testing::ScopedVariable certDir("SSL_CERT_DIR", empty.path());
  const auto code =
      RequestDeviceCode(service.server(), "client-1", kChatScopes);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind, IdentityFailure::kTrustStore);
  EXPECT_EQ(code.error().message,
            "POST /oauth2/device: " + testing::NoTrustedCertificates(missing));
  // The failure arises on this side before anything is sent, as the empty request list below
  // confirms, so it must not be taken for a service that does not answer.
  EXPECT_FALSE(NoAnswer(code.error()));
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(IdentityTest,
       ATokenHoldingAControlByteOrSpaceMakesTheAnswerUndecodable) {
  using namespace std::string_literals;
  // The NUL needs the s suffix: built from a plain literal, the string would stop at the NUL and
  // be empty, and the token under test would then be a valid one.
  const std::string bytes[] = {"\r", "\n",   "\r\n", "\0"s, " ",
                               "\t", "\x7f", "\x01", "\x1f"};
  // Markers on both sides of the bad byte, so that an error quoting either half of the token is
  // noticed.
  constexpr std::string_view kBefore = "Tk6before";
  constexpr std::string_view kAfter = "Tk6after";
  for (const std::string& byte : bytes) {
    const std::string bad = std::string(kBefore) + byte + std::string(kAfter);
    SCOPED_TRACE(VisibleText(bad));
    struct Case {
      IdentityAnswer answer;
      std::string error;
    };
    const Case cases[] = {
        {TokenGrant(bad, std::string(kRefresh)),
         "POST /oauth2/token: the answer's access_token is malformed"},
        {TokenGrant(std::string(kAccess), bad),
         "POST /oauth2/token: the answer's refresh_token is malformed"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error);
      // The answer is scripted twice, once for the refresh and once for the poll, since both read
      // a grant and must reject it with the same words.
      service.Script("/oauth2/token", {c.answer, c.answer});
      const auto refreshed =
          RefreshToken(service.server(), "client-1", kRefresh);
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error().message, c.error);
      const auto polled =
          PollDeviceToken(service.server(), "client-1", kChatScopes, kDevice);
      ASSERT_FALSE(polled);
      EXPECT_EQ(polled.error().message, c.error);
      for (const std::string_view part : {kBefore, kAfter}) {
        EXPECT_EQ(refreshed.error().message.find(part), std::string::npos);
      }
    }
  }
}

TEST_F(IdentityTest, ValidatesWithTheTokenInTheHeader) {
  // One answer for each of the three calls below: 200 gives a valid result, 401 a result whose
  // valid is false, and 500 an error.
  service.Script(
      "/oauth2/validate",
      {ValidAnswer("singer", 5000), {401, R"({"status":401})"}, {500, ""}});
  const auto valid = ValidateToken(service.server(), kAccess);
  ASSERT_TRUE(valid) << valid.error().message;
  EXPECT_TRUE(valid->valid);
  EXPECT_EQ(valid->login, "singer");
  EXPECT_EQ(valid->scopes,
            (std::vector<std::string>{"chat:edit", "chat:read"}));
  EXPECT_EQ(valid->expiresIn, 5000s);
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_TRUE(requests[0].authorization == "OAuth " + std::string(kAccess));

  // A 401 is a successful check with a negative outcome. The caller has to look at valid as well
  // as at whether the call succeeded.
  const auto invalid = ValidateToken(service.server(), kAccess);
  ASSERT_TRUE(invalid);
  EXPECT_FALSE(invalid->valid);
  const auto failed = ValidateToken(service.server(), kAccess);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "GET /oauth2/validate: HTTP 500");
  EXPECT_FALSE(NoAnswer(failed.error()));
}

TEST_F(IdentityTest, BoundsEveryCallAndFollowsNoRedirect) {
  // The redirect leads to a valid answer: only a client that follows it
  // would succeed.
  service.Script("/oauth2/moved", {ValidAnswer("x")});
  // These match the four reasons in the loop below by position. The first body is one byte over
  // the limit; the third is valid JSON but an array; the fourth is an object without its closing
  // brace, which gets the same message as the array.
  service.Script("/oauth2/validate",
                 {{200, std::string(kMaxAnswerBytes + 1, ' ')},
                  {302, "/oauth2/moved"},
                  {200, "[1]"},
                  {200, R"({"login": "x")"}});
  AuthServer server = service.server();
  for (const std::string_view reason :
       {"the answer is larger than 64 KiB", "HTTP 302",
        "the answer is not a JSON object", "the answer is not a JSON object"}) {
    SCOPED_TRACE(reason);
    const auto answer = ValidateToken(server, kAccess);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              "GET /oauth2/validate: " + std::string(reason));
  }

  // A service that holds its answer: the total deadline ends the call.
  service.Script("/oauth2/token", {{200, "{}", true}});
  // Changes only the local copy of the server settings. The held answer would otherwise keep the
  // call waiting for the full default time.
  server.totalTimeout = 200ms;
  const auto held = RefreshToken(server, "client-1", kRefresh);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().message.starts_with("POST /oauth2/token: "));
  EXPECT_TRUE(NoAnswer(held.error()));
  expectNoSecret(held.error().message);
  service.Release();

  // A cancelled call ends at once.
  std::atomic<bool> cancel{true};
  // The flag is already true when the call starts. The result must read "stopped", and NoAnswer
  // must be false, because the caller ended the call and the service did not fail to answer.
  server.cancel = &cancel;
  const auto cancelled = ValidateToken(server, kAccess);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "GET /oauth2/validate: stopped");
  EXPECT_FALSE(NoAnswer(cancelled.error()));
}

TEST_F(IdentityTest, ACancelCutsAHeldAnswerShort) {
  // Both deadlines lie far beyond the wait below: only the cancel can end
  // the call within it.
  service.Script("/oauth2/token", {{200, "{}", true}});
  AuthServer server = service.server();
  server.totalTimeout = 120s;
  std::atomic<bool> cancel{false};
  server.cancel = &cancel;
  // The lambda uses server and cancel by reference, so both must outlive the call. They are
  // declared before the future, whose destructor waits for the task, and are therefore destroyed
  // after it.
  auto call = std::async(std::launch::async, [&] {
    return RefreshToken(server, "client-1", kRefresh);
  });
  ASSERT_TRUE(service.WaitForRequests(1));  // the answer is being held
  cancel.store(true);
  // The outcome is stored instead of asserted on the spot. A failing ASSERT returns from the test,
  // and the future's destructor would then block until the call ended, up to the 120 s deadline,
  // so the answer is released first.
  const bool ended = call.wait_for(10s) == std::future_status::ready;
  service.Release();  // lets a call that did not end go
  ASSERT_TRUE(ended);
  const auto cancelled = call.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "POST /oauth2/token: stopped");
}

// An answer of `headerLines` lines of `lineBytes` bytes each ("\r\n"
// included), a valid validation after them.
std::string headWithLines(int headerLines, size_t lineBytes) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < headerLines; ++i) {
    std::string line = "X-Line-" + std::to_string(i) + ": ";
    line.resize(lineBytes - 2, 'v');
    head += line + "\r\n";
  }
  return head;
}

TEST(IdentityClient, RefusesAnAnswerBeyondItsBoundsWithOneLine) {
  const std::string valid = R"({"login":"singer","expires_in":60})";
  const std::string length =
      "Content-Length: " + std::to_string(valid.size()) + "\r\n\r\n" + valid;
  // The head's bytes: the status line, the header lines, the blank line.
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // Everything in the head but the padded line. The status line is 17 bytes and "Content-Length:
  // 34" with its line end and the blank line is 22, so fixed is 39. A padded line of kMaxHeadBytes
  // - 39 bytes then fills the head exactly to the bound, and one byte more exceeds it.
  const size_t fixed = status.size() + length.size() - valid.size();
  std::string atBound = headWithLines(1, kMaxHeadBytes - fixed) + length;
  std::string overBound = headWithLines(1, kMaxHeadBytes - fixed + 1) + length;
  struct Case {
    std::string name;
    RawAnswer answer;
    std::string error;  // empty: a valid answer
  };
  // In the cases without end the second string is sent again and again: 4096 bytes once would stay
  // below the limits. In the chunked case "1000" is hexadecimal for 4096, so each repeat is one
  // complete chunk. The case of 100 header lines counts 99 padded ones and Content-Length, and
  // must still be accepted.
  std::vector<Case> cases = {
      {"a status line without end",
       {"HTTP/1.1 200 ", std::string(4096, 'a')},
       "the answer's head is larger than 16 KiB"},
      {"101 header lines",
       {headWithLines(100, 20) + "X-One: more\r\n" + length, ""},
       "the answer has more than 100 header lines"},
      {"100 header lines", {headWithLines(99, 20) + length, ""}, ""},
      {"a head of 16 KiB", {atBound, ""}, ""},
      {"a head of 16 KiB and a byte",
       {overBound, ""},
       "the answer's head is larger than 16 KiB"},
      {"a body without end",
       {"HTTP/1.1 200 OK\r\n\r\n", std::string(4096, '{')},
       "the answer is larger than 64 KiB"},
      {"a chunked body without end",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "1000\r\n" + std::string(4096, ' ') + "\r\n"},
       "the answer is larger than 64 KiB"},
      {"a length beyond any",
       {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
        std::string(4096, ' ')},
       "the answer is larger than 64 KiB"},
      {"no HTTP at all",
       {"SSH-2.0-OpenSSH\r\n\r\n", ""},
       "the answer is not HTTP"},
  };
  // The shared hostile answers bring their own expected reasons and go through the same checks as
  // the cases above.
  for (const testing::HostileAnswer& hostile : testing::HostileAnswers()) {
    cases.push_back({hostile.name, hostile.answer, hostile.reason});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawIdentityService service(c.answer);
    const auto answer = ValidateToken(service.server(), kAccess);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->login, "singer");
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "GET /oauth2/validate: " + c.error);
    EXPECT_FALSE(NoAnswer(answer.error()));
    // The client hung up at the bound, not at the deadline: what the
    // service got out is what the socket buffers hold, not the 5 s of a
    // loopback stream.
    EXPECT_LT(service.BytesSent(), 16u << 20);
  }
}

TEST(IdentityClient, ClampsTheServicesLifetimesBeforeUsingThem) {
  constexpr auto kYear = std::chrono::seconds(365 * 24 * 3600);
  struct Case {
    std::string expiresIn;                      // as the JSON text holds it
    std::optional<std::chrono::seconds> taken;  // none: the answer lacks it
  };
  // Negative numbers become 0, fractions are cut off (3600.9 gives 3600), and anything above a
  // year becomes kYear, 31536000 s. The large values step past the ranges of 32-bit and signed
  // 64-bit integers, and 1e300 fits no integer type, so the limit has to apply before the
  // conversion. A number in quotes and null count as missing.
  const Case cases[] = {
      {"0", 0s},
      {"-5", 0s},
      {"-9223372036854775808", 0s},
      {"3600", 3600s},
      {"2147483648", kYear},
      {"9223372036854775807", kYear},
      {"18446744073709551615", kYear},
      {"3600.9", 3600s},
      {"-0.5", 0s},
      {"1e300", kYear},
      {"\"3600\"", std::nullopt},
      {"null", std::nullopt},
  };
  FakeIdentityService service;
  testing::TrustTestAuthority();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiresIn);
    const std::string body = R"({"access_token":"acc","refresh_token":"ref",)"
                             R"("expires_in":)" +
                             c.expiresIn + "}";
    service.Script("/oauth2/token", {{200, body}});
    service.Script("/oauth2/validate", {{200, R"({"login":"x","expires_in":)" +
                                                  c.expiresIn + "}"}});
    service.Script(
        "/oauth2/device",
        {{200, R"({"device_code":"d","user_code":"u",)"
               R"("verification_uri":"https://a","interval":)" +
                   c.expiresIn + R"(,"expires_in":)" + c.expiresIn + "}"}});
    const auto refreshed = RefreshToken(service.server(), "client-1", kRefresh);
    const auto validated = ValidateToken(service.server(), kAccess);
    const auto code =
        RequestDeviceCode(service.server(), "client-1", kChatScopes);
    ASSERT_TRUE(validated) << validated.error().message;
    // A missing lifetime is fatal to a grant and to a device code, but a validation still succeeds
    // and reports 0 s.
    if (!c.taken) {
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error().message,
                "POST /oauth2/token: the answer lacks access_token, "
                "refresh_token or expires_in");
      ASSERT_FALSE(code);
      EXPECT_EQ(validated->expiresIn, 0s);
      continue;
    }
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_EQ(refreshed->tokens.expiresIn, *c.taken);
    EXPECT_EQ(validated->expiresIn, *c.taken);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->expiresIn, *c.taken);
    EXPECT_EQ(code->interval, *c.taken);
  }
}

TEST(IdentityClient, RefusesATokenLongerThan4KiBOrNotAscii) {
  struct Case {
    std::string token;
    bool taken;
  };
  // The lengths sit on both sides of the token limit. 60000 bytes still fit into an answer of 64
  // KiB, so it is the check of the token that refuses them and not the limit on the answer. "~" is
  // the last printable ASCII character and is accepted.
  const Case cases[] = {
      {std::string(kMaxTokenBytes, 't'), true},
      {std::string(kMaxTokenBytes + 1, 't'), false},
      {std::string(60000, 't'), false},
      {"tok\xc3\xa9n", false},   // é
      {R"(tok\u0080n)", false},  // as the JSON text escapes it
      {"tok~n", true},
  };
  FakeIdentityService service;
  testing::TrustTestAuthority();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.size());
    // Each token is tried in both places, with a good one in the other, so the error has to name
    // the field that is really at fault.
    for (const bool access : {true, false}) {
      // Written out: the JSON library would refuse bytes that are not UTF-8.
      const std::string body =
          R"({"access_token":")" + (access ? c.token : "acc-ok") +
          R"(","refresh_token":")" + (access ? "ref-ok" : c.token) +
          R"(","expires_in":3600})";
      service.Script("/oauth2/token", {{200, body}});
      const auto answer = RefreshToken(service.server(), "client-1", kRefresh);
      if (c.taken) {
        ASSERT_TRUE(answer) << answer.error().message;
        continue;
      }
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message,
                std::string("POST /oauth2/token: the answer's ") +
                    (access ? "access_token" : "refresh_token") +
                    " is malformed");
    }
  }
}

TEST(IdentityClient, AStopRequestEndsACallAfterItsGrace) {
  FakeIdentityService service;
  testing::TrustTestAuthority();
  auto stop = Wakeup::Open("stop");
  ASSERT_TRUE(stop);
  service.Script("/oauth2/token", {{200, "{}", true}});
  AuthServer server = service.server();
  server.totalTimeout = 120s;
  server.stopFd = stop->fd();
  // The held answer cannot arrive during the grace, so the call can only end as stopped once the
  // 300 ms have passed. The 120 s deadline is too far away to explain an end within the wait
  // below.
  server.stopGrace = 300ms;
  auto call = std::async(std::launch::async, [&] {
    return RefreshToken(server, "client-1", kRefresh);
  });
  ASSERT_TRUE(service.WaitForRequests(1));
  stop->Signal();
  const bool ended = call.wait_for(10s) == std::future_status::ready;
  service.Release();
  ASSERT_TRUE(ended);
  const auto stopped = call.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "POST /oauth2/token: stopped");

  // Without a grace a stop already requested starts no call.
  server.stopGrace = 0ms;
  const auto none = ValidateToken(server, kAccess);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "GET /oauth2/validate: stopped");
  EXPECT_EQ(service.Requests().size(), 1u);
}

TEST(IdentityClient, FailsPlainlyWhenTheServiceIsUnreachableOrUntrusted) {
  testing::TrustTestAuthority();
  AuthServer closed;
  {
    // Starting a service and destroying it yields an address on which nothing listens any more,
    // without a guess at a free port.
    FakeIdentityService gone;
    closed = gone.server();
  }  // its port is closed now
  const auto unreachable = ValidateToken(closed, kAccess);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with(
      "GET /oauth2/validate: no answer: "))
      << unreachable.error().message;
  EXPECT_TRUE(NoAnswer(unreachable.error()));
  expectNoSecret(unreachable.error().message);

  // Plain HTTP is refused by a client told to use TLS, and the reverse.
  FakeIdentityService plain(false);
  AuthServer mismatched = plain.server();
  mismatched.base = "https" + mismatched.base.substr(4);
  const auto noTls = RefreshToken(mismatched, "client-1", kRefresh);
  ASSERT_FALSE(noTls);
  expectNoSecret(noTls.error().message);
  const auto overPlain = RefreshToken(plain.server(), "client-1", kRefresh);
  ASSERT_FALSE(overPlain);  // it answered: nothing is scripted
  EXPECT_EQ(overPlain.error().message,
            "POST /oauth2/token: HTTP 404 (not found)");
  EXPECT_FALSE(NoAnswer(overPlain.error()));  // an answer, if not a good one

  // Without the test authority in SSL_CERT_FILE the certificate fails the
  // check: verification is on, and the variable is what trusts it.
  FakeIdentityService secure;
  // The untrusted call must not use up this answer: the last line of the test needs it to show
  // that the same service is accepted once the authority is back.
  secure.Script("/oauth2/validate", {ValidAnswer("singer")});
  ::unsetenv("SSL_CERT_FILE");
  const auto untrusted = ValidateToken(secure.server(), kAccess);
  // Restored before the first ASSERT, which returns from the test on failure and would leave the
  // variable unset for the tests that follow.
  testing::TrustTestAuthority();
  ASSERT_FALSE(untrusted);
  // A certificate that fails the check counts as no answer, unlike the missing trust store, where
  // the client does not even ask.
  EXPECT_TRUE(NoAnswer(untrusted.error()));
  EXPECT_TRUE(secure.Requests().empty());
  EXPECT_TRUE(ValidateToken(secure.server(), kAccess));
}

}  // namespace
}  // namespace chorusdeck
