#include "history/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "console/console.h"

namespace chorusdeck {

std::string HistoryLine(const Card& card) {
  nlohmann::ordered_json line;
  line["n"] = card.n;
  line["at"] = UtcTime(card.at);
  line["channel"] = card.channel;
  line["nick"] = card.nick;
  line["prompt"] = card.prompt;
  // A bonus prompt need not be UTF-8; JSON must be.
  return line.dump(-1, ' ', false,
                   nlohmann::ordered_json::error_handler_t::replace) +
         "\n";
}

Result<CardHistory> OpenHistory(const std::string& path) {
  CardHistory history;
  history.path = path;
  history.file = Socket(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!history.file.valid()) {
    return Fail("CHORUSDECK_HISTORY: \"" + VisibleText(path) +
                "\" cannot be opened for appending: " + std::strerror(errno));
  }
  return history;
}

void AppendCard(CardHistory& history, const Card& card) {
  const std::string line = HistoryLine(card);
  ssize_t n;
  do {
    n = ::write(history.file.fd(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) {
    history.failing = false;
    return;
  }
  if (history.failing) return;
  history.failing = true;
  const std::string why = n < 0 ? std::string(std::strerror(errno))
                                : "only " + std::to_string(n) + " of " +
                                      std::to_string(line.size()) +
                                      " bytes written";
  printPlain("Card history: could not append card", card.n, "to",
             VisibleText(history.path) + ":", why);
}

}  // namespace chorusdeck
