/*
 * Exercises dialing, logging in, sending and closing of a chat connection over loopback sockets,
 * checking both the bytes the peer receives and the lines printed on the console. The usual path
 * is to start a console capture and a fake server, aim a bot at it, call Connect, then take the
 * other end with Accept and read what arrived. Plain connections can be made and accepted on one
 * thread, while tests that need a TLS handshake, a retry or a stop run Connect on a second thread.
 * A bot that could not connect by itself is ended through its stop descriptor. Byte comparisons
 * for exact output wait for the close first, so that late or extra bytes would show up.
 */
#include "chat/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "chat/tags.h"
#include "console/console.h"
#include "fixtures/fake_chat_server.h"
#include "support/chat_bot.h"
#include "support/console_capture.h"
#include "support/scoped_variable.h"
#include "support/scratch_dir.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;
using testing::BotFor;
using testing::ConsoleCapture;
using testing::DeadPort;
using testing::FakeChatServer;
using testing::FakeStop;
using testing::ScopedVariable;
using testing::ScratchDir;
using testing::TlsIdentity;
using testing::WaitForConsole;
using testing::WithoutColour;

// These are the exact bytes a login with the test token puts on the wire. Tests use the length to
// know when the whole login has arrived, and the content for the comparison.
const std::string kLogin = testing::LoginLines("oauth:testtoken");

// The console's lines without colours, and without stamps ("[Mar 5 09:07:00
// CET] ").
std::vector<std::string> events(const std::string& text) {
  // Colours are stripped first, because a colour code ahead of the stamp would keep the line from
  // starting with a bracket. Empty lines in the middle stay as empty strings, but a newline at the
  // very end adds no entry.
  std::vector<std::string> out;
  size_t at = 0;
  const std::string plain = WithoutColour(text);
  while (at < plain.size()) {
    size_t nl = plain.find('\n', at);
    // A last line without a newline runs to the end of the text; the step past it then leaves the
    // position beyond the size, which ends the loop.
    if (nl == std::string::npos) nl = plain.size();
    std::string line = plain.substr(at, nl - at);
    // Both conditions are needed: a line that merely contains "] " further on is left whole, and
    // so is one that opens a bracket without closing it. "[Mar 5 09:07:00 CET] Joining
    // #lanternhall..." becomes "Joining #lanternhall...".
    if (const size_t end = line.find("] ");
        line.starts_with('[') && end != std::string::npos) {
      line.erase(0, end + 2);
    }
    out.push_back(line);
    at = nl + 1;
  }
  return out;
}

TEST(JoinChannel, SendsLoginNickAndJoinInOrderAndNothingElse) {
  ConsoleCapture console;
  FakeChatServer server;
  tuneBot bot = BotFor(server);
  Connect(bot);  // the listener's backlog completes the connection
  JoinChannel(bot);
  auto session = server.Accept();
  ASSERT_TRUE(session);
  // The bot must not hang up before the login is through, so the test waits for as many bytes as
  // the login has before it disconnects.
  ASSERT_TRUE(session->WaitForBytes(kLogin.size()));
  Disconnect(bot);
  // Only after the close is the received text final. Comparing it earlier would miss anything sent
  // after the JOIN, and the test claims there is nothing else.
  ASSERT_TRUE(session->WaitForClose());
  EXPECT_EQ(session->Received(), kLogin);

  // "Joined" waits for the service to confirm the join, which this one
  // never does.
  const auto lines = events(console.Text());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Connecting to 127.0.0.1...");
  EXPECT_EQ(lines[1], "Connected to 127.0.0.1!");
  EXPECT_EQ(lines[2], "Joining #lanternhall...");
  EXPECT_TRUE(
      lines[3].starts_with("Closed connection from 127.0.0.1! | Live for: "))
      << lines[3];
  // The server stays silent, so the join remains open: not confirmed, but with the moment since
  // which it has been waiting recorded.
  EXPECT_FALSE(bot.session.joinConfirmed);
  EXPECT_TRUE(bot.session.joinUnconfirmedSince);
}

TEST(JoinChannel, AnEmptyPasswordStillSendsPass) {
  ConsoleCapture console;
  FakeChatServer server;
  tuneBot bot = BotFor(server);
  // Replaces the credentials BotFor supplied with default ones, so that the PASS line has to go
  // out without a token instead of being skipped.
  bot.Credentials = OAuthCred{};
  Connect(bot);
  JoinChannel(bot);
  auto session = server.Accept();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->WaitFor("JOIN #lanternhall\r\n"));
  EXPECT_TRUE(session->Received().starts_with(testing::LoginLines("")));
  Disconnect(bot);
}

TEST(Say, SendsOneLineWithinTheLimitsAndRefusesTheRest) {
  struct Case {
    std::string msg;
    std::optional<std::string> error;  // nullopt: sent
  };
  // The pair of 512 and 513 bytes fixes the limit on both sides. The NUL case passes its length of
  // 8 explicitly, since a string built from the bare literal would end at "nul" and hold nothing
  // to refuse.
  const Case cases[] = {
      {"Your prompt is : Folk", std::nullopt},
      {std::string(512, 'x'), std::nullopt},  // exactly the limit is sent
      {"Zoë sings 👉", std::nullopt},
      {"", "BasicBot.Say: msg was empty."},
      {std::string(513, 'x'), "BasicBot.Say: msg exceeded 512 bytes"},
      {"one\r\nPRIVMSG #lanternhall :two",
       "BasicBot.Say: msg contains a line break or NUL."},
      {"lf\nonly", "BasicBot.Say: msg contains a line break or NUL."},
      {"cr\ronly", "BasicBot.Say: msg contains a line break or NUL."},
      {std::string("nul\0byte", 8),
       "BasicBot.Say: msg contains a line break or NUL."},
  };
  ConsoleCapture console;
  FakeChatServer server;
  tuneBot bot = BotFor(server);
  Connect(bot);
  auto session = server.Accept();
  ASSERT_TRUE(session);
  // Collects what the accepted messages should produce, so one comparison at the end covers the
  // order of the sent lines and the absence of the refused ones.
  std::string expected;
  for (const Case& c : cases) {
    // The trace is cut to 40 bytes to keep the messages of 512 and 513 bytes from flooding a
    // failure report.
    SCOPED_TRACE(c.msg.substr(0, 40));
    const Status said = Say(bot, c.msg);
    if (c.error) {
      ASSERT_FALSE(said);
      EXPECT_EQ(said.error().message, *c.error);
    } else {
      EXPECT_TRUE(said);
      // Each accepted message costs 24 bytes more than its text: 22 for "PRIVMSG #lanternhall :"
      // and 2 for the line end.
      expected += "PRIVMSG #lanternhall :" + c.msg + "\r\n";
    }
  }
  ASSERT_TRUE(session->WaitForBytes(expected.size()));
  Disconnect(bot);
  ASSERT_TRUE(session->WaitForClose());
  EXPECT_EQ(session->Received(), expected);
  // 512 bytes of message make a line of 512 + 13 + the channel's length.
  EXPECT_EQ(("PRIVMSG #lanternhall :" + std::string(512, 'x') + "\r\n").size(),
            512u + 13u + bot.Channel.size());
}

TEST(Say, AnswersTheMessageItIsGivenTheIdOf) {
  struct Case {
    std::string parentId;
    std::optional<std::string> line;  // nullopt: refused, nothing sent
  };
  // An IRC tag value ends at a space and a semicolon starts the next tag, while a line break would
  // begin a second command, so ids holding these must be refused. The last case is one byte over
  // the allowed length.
  const Case cases[] = {
      {"b34ccfc7-4977-403a-8a94-33c6bac34fb8",
       "@reply-parent-msg-id=b34ccfc7-4977-403a-8a94-33c6bac34fb8 PRIVMSG "
       "#lanternhall :hi\r\n"},
      {"", "PRIVMSG #lanternhall :hi\r\n"},  // no id: a message of its own
      {"a b", std::nullopt},
      {"a;b", std::nullopt},
      {"a\r\nPRIVMSG #lanternhall :smuggled", std::nullopt},
      {std::string(kMaxMessageIdBytes + 1, 'a'), std::nullopt},
  };
  ConsoleCapture console;
  FakeChatServer server;
  tuneBot bot = BotFor(server);
  Connect(bot);
  auto session = server.Accept();
  ASSERT_TRUE(session);
  std::string expected;
  for (const Case& c : cases) {
    // One of the ids contains a line break, so the trace shows it in its visible form.
    SCOPED_TRACE(VisibleText(c.parentId));
    const Status said = Say(bot, "hi", c.parentId);
    if (!c.line) {
      ASSERT_FALSE(said);
      EXPECT_EQ(said.error().message,
                "BasicBot.Say: the parent message id is no message id.");
      // A refused id adds nothing to the expected bytes, so a message sent anyway, even without
      // its tag, would fail the final comparison.
      continue;
    }
    EXPECT_TRUE(said);
    expected += *c.line;
  }
  ASSERT_TRUE(session->WaitForBytes(expected.size()));
  Disconnect(bot);
  ASSERT_TRUE(session->WaitForClose());
  EXPECT_EQ(session->Received(), expected);
}

TEST(Say, AWriteToAClosedPeerIsAnErrorNotSigpipe) {
  ConsoleCapture console;
  FakeChatServer server;
  tuneBot bot = BotFor(server);
  Connect(bot);
  server.Accept()->Reset();
  // The loop below runs only while this holds success, which is how it starts out. A write can
  // still succeed locally before the peer's reset has been noticed, hence up to 50 tries, stopping
  // at the first error. Without protection against SIGPIPE, such a write would end the whole test
  // process by default.
  Status said;
  for (int i = 0; i < 50 && said; ++i) said = Say(bot, "anyone there?");
  EXPECT_FALSE(said);  // and the process is still alive to say so
  Disconnect(bot);
}

TEST(Disconnect, ReportsTheUptimeWithSixDecimals) {
  ConsoleCapture console;
  FakeChatServer server;
  tuneBot bot = BotFor(server);
  Connect(bot);
  // Moving the start back by 2.5 seconds gives a known uptime without sleeping.
  bot.startTime = std::chrono::steady_clock::now() - 2500ms;
  Disconnect(bot);
  EXPECT_FALSE(bot.conn.open());
  const auto lines = events(console.Text());
  ASSERT_FALSE(lines.empty());
  // 2.5 s and a little: "2.500000s" to "2.599999s".
  const std::string prefix =
      "Closed connection from 127.0.0.1! | Live for: 2.5";
  // The prefix fixes only the first decimal, which leaves 100 ms for the time that passes between
  // setting the start and reading the clock.
  ASSERT_TRUE(lines.back().starts_with(prefix)) << lines.back();
  const std::string digits = lines.back().substr(prefix.size());
  // With "2.5" taken off, "2.512345s" leaves "12345s": five more decimals and the unit, six
  // characters in all, with the first non-digit at index 5.
  EXPECT_EQ(digits.size(), 6u) << lines.back();
  EXPECT_EQ(digits.find_first_not_of("0123456789"), 5u) << lines.back();
  EXPECT_TRUE(digits.ends_with('s'));
}

TEST(RetryWait, FirstRetryAtOnceThenDoublingFromOneSecondToThirty) {
  // From the second failure on the wait is 2 to the power of (failures - 2) seconds, so 6 gives 16
  // s and 7 would give 32 s but is held at 30 s. The 1000 checks that a long outage does not
  // overflow the doubling.
  const std::pair<int, std::chrono::nanoseconds> cases[] = {
      {0, 0s}, {1, 0s},  {2, 1s},  {3, 2s},  {4, 4s},
      {5, 8s}, {6, 16s}, {7, 30s}, {8, 30s}, {1000, 30s},
  };
  for (const auto& [failures, wait] : cases) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(RetryWait(failures), wait);
  }
}

TEST(Connect, AlternatesAttemptAndFailureUntilTheServerListens) {
  ConsoleCapture console;
  // Bound but not listening: connections are refused until listen().
  Fd reserved(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroing the address leaves the port at 0, which makes bind pick a free one; getsockname then
  // writes the chosen port back into the same structure for the bot to dial.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      ::bind(reserved.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
      0);
  socklen_t len = sizeof addr;
  ::getsockname(reserved.get(), reinterpret_cast<sockaddr*>(&addr), &len);

  tuneBot bot;
  bot.Server = "127.0.0.1";
  bot.Port = std::to_string(ntohs(addr.sin_port));
  bot.options.UseTls = false;
  // Connect keeps retrying and does not return before it succeeds here, so it needs a thread of
  // its own while this one waits for the failures and then opens the port.
  std::jthread dialer([&] { Connect(bot); });
  // Two failures are awaited, not one, so that the log holds a complete retry before the port
  // starts to listen.
  ASSERT_TRUE(WaitForConsole(console, "Cannot connect to 127.0.0.1", 2));
  // From here the kernel completes connections into the backlog, so the dialer succeeds although
  // nobody calls accept.
  ASSERT_EQ(::listen(reserved.get(), 4), 0);
  dialer.join();
  EXPECT_TRUE(bot.conn.open());
  // A success clears the failure count, so a later outage starts again with an immediate retry.
  EXPECT_EQ(bot.connectFailures, 0);

  const auto lines = events(console.Text());
  ASSERT_GE(lines.size(), 6u);
  size_t i = 0;
  // The number of attempts depends on timing, so the log is walked instead of compared whole. Each
  // round takes a "Connecting" line and the outcome after it; a failure may be followed by its
  // reason, which is skipped. The walk stops with the index on the "Connected" line.
  for (; i + 1 < lines.size() && lines[i] == "Connecting to 127.0.0.1...";) {
    ++i;
    if (lines[i] == "Connected to 127.0.0.1!") break;
    ASSERT_EQ(lines[i], "Cannot connect to 127.0.0.1, retrying.");
    ++i;
    if (lines[i].find("refused") != std::string::npos) ++i;  // the reason, once
  }
  EXPECT_EQ(lines[i], "Connected to 127.0.0.1!");
  EXPECT_EQ(testing::Count(console.Text(), "Connection refused"), 1);
  CloseConnection(bot.conn);
}

TEST(ConnectTls, LogsInOverAVerifiedSession) {
  testing::TrustTestAuthority();
  ConsoleCapture console;
  FakeChatServer server(TlsIdentity::ForLoopback());
  tuneBot bot = BotFor(server, /*tls=*/true);
  // A TLS handshake needs both ends at work at the same time, so the bot cannot connect on this
  // thread before Accept as it does over plain TCP.
  std::jthread botThread([&] {
    Connect(bot);
    JoinChannel(bot);
  });
  auto session = server.Accept();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->WaitForBytes(kLogin.size()));
  // Joined before the bot is used again here, so that the two threads do not touch it at once.
  botThread.join();
  EXPECT_EQ(session->Received(), kLogin);
  Disconnect(bot);
  EXPECT_TRUE(session->WaitForClose());
}

TEST(ConnectTls, ACertificateThatDoesNotVerifyIsAFailedAttempt) {
  testing::TrustTestAuthority();
  struct Case {
    const char* name;
    const TlsIdentity& identity;
  };
  // The two cases fail for different reasons: one certificate has no trusted issuer, the other has
  // one but names a different host. Both must be refused before the login is sent.
  const Case cases[] = {
      {"untrusted self-signed", TlsIdentity::SelfSigned()},
      {"trusted but for another host", TlsIdentity::ForOtherHost()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console;
    FakeChatServer server(c.identity);
    tuneBot bot = BotFor(server, /*tls=*/true);
    std::jthread botThread([&] {
      Connect(bot);
      JoinChannel(bot);
    });
    EXPECT_TRUE(server.RefuseOne());
    ASSERT_TRUE(
        WaitForConsole(console, "Cannot connect to 127.0.0.1, retrying."));
    // This has to be checked before the server gets its good identity, since the retry after that
    // does print a "Connected to" line.
    EXPECT_EQ(testing::Count(console.Text(), "Connected to"), 0);
    // The bot is still retrying inside Connect; a certificate that verifies is what lets it get
    // through and log in.
    server.UseIdentity(TlsIdentity::ForLoopback());
    auto session = server.Accept();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->WaitForBytes(kLogin.size()));
    botThread.join();
    // Nothing, the token least of all, went to the server that failed.
    EXPECT_EQ(session->Received(), kLogin);
    EXPECT_NE(console.Text().find("tls handshake with 127.0.0.1: "),
              std::string::npos)
        << console.Text();
    Disconnect(bot);
  }
}

TEST(ConnectTls, WithoutTrustedCertificatesNamesSslCertFileOnce) {
  // Pointing the certificate folder at an empty directory closes the second source OpenSSL looks
  // in, so only the file setting decides the outcome.
  ScratchDir empty;  // SSL_CERT_DIR: no certificate in it
  ScratchDir files;
  files.Write("empty.pem", "");
  const std::string missing = files.path() + "/none.pem";
  const std::string kNone =
      "tls handshake with 127.0.0.1: no trusted certificates to check the "
      "server's certificate against: ";
  const auto named = [](const std::string& file) {
    return "tls handshake with 127.0.0.1: " +
           testing::NoTrustedCertificates(file);
  };
  struct Case {
    std::optional<std::string> certFile;  // none: unset
    std::string reason;
  };
  std::vector<Case> cases = {
      {missing, named(missing)},
      {files.path() + "/empty.pem", named(files.path() + "/empty.pem")},
      {"", named("")},  // OpenSSL takes an empty value for no file
  };
  // Unset, OpenSSL reads the system's bundle, which only a machine without
  // one lacks.
  if (!std::filesystem::exists(X509_get_default_cert_file())) {
    cases.push_back(
        {std::nullopt,
         kNone + "SSL_CERT_FILE is not set and the system's CA bundle " +
             X509_get_default_cert_file() +
             " is missing or empty; install it (on Debian and Ubuntu the "
             "package ca-certificates, /etc/ssl/certs/ca-certificates.crt) "
             "or set SSL_CERT_FILE to a file of trusted certificates"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certFile.value_or("(unset)"));
    // Both variables are set before the connecting thread starts, as it reads them, and they last
    // for one round of the loop, so no case sees the setting of the one before.
    const ScopedVariable certFile("SSL_CERT_FILE", c.certFile);
    const ScopedVariable certDir("SSL_CERT_DIR", empty.path());
    ConsoleCapture console;
    FakeChatServer server(TlsIdentity::SelfSigned());
    tuneBot bot = BotFor(server, /*tls=*/true);
    // No attempt can succeed in this test, so the stop descriptor is the way to get Connect to
    // return.
    FakeStop stop;
    bot.stopFd = stop.fd();
    auto connecting = std::async(std::launch::async, [&bot] { Connect(bot); });
    // Retried, and the reason said once for the two failures.
    ASSERT_TRUE(
        WaitForConsole(console, "Cannot connect to 127.0.0.1, retrying.", 2));
    stop.Request(SIGTERM);
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    const auto lines = events(console.Text());
    ASSERT_GE(lines.size(), 5u);
    // Only the first five lines are compared, because a third attempt may have begun before the
    // stop arrived. The reason stands after the first failure and is absent after the second.
    EXPECT_EQ(
        std::vector(lines.begin(), lines.begin() + 5),
        (std::vector<std::string>{"Connecting to 127.0.0.1...",
                                  "Cannot connect to 127.0.0.1, retrying.",
                                  c.reason, "Connecting to 127.0.0.1...",
                                  "Cannot connect to 127.0.0.1, retrying."}));
    // The text "SSL_CERT_FILE names" belongs to the cases that set the variable; with it unset the
    // reason is worded differently, so the count is 0.
    EXPECT_EQ(testing::Count(console.Text(), "SSL_CERT_FILE names"),
              c.certFile ? 1 : 0);
    EXPECT_FALSE(bot.conn.open());
  }
}

TEST(ConnectTls, TrustsAFolderOfHashedCertificatesWithoutAFile) {
  testing::TrustTestAuthority();
  // TrustTestAuthority leaves the authority's path in this variable. It is copied here because the
  // variable is redirected further down.
  const std::string authority = std::getenv("SSL_CERT_FILE");
  ScratchDir folder;
  {
    // The folder as c_rehash makes it: the certificate under its hash.
    FILE* pem = std::fopen(authority.c_str(), "r");
    ASSERT_NE(pem, nullptr);
    X509* cert = PEM_read_X509(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    ASSERT_NE(cert, nullptr);
    char name[16];
    // OpenSSL finds a certificate in a folder by file name: the subject's hash as eight hex
    // digits, then a dot and a counter that starts at 0. The name takes 10 characters and the
    // terminator, which fit in 16.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    std::filesystem::copy_file(authority, folder.path() + "/" + name);
  }
  // The file named here does not exist, so a verified connection proves that the certificate came
  // from the folder.
  const ScopedVariable certFile("SSL_CERT_FILE", folder.path() + "/none.pem");
  const ScopedVariable certDir("SSL_CERT_DIR", folder.path());
  ConsoleCapture console;
  FakeChatServer server(TlsIdentity::ForLoopback());
  tuneBot bot = BotFor(server, /*tls=*/true);
  FakeStop stop;
  bot.stopFd = stop.fd();
  auto connecting = std::async(std::launch::async, [&bot] { Connect(bot); });
  auto session = server.Accept();
  ASSERT_TRUE(session);
  // If the folder is not accepted, Connect would retry without end. The stop turns that into a
  // failed check on the open connection instead of a hanging test.
  if (connecting.wait_for(10s) != std::future_status::ready) {
    stop.Request(SIGTERM);  // it retries: a failure, ended here
  }
  connecting.wait();
  EXPECT_TRUE(bot.conn.open());
  EXPECT_EQ(testing::Count(console.Text(), "Cannot connect"), 0)
      << console.Text();
  Disconnect(bot);
}

TEST(ConnectTls, AHandshakeCutShortIsAFailedAttempt) {
  testing::TrustTestAuthority();
  ConsoleCapture console;
  FakeChatServer server;  // plain at first: it hangs up on the ClientHello
  tuneBot bot = BotFor(server, /*tls=*/true);
  std::jthread botThread([&] { Connect(bot); });
  {
    auto raw = server.Accept();
    ASSERT_TRUE(raw);
    // The first byte shows that the handshake has begun, so the close that follows cuts it short
    // in the middle.
    ASSERT_TRUE(raw->WaitForBytes(1));
    raw->Close();
  }
  ASSERT_TRUE(
      WaitForConsole(console, "Cannot connect to 127.0.0.1, retrying."));
  server.UseIdentity(TlsIdentity::ForLoopback());
  auto session = server.Accept();
  ASSERT_TRUE(session);
  botThread.join();
  EXPECT_TRUE(bot.conn.open());
  Disconnect(bot);
}

TEST(Connect, AStopRequestEndsItAtOnceWhereverItWaits) {
  testing::TrustTestAuthority();
  enum class Where { kConnect, kHandshake, kPause };
  struct Case {
    const char* name;
    Where where;
  };
  const Case cases[] = {
      {"a connect the server never answers", Where::kConnect},
      {"a TLS handshake the server never answers", Where::kHandshake},
      {"the pause after a failed attempt", Where::kPause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console;
    const DeadPort hanging(/*refusing=*/false);
    const DeadPort refusing(/*refusing=*/true);
    FakeChatServer silent;  // plain: it never says a word of TLS
    tuneBot bot;
    bot.Server = "127.0.0.1";
    // Each place to wait gets its own peer: a port that never answers, one that refuses, or a
    // plain server that accepts and stays silent. Only the handshake case turns TLS on.
    bot.options.UseTls = c.where == Where::kHandshake;
    bot.Port = c.where == Where::kConnect ? hanging.port()
               : c.where == Where::kPause ? refusing.port()
                                          : silent.port();
    // A pause of 30 s is longer than the 10 s allowed for Connect to return, so a stop noticed
    // only after the pause would fail the test.
    bot.connectFailures = 10;  // the next pause would be 30 s
    FakeStop stop;
    bot.stopFd = stop.fd();
    auto connecting = std::async(std::launch::async, [&bot] { Connect(bot); });

    std::unique_ptr<testing::ServerSession> session;
    // The stop must arrive after Connect has got going, so each case first waits for a sign of it:
    // the first handshake byte, the failure line or the "Connecting" line.
    if (c.where == Where::kHandshake) {
      session = silent.Accept();
      ASSERT_TRUE(session);
      ASSERT_TRUE(session->WaitForBytes(1));  // the ClientHello: it waits
    } else {
      ASSERT_TRUE(WaitForConsole(console, c.where == Where::kPause
                                              ? "Cannot connect to 127.0.0.1"
                                              : "Connecting to 127.0.0.1"));
    }
    stop.Request(SIGTERM);
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(bot.conn.open());

    // Cut short is not failed: no further line after the stop.
    const auto lines = events(console.Text());
    // The pause case has a real failure behind it and so keeps its reason line; the other two show
    // just the attempt that was interrupted.
    const std::vector<std::string> expected =
        c.where == Where::kPause
            ? std::vector<std::string>{"Connecting to 127.0.0.1...",
                                       "Cannot connect to 127.0.0.1, "
                                       "retrying.",
                                       "dial tcp 127.0.0.1:" + refusing.port() +
                                           ": Connection refused"}
            : std::vector<std::string>{"Connecting to 127.0.0.1..."};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(bot.stopSignal, 0);  // the caller's to name (StopOnRequest)
  }
}

TEST(Connect, AConnectOrHandshakeLeftUnansweredIsAFailedAttemptAtItsDeadline) {
  testing::TrustTestAuthority();
  struct Case {
    const char* name;
    bool tls;
    std::string reason;  // after the attempt's address
  };
  // The two deadlines are worded differently: an unanswered connect carries the system's
  // "Connection timed out", a silent handshake plain "timed out".
  const Case cases[] = {
      {"a connect the listener drops", false, ": Connection timed out"},
      {"a TLS port that accepts and never speaks", true, ": timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console;
    const DeadPort hanging(/*refusing=*/false);
    FakeChatServer silent;
    tuneBot bot;
    bot.Server = "127.0.0.1";
    bot.options.UseTls = c.tls;
    bot.Port = c.tls ? silent.port() : hanging.port();
    // A short limit keeps the test quick; the 20 s given to the console wait is slack for a slow
    // machine.
    bot.options.DialLimit = 200ms;
    FakeStop stop;  // ends the retries once the first failure is seen
    bot.stopFd = stop.fd();
    auto connecting = std::async(std::launch::async, [&bot] { Connect(bot); });
    ASSERT_TRUE(WaitForConsole(console, "Cannot connect to 127.0.0.1", 1, 20s));
    stop.Request(SIGTERM);
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    const auto lines = events(console.Text());
    ASSERT_GE(lines.size(), 3u);
    const std::string where = c.tls ? "tls handshake with 127.0.0.1"
                                    : "dial tcp 127.0.0.1:" + bot.Port;
    // The log opens with the attempt and its failure, so the reason is the third line. A connect
    // is named by address and port, a handshake by host alone.
    EXPECT_EQ(lines[2], where + c.reason);
  }
}

}  // namespace
}  // namespace chorusdeck
