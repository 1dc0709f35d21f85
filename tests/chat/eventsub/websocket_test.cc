/*
 * Tests the WebSocket client at two levels: its accept-key and answer checks on literal text, and
 * whole connections against a fake EventSub server. The connection tests take the server's URL,
 * open a socket and drive it through nextMessage, which pumps and waits until a message is queued,
 * the connection ends or time runs out. They read the first message, the welcome, before provoking
 * anything, so that the next result belongs to the event under test. The client's side is then
 * judged by the fields of its WebSocket, the server's by its record of each connection, numbered
 * from 0 in the order they came.
 */
#include "chat/eventsub/websocket.h"

#include <gtest/gtest.h>

#include "chat/eventsub/message.h"
#include "fixtures/eventsub_messages.h"
#include "fixtures/fake_eventsub_server.h"

namespace chorusdeck {
namespace {

using std::chrono::steady_clock;
using testing::FakeEventSubServer;
using testing::HandshakeScript;

// The digest is SHA-1 over the key's text as sent, not over its decoded bytes, followed by the
// protocol's fixed GUID. Its 20 bytes make 28 Base64 characters, the last of them one "=".
TEST(WebSocketAccept, IsTheKeysDigestInBase64) {
  // The example key and accept value of the WebSocket protocol's definition.
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(CheckHandshakeAnswer, AcceptsOnlyAnUpgradeWithTheRightKey) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // Carries its own line end, so a row can hold it once, twice or not at all.
  const std::string good =
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  struct Case {
    std::string head;
    std::string error;  // empty: accepted
  };
  // The second row changes the letter case and puts "upgrade" second in a list: both must be
  // accepted. The 403 row lacks the upgrade headers too, yet the status is what gets reported, so
  // it is judged before them. The row with the header twice has the right value both times and is
  // still refused.
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
       "Connection: Upgrade\r\n" +
           good + "\r\n",
       ""},
      {"HTTP/1.1 101 x\r\nupgrade: WebSocket\r\nconnection: keep-alive, "
       "upgrade\r\n" +
           good + "\r\n",
       ""},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "the server answered HTTP 403"},
      {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           good + "\r\n",
       "the server answered HTTP 200"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "the answer is not HTTP"},
      {"HTTP/1.1 101 x\r\nConnection: Upgrade\r\n" + good + "\r\n",
       "no Upgrade: websocket"},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\n" + good + "\r\n",
       "no Connection: Upgrade"},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "a wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       "a wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           good + good + "\r\n",
       "a wrong Sec-WebSocket-Accept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const auto checked = CheckHandshakeAnswer(c.head, key);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      // Fatal, since the next line reads an error that an accepted answer does not have.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

WebSocketUrl urlOf(const FakeEventSubServer& server,
                   const std::string& target = "/ws") {
  auto url = ParseWebSocketUrl(server.url(target));
  EXPECT_TRUE(url);
  return *url;
}

// Pumps `ws` until a message arrives or `deadline` passes.
std::optional<std::string> nextMessage(WebSocket& ws,
                                       steady_clock::time_point deadline) {
  while (ws.messages.empty()) {
    // The queue is looked at again after a failed pump: a message that arrived together with the
    // end of the connection is still handed out.
    if (!PumpWebSocket(ws) && ws.messages.empty()) return std::nullopt;
    if (!ws.messages.empty()) break;
    // The deadline is a fixed point in time, so going round the loop many times does not lengthen
    // the total wait.
    if (WaitReady(ws.conn.socket.get(), kReadable, -1, deadline) !=
        Waited::kReady) {
      // An empty result stands for a timeout as well as for an ended connection; callers tell them
      // apart by closeSent, closeReceived or failed.
      return std::nullopt;
    }
  }
  std::string message = std::move(ws.messages.front());
  ws.messages.pop_front();
  return message;
}

TEST(OpenWebSocket, HandshakesAndReceivesTheWelcome) {
  FakeEventSubServer server;
  auto ws =
      OpenWebSocket(urlOf(server, "/ws?keepalive_timeout_seconds=10"), 5s, -1);
  ASSERT_TRUE(ws) << ws.error().message;
  const auto welcome = nextMessage(**ws, steady_clock::now() + 5s);
  ASSERT_TRUE(welcome);
  const auto decoded = DecodeEventSubMessage(*welcome);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, MessageKind::kWelcome);
  EXPECT_EQ(decoded->sessionId, "session-1");
  EXPECT_EQ(server.Client(0).target, "/ws?keepalive_timeout_seconds=10");
  CloseWebSocket(**ws, kCloseNormal);
  ASSERT_TRUE(server.WaitForEnd(0));
  EXPECT_EQ(server.Client(0).closeCode, kCloseNormal);
  // EventSub disconnects clients that send it data, so the client may send control frames only.
  EXPECT_EQ(server.Client(0).dataFrames, 0);
}

TEST(OpenWebSocket, RefusesABadAcceptKeyAndARefusedUpgrade) {
  FakeEventSubServer server;
  struct Case {
    HandshakeScript script;
    std::string reason;
  };
  const Case cases[] = {
      {{.wrongAccept = true}, "a wrong Sec-WebSocket-Accept"},
      {{.status = 404}, "the server answered HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Set before the client connects, because the script shapes the answer to the handshake.
    server.Script(c.script);
    const auto ws = OpenWebSocket(urlOf(server), 5s, -1);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message, "WebSocket to 127.0.0.1: " + c.reason);
  }
}

TEST(OpenWebSocket, AnswersAPingWithAPong) {
  FakeEventSubServer server;
  auto ws = OpenWebSocket(urlOf(server), 5s, -1);
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE(nextMessage(**ws, steady_clock::now() + 5s));
  server.Ping(0);
  server.Send(0, testing::KeepaliveMessage());
  // The keepalive comes after the ping: once it is read, the pong is out.
  ASSERT_TRUE(nextMessage(**ws, steady_clock::now() + 5s));
  // Nothing pumps the client from here on, so this wait covers only the pong's way to the server.
  EXPECT_TRUE(server.WaitForPong(0, 1s));
  EXPECT_EQ(server.Client(0).dataFrames, 0);
}

TEST(OpenWebSocket, ClosesWith1009OnAMessageOverOneMebibyte) {
  FakeEventSubServer server;
  auto ws = OpenWebSocket(urlOf(server), 5s, -1);
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE(nextMessage(**ws, steady_clock::now() + 5s));
  // One byte over the limit is the smallest size that must be refused.
  server.Send(0, std::string(kMaxEventSubMessageBytes + 1, 'a'));
  EXPECT_FALSE(nextMessage(**ws, steady_clock::now() + 5s));
  EXPECT_EQ((*ws)->closeSent, kCloseTooBig);
  // The server is still writing the message when the connection goes, so
  // it may not read the close frame: the client's side tells it was sent.
  CloseWebSocket(**ws, kCloseTooBig);
  EXPECT_TRUE(server.WaitForEnd(0));
}

TEST(OpenWebSocket, TellsTheServersCloseCodeAndADroppedConnection) {
  FakeEventSubServer server;
  auto closed = OpenWebSocket(urlOf(server), 5s, -1);
  ASSERT_TRUE(closed) << closed.error().message;
  ASSERT_TRUE(nextMessage(**closed, steady_clock::now() + 5s));
  server.Close(0, 4005);
  EXPECT_FALSE(nextMessage(**closed, steady_clock::now() + 5s));
  // Codes from 4000 to 4999 are left to applications by the protocol, so the client has to pass
  // this one on unchanged.
  EXPECT_EQ((*closed)->closeReceived, 4005);

  auto dropped = OpenWebSocket(urlOf(server), 5s, -1);
  ASSERT_TRUE(dropped) << dropped.error().message;
  ASSERT_TRUE(nextMessage(**dropped, steady_clock::now() + 5s));
  // The second connection to the same server, hence index 1.
  server.Drop(1);
  EXPECT_FALSE(nextMessage(**dropped, steady_clock::now() + 5s));
  EXPECT_TRUE((*dropped)->failed);
  // Without a close frame there is no code: this is how a dropped connection differs from a closed
  // one.
  EXPECT_FALSE((*dropped)->closeReceived);
}

}  // namespace
}  // namespace chorusdeck
