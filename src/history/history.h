// The card history: one JSON line for every answered card, appended to a
// file the streamer names, for a look back after the stream.
#pragma once

#include <string>

#include "chat/card.h"
#include "error.h"
#include "os/os.h"

namespace chorusdeck {

struct CardHistory {
  std::string path;
  Fd file;               // opened for appending
  bool failing = false;  // the last write failed and was reported
};

// CardJson with the members n, at, channel, nick, login and prompt, and
// "\n".
std::string HistoryLine(const Card& card);

// Opens (creating with mode 0644) the file at `path` for appending. Fails
// with a line naming CHORUSDECK_HISTORY, the path and the system's reason.
[[nodiscard]] Result<CardHistory> OpenHistory(const std::string& path);

// Appends the card's line with one write, so that a crash never leaves half
// a line and several bots may share the file. A failed or short write prints
// one plain line for a run of failures, and the card is not recorded; the
// bot carries on.
void AppendCard(CardHistory& history, const Card& card);

}  // namespace chorusdeck
