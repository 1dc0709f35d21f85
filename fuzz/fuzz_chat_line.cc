// Fuzzes everything received chat lines can cause. Each line of the input
// goes through the pure functions that classify and show it, checked
// against plain reference matchers; then the whole input is the stream the
// chat handler reads over a socket pair, followed by the owner's !tbdown so
// that it returns, and what it sent back and printed is checked.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat/bot.h"
#include "chat/handler.h"
#include "chat/line_reader.h"
#include "console/console.h"
#include "deck/deck.h"

namespace chorusdeck {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOwnerShutdown =
    ":lanternhall!lanternhall@lanternhall.tmi.twitch.tv PRIVMSG #lanternhall "
    ":!tbdown";
constexpr std::string_view kPong = "PONG :tmi.twitch.tv";
constexpr std::string_view kReplyStart =
    "PRIVMSG #lanternhall :Your prompt is : ";
constexpr std::string_view kStamp = "Mar 5 09:07:00 PST";

// A run that takes longer than this is a hang, and reported as one.
constexpr int kExchangeLimitMs = 60'000;

int consoleFd = -1;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// The end of the run of word bytes starting at `from`.
size_t wordEnd(std::string_view s, size_t from) {
  while (from < s.size() && isWord(s[from])) ++from;
  return from;
}

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() &&
         part.data() + part.size() <= whole.data() + whole.size();
}

// What the chat-message pattern must give, matched by hand: the greedy word
// runs cannot backtrack (each is followed by a byte that is no word byte),
// so one left-to-right pass decides.
std::optional<ChatMessage> referenceChatLine(std::string_view line) {
  // Neither '.' nor '$' gets past a line feed.
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  if (!line.starts_with(':')) return std::nullopt;
  ChatMessage m;
  size_t i = 1;
  size_t end = wordEnd(line, i);
  if (end == i) return std::nullopt;
  m.userName = line.substr(i, end - i);
  i = end;
  for (const char separator : {'!', '@'}) {
    if (i >= line.size() || line[i] != separator) return std::nullopt;
    end = wordEnd(line, ++i);
    if (end == i) return std::nullopt;
    i = end;
  }
  constexpr std::string_view kMiddle = ".tmi.twitch.tv PRIVMSG #";
  if (line.substr(i, kMiddle.size()) != kMiddle) return std::nullopt;
  m.msgType = line.substr(i + kMiddle.size() - 9, 7);
  i += kMiddle.size();
  end = wordEnd(line, i);
  if (end == i) return std::nullopt;
  i = end;
  if (i == line.size()) return m;
  if (line.substr(i, 2) != " :") return std::nullopt;
  m.msg = line.substr(i + 2);
  return m;
}

std::optional<std::string_view> referenceCommand(std::string_view msg) {
  if (msg.size() < 2 || msg[0] != '!' || !isWord(msg[1])) return std::nullopt;
  return msg.substr(1, wordEnd(msg, 1) - 1);
}

bool escaped(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

bool isC1(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xc2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9f;
}

// No byte that could drive a terminal: no C0 control but the line feeds
// the printers add, no DEL, no C1 control in UTF-8.
void checkTerminalSafe(std::string_view shown, bool allowLineFeed) {
  for (size_t i = 0; i < shown.size(); ++i) {
    const auto byte = static_cast<unsigned char>(shown[i]);
    if (allowLineFeed && byte == '\n') continue;
    check(!escaped(byte), "a control byte is shown as it is");
    check(!isC1(shown, i), "a C1 control is shown as it is");
  }
}

// `shown` must be exactly `text` with each C0 control and DEL as \xHH and
// each C1 control as \u00HH.
void checkVisible(std::string_view text, std::string_view shown) {
  checkTerminalSafe(shown, false);
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t at = 0;
  auto expect = [&](char c) {
    check(at < shown.size() && shown[at] == c,
          "VisibleText differs from the escaped text");
    ++at;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (escaped(byte) || isC1(text, i)) {
      const auto value =
          escaped(byte) ? byte : static_cast<unsigned char>(text[++i]);
      for (const char c : escaped(byte) ? std::string_view("\\x")
                                        : std::string_view("\\u00")) {
        expect(c);
      }
      expect(kDigits[value >> 4]);
      expect(kDigits[value & 0xf]);
    } else {
      expect(text[i]);
    }
  }
  check(at == shown.size(), "VisibleText adds bytes");
}

void checkPureFunctions(std::string_view line) {
  check(IsKeepAlive(line) == (line == "PING :tmi.twitch.tv"),
        "IsKeepAlive takes another line");
  check(IsLoginRejection(line) ==
            (line == ":tmi.twitch.tv NOTICE * :Login authentication failed" ||
             line == ":tmi.twitch.tv NOTICE * :Improperly formatted auth"),
        "IsLoginRejection takes another line");

  const std::string visible = VisibleText(line);
  checkVisible(line, visible);

  // The line as an operand reaches the output whole.
  check(FormatText("%s", {line}) == line, "FormatText changes an operand");
  check(PlainLine({line}) == std::string(line) + "\n",
        "PlainLine changes an operand");
  const std::string echo = EventLine(kYellow, "[%s] %s\n", {kStamp, visible});
  check(echo == std::string(kYellow) + "[" + std::string(kStamp) + "] " +
                    visible + "\n" + std::string(kColourEnd),
        "EventLine differs from colour + text + end");
  // Even as a format (which outside text never is) nothing goes wrong, and
  // a text without '%' stands as it is.
  const std::string asFormat = FormatText(line, {"x", 7, 0.5});
  if (line.find('%') == std::string_view::npos) {
    check(asFormat == line, "FormatText changes a format without '%'");
  }

  const auto chat = ParseChatLine(line);
  const auto want = referenceChatLine(line);
  check(chat.has_value() == want.has_value(),
        "ParseChatLine disagrees with the reference matcher");
  const auto wantCmd = referenceCommand(line);
  const auto cmdOfLine = ParseCommand(line);
  check(cmdOfLine.has_value() == wantCmd.has_value(),
        "ParseCommand disagrees with the reference matcher");
  if (cmdOfLine) {
    check(cmdOfLine->data() == wantCmd->data() &&
              cmdOfLine->size() == wantCmd->size(),
          "ParseCommand gives another word");
  }
  if (!chat) return;
  check(inside(chat->userName, line) && inside(chat->msgType, line) &&
            inside(chat->msg, line),
        "a ParseChatLine view lies outside the line");
  check(chat->userName.data() == want->userName.data() &&
            chat->userName.size() == want->userName.size(),
        "ParseChatLine gives another nick");
  check(chat->msgType == "PRIVMSG", "ParseChatLine gives another type");
  check(chat->msg.size() == want->msg.size() &&
            (chat->msg.empty() || chat->msg.data() == want->msg.data()),
        "ParseChatLine gives another text");
  const std::string green =
      EventLine(kGreen, "[%s] %s: %s\n",
                {kStamp, VisibleText(chat->userName), VisibleText(chat->msg)});
  checkTerminalSafe(
      std::string_view(green).substr(
          kGreen.size(), green.size() - kGreen.size() - kColourEnd.size()),
      true);

  const auto cmd = ParseCommand(chat->msg);
  const auto wantMsgCmd = referenceCommand(chat->msg);
  check(cmd.has_value() == wantMsgCmd.has_value(),
        "ParseCommand disagrees with the reference matcher");
  if (cmd) {
    check(inside(*cmd, chat->msg), "the command lies outside the text");
    check(*cmd == *wantMsgCmd, "ParseCommand gives another word");
  }
}

// The lines of a stream as the reader yields them: cut at '\n', one '\r'
// before it removed, an unterminated tail dropped.
std::vector<std::string_view> referenceLines(std::string_view stream) {
  std::vector<std::string_view> lines;
  for (size_t nl; (nl = stream.find('\n')) != std::string_view::npos;) {
    std::string_view line = stream.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    stream.remove_prefix(nl + 1);
  }
  return lines;
}

// Feeds `stream` to the bot's end of the pair and collects what the bot
// writes until it closes its end.
void exchange(int fd, std::string_view stream, std::string& received) {
  bool writing = true;
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int n = ::poll(&p, 1, kExchangeLimitMs);
    if (n < 0 && errno == EINTR) continue;
    check(n > 0, "the chat handler hangs");
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t sent =
          ::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL);
      if (sent > 0) stream.remove_prefix(static_cast<size_t>(sent));
      // EPIPE: the handler returned on an earlier !tbdown and closed.
      if (stream.empty() || (sent < 0 && errno != EAGAIN && errno != EINTR)) {
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got > 0) {
        received.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        return;  // the end, or a reset after the handler closed
      }
    }
  }
}

// The server's side of each run, on one thread kept for the whole fuzzing
// session: a thread per run would cost more than the run.
class PeerThread {
 public:
  PeerThread() : thread_([this] { serve(); }) { thread_.detach(); }

  void Start(int fd, std::string_view stream) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    stream_ = stream;
    received_.clear();
    busy_ = true;
    wake_.notify_all();
  }

  // What the bot sent, once it has closed its end.
  std::string Wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !busy_; });
    return std::move(received_);
  }

 private:
  void serve() {
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return busy_; });
      const int fd = fd_;
      const std::string_view stream = stream_;
      lock.unlock();
      std::string received;
      exchange(fd, stream, received);
      lock.lock();
      received_ = std::move(received);
      busy_ = false;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool busy_ = false;
  int fd_ = -1;
  std::string_view stream_;
  std::string received_;
  std::thread thread_;
};

PeerThread* peerThread = nullptr;

void setNonBlocking(int fd) {
  check(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0,
        "fcntl failed");
}

std::string consoleText() {
  std::string text;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(consoleFd, buf, sizeof buf, at);
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// The console's text with the printers' own colour sequences taken out.
std::string withoutColour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t esc; (esc = text.find('\x1b')) != std::string_view::npos;) {
    out.append(text.substr(0, esc));
    text.remove_prefix(esc);
    size_t skip = 1;  // a stray ESC stays, for the check to find
    for (const std::string_view c : {kYellow, kGreen, kCyan, kColourEnd}) {
      if (text.starts_with(c)) skip = c.size();
    }
    if (skip == 1) out.push_back('\x1b');
    text.remove_prefix(skip);
  }
  out.append(text);
  return out;
}

bool isPrompt(std::string_view text) {
  return std::find(selectablePrompts.begin(), selectablePrompts.end(), text) !=
         selectablePrompts.end();
}

void checkHandler(std::string_view input) {
  std::string stream(input);
  stream += "\r\n";
  stream += kOwnerShutdown;
  stream += "\r\n";

  // What the handler must do with these lines: a keep-alive reply for each
  // keep-alive, a card reply for some of the cards, up to the owner's
  // shutdown. Lines past kMaxLineBytes are only shown.
  size_t keepAlives = 0;
  size_t cards = 0;
  for (const std::string_view line : referenceLines(stream)) {
    if (line.size() > kMaxLineBytes) continue;
    if (line == "PING :tmi.twitch.tv") {
      ++keepAlives;
      continue;
    }
    const auto chat = referenceChatLine(line);
    if (!chat) continue;
    const auto cmd = referenceCommand(chat->msg);
    if (!cmd) continue;
    if (*cmd == "card") ++cards;
    if (*cmd == "tbdown" && chat->userName == "lanternhall") break;
  }

  check(::ftruncate(consoleFd, 0) == 0 && ::lseek(consoleFd, 0, SEEK_SET) == 0,
        "cannot empty the console file");
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0,
        "socketpair failed");
  Socket peer(fds[1]);
  tuneBot bot;
  bot.conn.socket = Socket(fds[0]);
  setNonBlocking(fds[0]);
  setNonBlocking(fds[1]);
  bot.Credentials = OAuthCred{"oauth:fuzz", ""};
  bot.IdleLimit = 30s;
  bot.startTime = std::chrono::steady_clock::now();

  peerThread->Start(peer.fd(), stream);
  const Status status = HandleChat(bot);
  const std::string received = peerThread->Wait();
  check(status.has_value(), "the owner's !tbdown did not end the handler");
  check(!bot.conn.open(), "the handler left the connection open");

  // Every line sent is a keep-alive reply or a card reply, each whole.
  check(received.empty() || received.ends_with("\r\n"),
        "a reply without its line end");
  size_t pongs = 0;
  size_t replies = 0;
  for (std::string_view rest = received; !rest.empty();) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    check(line.find_first_of(std::string_view("\r\n\0", 3)) ==
              std::string_view::npos,
          "a reply holds a line break or NUL");
    if (line == kPong) {
      ++pongs;
      continue;
    }
    check(line.starts_with(kReplyStart), "a reply of an unknown kind");
    const std::string_view said = line.substr(kReplyStart.size() - 17);
    check(said.size() <= 512, "a card reply longer than a message may be");
    check(isPrompt(line.substr(kReplyStart.size())),
          "a card reply without a prompt of the deck");
    ++replies;
  }
  check(pongs == keepAlives, "keep-alive replies and keep-alives differ");
  check(replies <= cards, "more card replies than cards");
  check(cards == 0 || replies >= 1, "a card got no reply");

  // Nothing from the chat reaches the terminal raw.
  checkTerminalSafe(withoutColour(consoleText()), true);
}

}  // namespace
}  // namespace chorusdeck

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace chorusdeck;
  AssembleDeck({});
  SeedGenerator(1);
  consoleFd = ::memfd_create("console", MFD_CLOEXEC);
  check(consoleFd >= 0, "memfd_create failed");
  RedirectConsole(consoleFd);
  peerThread = new PeerThread;  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chorusdeck;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkPureFunctions(input);
  for (const std::string_view line : referenceLines(input)) {
    checkPureFunctions(line);
  }
  checkHandler(input);
  return 0;
}
