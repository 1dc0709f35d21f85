// Fuzzes everything received chat lines can cause, end to end: the input is
// the stream the chat handler reads over a socket pair, followed by the
// owner's !tbdown so that it returns, and what it sent back and printed is
// checked. A line granting the tags in the input makes the rest tagged. The
// pure functions on the way have faster targets of their own
// (fuzz_line_patterns, fuzz_command, fuzz_visible_text, fuzz_console).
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
#include "chat/reply_guard.h"
#include "chat_checks.h"
#include "console/console.h"
#include "deck/deck.h"

namespace chorusdeck::fuzzing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOwnerShutdown =
    ":lanternhall!lanternhall@lanternhall.tmi.twitch.tv PRIVMSG #lanternhall "
    ":!tbdown";
constexpr std::string_view kPong = "PONG :tmi.twitch.tv";
constexpr std::string_view kChannelStart = "PRIVMSG #lanternhall :";
constexpr std::string_view kReplyText = "Your prompt is : ";

// The service's grant of the tags: ":tmi.twitch.tv CAP ", a target word,
// " ACK :" and a space-separated list that names twitch.tv/tags.
bool referenceIsGrant(std::string_view line) {
  constexpr std::string_view kStart = ":tmi.twitch.tv CAP ";
  if (!line.starts_with(kStart)) return false;
  size_t at = kStart.size();
  const size_t target = at;
  while (at < line.size() && line[at] != ' ') ++at;
  if (at == target || line.substr(at, 6) != " ACK :") return false;
  std::string_view list = line.substr(at + 6);
  std::vector<std::string_view> words;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != ' ') continue;
    words.push_back(list.substr(start, i - start));
    start = i + 1;
  }
  return std::find(words.begin(), words.end(), "twitch.tv/tags") != words.end();
}

// A run that takes longer than this is a hang, and reported as one.
constexpr int kExchangeLimitMs = 60'000;

int consoleFd = -1;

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
    for (const std::string_view c :
         {kYellow, kGreen, kCyan, kCardStyle, kWarningStyle, kColourEnd}) {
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
  // keep-alive, a card reply for some of the cards asked while not paused
  // and a message for some of the pauses and resumes, up to the owner's
  // shutdown or the service's reconnect notice. Lines past kMaxLineBytes,
  // or with a tag block past its bound once tags are granted, are only
  // shown; before the grant a line is read whole.
  size_t keepAlives = 0;
  size_t cards = 0;
  size_t notices = 0;
  bool granted = false;
  bool paused = false;
  bool reconnect = false;
  for (const std::string_view line : referenceLines(stream)) {
    if (line.size() > kMaxLineBytes) continue;
    ReferenceSplit split{{}, line};
    if (granted) {
      const auto tagged = referenceSplit(line);
      if (!tagged) continue;
      split = *tagged;
    }
    const std::string_view rest = split.rest;
    if (rest == "PING :tmi.twitch.tv") {
      ++keepAlives;
      continue;
    }
    if (rest == ":tmi.twitch.tv RECONNECT") {
      reconnect = true;
      break;
    }
    if (referenceIsGrant(rest)) granted = true;
    const auto chat = referenceChatLine(rest);
    if (!chat) continue;
    const auto tags = referenceTags(split.tags);
    const bool anyTags = !split.tags.empty();
    std::string_view msg = chat->msg;
    if (anyTags && referenceFind(tags, "reply-parent-msg-id")) {
      msg = referenceDropMention(msg);
    }
    const auto cmd = referenceCommand(msg);
    if (!cmd) continue;
    // Only the joined channel's commands are obeyed, in any letter case.
    std::string channel(chat->channel);
    for (char& c : channel) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (channel != "lanternhall") continue;
    const auto room = anyTags ? referenceFind(tags, "room-id") : std::nullopt;
    const auto source =
        anyTags ? referenceFind(tags, "source-room-id") : std::nullopt;
    if (source && !source->empty() && source != room) continue;  // elsewhere
    const auto user = anyTags ? referenceFind(tags, "user-id") : std::nullopt;
    const bool owner = chat->userName == "lanternhall" ||
                       (room && user && !room->empty() && *room == *user);
    const auto badges = anyTags ? referenceFind(tags, "badges") : std::nullopt;
    const bool moderator =
        anyTags && (referenceFind(tags, "mod") == "1" ||
                    (badges && (referenceHasBadge(*badges, "moderator") ||
                                referenceHasBadge(*badges, "broadcaster"))));
    if (referenceIsCommand(*cmd, "card") && !paused) ++cards;
    for (const bool pause : {true, false}) {
      if (referenceIsCommand(*cmd, pause ? "cardpause" : "cardresume") &&
          (owner || moderator) && paused != pause) {
        paused = pause;
        ++notices;
      }
    }
    if (referenceIsCommand(*cmd, "tbdown") && owner) break;
  }

  check(::ftruncate(consoleFd, 0) == 0 && ::lseek(consoleFd, 0, SEEK_SET) == 0,
        "cannot empty the console file");
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0,
        "socketpair failed");
  Fd peer(fds[1]);
  tuneBot bot;
  bot.conn.socket = Fd(fds[0]);
  setNonBlocking(fds[0]);
  setNonBlocking(fds[1]);
  bot.Credentials = OAuthCred{"oauth:fuzz", ""};
  bot.IdleLimit = 30s;
  bot.startTime = std::chrono::steady_clock::now();

  peerThread->Start(peer.get(), stream);
  const Status status = HandleChat(bot);
  const std::string received = peerThread->Wait();
  check(status.has_value() != reconnect,
        reconnect ? "the reconnect notice did not end the handler"
                  : "the owner's !tbdown did not end the handler");
  check(!bot.conn.open(), "the handler left the connection open");

  // Every line sent is a keep-alive reply, a card reply (answering a
  // message whose id needs no escape, or not) or the pause's message, each
  // whole; a repeated text may end in the mark.
  check(received.empty() || received.ends_with("\r\n"),
        "a reply without its line end");
  size_t pongs = 0;
  size_t replies = 0;
  size_t said = 0;
  for (std::string_view rest = received; !rest.empty();) {
    const size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    check(line.find_first_of(std::string_view("\r\n\0", 3)) ==
              std::string_view::npos,
          "a reply holds a line break or NUL");
    if (line == kPong) {
      ++pongs;
      continue;
    }
    constexpr std::string_view kParent = "@reply-parent-msg-id=";
    const bool answers = line.starts_with(kParent);
    if (answers) {
      const size_t space = line.find(' ');
      check(space != std::string_view::npos &&
                referenceIsMessageId(
                    line.substr(kParent.size(), space - kParent.size())),
            "a reply answers an id that is no message id");
      line.remove_prefix(space + 1);
    }
    check(line.starts_with(kChannelStart), "a message of an unknown kind");
    std::string_view text = line.substr(kChannelStart.size());
    check(text.size() <= 512, "a message longer than a message may be");
    if (text.ends_with(kRepeatMark)) text.remove_suffix(kRepeatMark.size());
    if (!answers && (text == "Cards paused." || text == "Cards are back.")) {
      ++said;
      continue;
    }
    check(text.starts_with(kReplyText), "a message of an unknown kind");
    check(isPrompt(text.substr(kReplyText.size())),
          "a card reply without a prompt of the deck");
    ++replies;
  }
  check(pongs == keepAlives, "keep-alive replies and keep-alives differ");
  check(replies <= cards, "more card replies than cards");
  check(said <= notices, "more pause messages than changes of the pause");
  check(cards + notices == 0 || replies + said >= 1,
        "neither a card nor the pause got a message");

  // Nothing from the chat reaches the terminal raw.
  checkTerminalSafe(withoutColour(consoleText()), true);
}

}  // namespace
}  // namespace chorusdeck::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace chorusdeck;
  using namespace chorusdeck::fuzzing;
  AssembleDeck({});
  SeedGenerator(1);
  consoleFd = ::memfd_create("console", MFD_CLOEXEC);
  check(consoleFd >= 0, "memfd_create failed");
  RedirectConsole(consoleFd);
  peerThread = new PeerThread;  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  chorusdeck::fuzzing::checkHandler(input);
  return 0;
}
