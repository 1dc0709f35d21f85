/* The floor of the whole-process benchmark: the least any bot must do for
 * each line, in plain C with the same system calls as chorusdeck. It
 * connects, sends the three login lines, then reads into a 4 KiB buffer on
 * a non-blocking socket (poll when nothing is there), cuts the stream into
 * lines, writes one console line per received line to standard output with
 * one write, and for a chat message a second line (its text) with a second
 * write, as the bot echoes the raw line and then shows the message (after
 * the tag block of a tagged line, which it writes whole); answers
 * the keep-alive with one send, and stops at the owner's !tbdown or the end
 * of the stream. No stamps, no colours, no patterns.
 *
 * Usage: chorusdeck_floor HOST PORT */
#define _GNU_SOURCE /* memmem */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kReadChunk = 4096, kMaxLine = 32 * 1024 };

static const char kKeepAlive[] = "PING :tmi.twitch.tv";
static const char kPong[] = "PONG :tmi.twitch.tv\r\n";
static const char kShutdown[] =
    ":lanternhall!lanternhall@lanternhall.tmi.twitch.tv PRIVMSG #lanternhall "
    ":!tbdown";

static int sendAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n > 0) {
      bytes += n;
      size -= (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    return -1;
  }
  return 0;
}

static void writeConsole(const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= (size_t)n;
  }
}

/* Handles one line (terminator removed). Returns 1 to stop. */
static int handle(int fd, char* line, size_t size) {
  line[size] = '\n'; /* the room was kept for it */
  writeConsole(line, size + 1);
  /* A tagged line's message starts after its tag block. */
  const char* message = line;
  if (size > 0 && line[0] == '@') {
    const char* space = memchr(line, ' ', size);
    message = space ? space + 1 : line + size;
  }
  const size_t rest = (size_t)(line + size - message);
  static const char kChat[] = " PRIVMSG #";
  const char* chat = rest > 0 && message[0] == ':'
                         ? memmem(message, rest, kChat, sizeof kChat - 1)
                         : NULL;
  if (chat) {
    const char* text = memmem(chat, (size_t)(line + size - chat), " :", 2);
    text = text ? text + 2 : line + size;
    writeConsole(text, (size_t)(line + size + 1 - text));
  }
  if (size == sizeof kKeepAlive - 1 && memcmp(line, kKeepAlive, size) == 0) {
    sendAll(fd, kPong, sizeof kPong - 1);
  }
  return size == sizeof kShutdown - 1 && memcmp(line, kShutdown, size) == 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  struct addrinfo hints = {0}, *found = NULL;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(argv[1], argv[2], &hints, &found) != 0) return 1;
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC,
                  found->ai_protocol);
  if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0) return 1;
  freeaddrinfo(found);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  static const char* const login[] = {"PASS oauth:bench\r\n", "NICK floor\r\n",
                                      "JOIN #lanternhall\r\n"};
  for (int i = 0; i < 3; ++i) sendAll(fd, login[i], strlen(login[i]));

  static char buf[kReadChunk];
  static char line[kMaxLine + 1];
  size_t kept = 0;   /* bytes of the current line in `line` */
  size_t length = 0; /* the whole line's length */
  for (;;) {
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) break;
      struct pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    const char* at = buf;
    const char* end = buf + got;
    while (at < end) {
      const char* nl = memchr(at, '\n', (size_t)(end - at));
      size_t take = (size_t)((nl ? nl : end) - at);
      size_t room = kMaxLine - kept;
      memcpy(line + kept, at, take < room ? take : room);
      kept += take < room ? take : room;
      length += take;
      at += take;
      if (!nl) break;
      ++at;
      if (kept > 0 && kept == length && line[kept - 1] == '\r') --kept;
      if (handle(fd, line, kept)) {
        close(fd);
        return 0;
      }
      kept = length = 0;
    }
  }
  close(fd);
  return 0;
}
