// The card history: one JSON line for every answered card, appended to a
// file the streamer names, for a look back after the stream.
#pragma once

#include <string>
#include <vector>

#include "card/card.h"
#include "error.h"
#include "os/fd.h"
#include "settings/settings.h"

namespace chorusdeck {

struct CardHistory {
  std::string path;
  Fd file;               // opened for appending, writes never wait
  bool failing = false;  // the last append failed and was reported
};

// CardJson with the members n, at, channel, nick, login and prompt, and
// "\n".
std::string HistoryLine(const Card& card);

// Opens (creating with mode 0644) the file at `path` for appending, without
// ever waiting: a FIFO that no process reads fails at once (ENXIO, with a
// hint to start the reader first). A link at the path is followed only as
// PlaceOf (place/place.h) allows: the user's own, to a file of the user's
// (or one to be made) in a directory nobody else may write. Fails with a
// line naming CHORUSDECK_HISTORY, the path and the system's reason, or
// "PATH is a link to TARGET, which is not a file of this user's in a
// directory only this user may write; no card is written there."
[[nodiscard]] Result<CardHistory> OpenHistory(const std::string& path);

// The row of CHORUSDECK_HISTORY, the path to give OpenHistory, into `path`,
// which must outlive it.
std::vector<Setting> HistorySettings(std::string& path);

// Appends the card's line with one write, so that a crash never leaves half
// a line and several bots may share the file; the write never waits, so a
// FIFO whose reader stopped reading costs the card, not the chat. First,
// when the file is no longer the one at the path (removed, or moved away or
// replaced), opens the path again (creating it) as OpenHistory does, links
// checked again, with one yellow line, and the card goes there. A failed, short
// or would-block write, or a path that cannot be opened again, prints one plain
// line for a run of failures, and the card is not recorded; the bot carries on.
void AppendCard(CardHistory& history, const Card& card);

}  // namespace chorusdeck
