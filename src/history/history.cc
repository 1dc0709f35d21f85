#include "history/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "console/console.h"
#include "os/os.h"

namespace chorusdeck {
namespace {

// O_NONBLOCK: a FIFO without a reader fails to open (ENXIO) instead of
// waiting for one, and a full one fails a write (EAGAIN) instead of holding
// up the chat.
Fd openForAppending(const std::string& path) {
  return Fd(::open(path.c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK,
                   0644));
}

// The descriptor's file is no longer the one at the path: removed (no link
// left), moved away or replaced (the path names another file, or none). A
// path that cannot be looked at for another reason is taken to be unchanged.
bool movedAway(const CardHistory& history) {
  struct stat held;
  if (::fstat(history.file.get(), &held) != 0) return false;
  if (held.st_nlink == 0) return true;
  struct stat named;
  if (::stat(history.path.c_str(), &named) != 0) return errno == ENOENT;
  return named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

}  // namespace

std::string HistoryLine(const Card& card) {
  return CardJson(card, {CardMember::kN, CardMember::kAt, CardMember::kChannel,
                         CardMember::kNick, CardMember::kLogin,
                         CardMember::kPrompt}) +
         "\n";
}

Result<CardHistory> OpenHistory(const std::string& path) {
  CardHistory history;
  history.path = path;
  history.file = openForAppending(path);
  if (!history.file.valid()) {
    const int err = errno;
    Error error = ErrnoError("CHORUSDECK_HISTORY: \"" + VisibleText(path) +
                                 "\" cannot be opened for appending",
                             err);
    if (err == ENXIO) error.message += " (a FIFO needs its reader first)";
    return std::unexpected(std::move(error));
  }
  return history;
}

void AppendCard(CardHistory& history, const Card& card) {
  const auto where = [&history] { return VisibleText(history.path); };
  if (movedAway(history)) {
    Fd fresh = openForAppending(history.path);
    if (!fresh.valid()) {
      const int err = errno;
      if (history.failing) return;
      history.failing = true;
      printPlain(
          "Card history: could not append card", card.n, "to",
          ErrnoError(where() + " (moved or removed; opening it again)", err));
      return;
    }
    history.file = std::move(fresh);
    printYellow(
        "[%s] The card history file %s was moved or removed; writing to a "
        "new one there.\n",
        timeStamp(), where());
  }
  const std::string line = HistoryLine(card);
  ssize_t n;
  do {
    n = ::write(history.file.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n == static_cast<ssize_t>(line.size())) {
    history.failing = false;
    return;
  }
  if (history.failing) return;
  history.failing = true;
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
    printPlain("Card history: could not append card", card.n, "to",
               where() +
                   ": the pipe is full (its reader stopped reading); cards are "
                   "dropped until it reads again");
    return;
  }
  if (n < 0) {
    printPlain("Card history: could not append card", card.n, "to",
               ErrnoError(where(), err));
    return;
  }
  printPlain("Card history: could not append card", card.n, "to", where() + ":",
             "only " + std::to_string(n) + " of " +
                 std::to_string(line.size()) + " bytes written");
}

}  // namespace chorusdeck
