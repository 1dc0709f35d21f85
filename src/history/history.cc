#include "history/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "console/console.h"
#include "os/os.h"

namespace chorusdeck {

std::string HistoryLine(const Card& card) {
  return CardJson(card, {CardMember::kN, CardMember::kAt, CardMember::kChannel,
                         CardMember::kNick, CardMember::kLogin,
                         CardMember::kPrompt}) +
         "\n";
}

Result<CardHistory> OpenHistory(const std::string& path) {
  CardHistory history;
  history.path = path;
  history.file =
      Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!history.file.valid()) {
    return std::unexpected(ErrnoError("CHORUSDECK_HISTORY: \"" +
                                      VisibleText(path) +
                                      "\" cannot be opened for appending"));
  }
  return history;
}

void AppendCard(CardHistory& history, const Card& card) {
  const std::string line = HistoryLine(card);
  ssize_t n;
  do {
    n = ::write(history.file.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) {
    history.failing = false;
    return;
  }
  if (history.failing) return;
  history.failing = true;
  const std::string where = VisibleText(history.path);
  if (n < 0) {
    printPlain("Card history: could not append card", card.n, "to",
               ErrnoError(where));
    return;
  }
  printPlain("Card history: could not append card", card.n, "to", where + ":",
             "only " + std::to_string(n) + " of " +
                 std::to_string(line.size()) + " bytes written");
}

}  // namespace chorusdeck
