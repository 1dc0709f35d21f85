#include "history/history.h"

#include "console/console.h"
#include "os/fd.h"
#include "os/files.h"
#include "place/place.h"

namespace chorusdeck {
namespace {

constexpr LinkRules kHistoryLinks{
    "which is not a file of this user's in a directory only this user may "
    "write; no card is written there.",
    false, true};

// Not waiting: a FIFO without a reader fails to open (ENXIO) instead of
// waiting for one, and a full one fails a write (EAGAIN) instead of holding
// up the chat. Opened through the directory held open, never through a
// link (O_NOFOLLOW) but the user's own as PlaceOf allows it: another user
// who may write the directory could have put one there, before the start
// or after a rotation, to have the cards written into a file of this
// user's.
OsResult<Fd> openForAppending(const std::string& path,
                              const std::string& context) {
  const std::string dirPath = DirectoryOf(path);
  std::string name = NameOf(path);
  auto dir = OpenDirectory(dirPath, context);
  if (!dir) return std::unexpected(OsError{std::move(dir.error())});
  const auto entry = HoldEntry(*dir, name, context);
  if (!entry) return std::unexpected(OsError{entry.error()});
  if (*entry && (*entry)->info.kind == FileKind::kLink) {
    auto place = PlaceOf(path, kHistoryLinks);
    if (!place) {
      return std::unexpected(
          OsError{Error{context + ": " + VisibleText(place.error().message)},
                  Cause::kLink});
    }
    *dir = std::move(place->dir);
    name = std::move(place->name);
  }
  OpenOptions options;
  options.access = OpenOptions::kWrite;
  options.append = true;
  options.create = true;
  options.permissions = 0644;
  options.followLinks = false;
  options.wait = false;
  auto fd = OpenIn(*dir, name, options, context);
  if (!fd && fd.error().cause == Cause::kLink) {
    return std::unexpected(
        OsError{Error{context +
                      ": a symbolic link was put there meanwhile, which is not "
                      "followed; no card is written there."},
                Cause::kLink});
  }
  return fd;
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
                         CardMember::kPrompt, CardMember::kSource}) +
         "\n";
}

std::vector<Setting> HistorySettings(std::string& path) {
  return {{.variable = "CHORUSDECK_HISTORY",
           .apply = TextInto(path),
           .value = "FILE",
           .help = "a file to append one JSON line to for every answered "
                   "card (its reply written to the chat, and not refused): "
                   "{\"n\",\"at\",\"channel\",\"nick\",\"login\",\"prompt\"}, "
                   "\"nick\" the viewer's display name (optional); never "
                   "waited on (a FIFO needs its reader first; a card it has "
                   "no room for is dropped), and made again at its path when "
                   "it is removed or moved away"}};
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
