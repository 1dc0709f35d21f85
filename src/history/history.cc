#include "history/history.h"

#include "console/console.h"
#include "os/fd.h"
#include "os/files.h"

namespace chorusdeck {
namespace {

// Not waiting: a FIFO without a reader fails to open (ENXIO) instead of
// waiting for one, and a full one fails a write (EAGAIN) instead of holding
// up the chat.
OsResult<Fd> openForAppending(const std::string& path,
                              std::string_view context) {
  OpenOptions options;
  options.access = OpenOptions::kWrite;
  options.append = true;
  options.create = true;
  options.permissions = 0644;
  options.wait = false;
  return OpenFile(path, options, context);
}

// The descriptor's file is no longer the one at the path: removed (no link
// left), moved away or replaced (the path names another file, or none). A
// path that cannot be looked at for another reason is taken to be unchanged.
bool movedAway(const CardHistory& history) {
  const auto held = InfoOf(history.file.get(), "");
  if (!held) return false;
  if (held->links == 0) return true;
  const auto named = InfoOf(history.path, "");
  if (!named) return false;
  return !*named || (*named)->id != held->id;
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
  auto file =
      openForAppending(path, "CHORUSDECK_HISTORY: \"" + VisibleText(path) +
                                 "\" cannot be opened for appending");
  if (!file) {
    const bool noReader = file.error().cause == Cause::kNoReader;
    Error error = std::move(file.error());
    if (noReader) error.message += " (a FIFO needs its reader first)";
    return std::unexpected(std::move(error));
  }
  history.file = std::move(*file);
  return history;
}

void AppendCard(CardHistory& history, const Card& card) {
  const auto where = [&history] { return VisibleText(history.path); };
  if (movedAway(history)) {
    auto fresh = openForAppending(
        history.path, where() + " (moved or removed; opening it again)");
    if (!fresh) {
      if (history.failing) return;
      history.failing = true;
      printPlain("Card history: could not append card", card.n, "to",
                 Error(std::move(fresh.error())));
      return;
    }
    history.file = std::move(*fresh);
    printYellow(
        "[%s] The card history file %s was moved or removed; writing to a "
        "new one there.\n",
        timeStamp(), where());
  }
  const std::string line = HistoryLine(card);
  const auto n = WriteOnce(history.file.get(), line, where());
  if (n && *n == line.size()) {
    history.failing = false;
    return;
  }
  if (history.failing) return;
  history.failing = true;
  if (!n && n.error().cause == Cause::kWouldBlock) {
    printPlain("Card history: could not append card", card.n, "to",
               where() +
                   ": the pipe is full (its reader stopped reading); cards are "
                   "dropped until it reads again");
    return;
  }
  if (!n) {
    printPlain("Card history: could not append card", card.n, "to",
               Error(n.error()));
    return;
  }
  printPlain("Card history: could not append card", card.n, "to", where() + ":",
             "only " + std::to_string(*n) + " of " +
                 std::to_string(line.size()) + " bytes written");
}

}  // namespace chorusdeck
