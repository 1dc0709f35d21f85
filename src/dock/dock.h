// The streamer's dock: a page for an OBS custom dock (or a browser tab) at
// /dock on the overlay's server, which shows the bot's state live and
// carries out the streamer's buttons. The chat thread owns the bot's state:
// the server thread hands each action to it through a bounded queue whose
// descriptor the chat's waits watch, and reads only the state the chat
// thread publishes as JSON on the overlay's dock feed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/store.h"
#include "chat/bot.h"
#include "deck/deck.h"
#include "dock/api.h"
#include "error.h"
#include "os/net.h"
#include "overlay/card_feed.h"
#include "overlay/overlay.h"

namespace chorusdeck {

using namespace std::chrono_literals;

// The page, embedded at build time from src/dock/page.html.
extern const std::string_view kDockPage;

// Actions waiting for the chat thread at most; beyond, a POST gets 503.
inline constexpr size_t kMaxDockActions = 32;
// How often the chat thread looks whether the bonus file changed on disk.
inline constexpr std::chrono::seconds kBonusFileCheck = 1s;
// How often at most the state is made again while the chat goes on without
// an action of the dock: the state is one JSON document of the bot's, too
// dear to make for every line of a busy chat, and a quarter of a second
// late is still live to the streamer.
inline constexpr std::chrono::milliseconds kDockStateGap{250};

// An action with where its answer goes.
struct DockTask {
  DockAction action;
  DockReply reply;  // none: nobody waits for the answer
};

// The actions on their way from the server thread to the chat thread.
class DockActions {
 public:
  // Fails with "Dock: " and the system's words when no wake-up can be made.
  [[nodiscard]] static Result<std::shared_ptr<DockActions>> Open();

  // Queues `action` and wakes the chat thread's wait; false, queueing
  // nothing, when kMaxDockActions wait already. Any thread.
  bool Push(DockAction action, DockReply reply = {});
  // Every action waiting, oldest first, and the wake-up with them.
  std::vector<DockTask> TakeAll();
  // Whether the chat thread takes actions now (it is connected to the
  // chat): set by the chat thread's turn, read by the server's.
  void SetTaking(bool taking) {
    taking_.store(taking, std::memory_order_relaxed);
  }
  bool Taking() const { return taking_.load(std::memory_order_relaxed); }
  // True once an action was pushed that TakeAll has not taken: one load,
  // for the chat's every turn.
  bool Signalled() const { return signalled_.load(std::memory_order_relaxed); }
  // Readable while actions wait.
  int fd() const { return wake_.fd(); }

 private:
  DockActions() = default;
  std::mutex mutex_;  // held only to move actions in or out
  std::deque<DockTask> queue_;
  std::atomic<bool> taking_{false};
  Wakeup wake_;
  // Set after each wake-up is signalled, cleared by TakeAll: while it is
  // clear, TakeAll costs the chat's turn neither the lock nor a read of the
  // wake-up, which a busy chat would pay for every line.
  std::atomic<bool> signalled_{false};
};

// The API's POST handler for the overlay's server: 404 for an unknown
// action, 400 with ParseDockBody's line, 503 while the bot is not connected
// to the chat or when kMaxDockActions wait; else the action is queued with
// its reply, and the chat thread's answer (DockTurn) goes to the caller:
// 200 {"done":true}, 409 with a line saying why nothing was done, 500 with
// the line of a file that could not be read or written. Should the chat
// thread not answer within kDockAnswerTime, 202 {"queued":true}: it will
// carry the action out later.
DockRoutes DockRoutesFor(std::string token,
                         std::shared_ptr<DockActions> actions);

// The chat side of the dock, kept beside the bot record and used only on
// the chat thread.
struct Dock {
  std::shared_ptr<DockActions> actions;
  std::shared_ptr<CardFeed> states;  // the overlay's dockFeed()
  std::deque<Card> cards;            // the last kDockCards, newest first
  Builtin builtin = Builtin::kOn;
  std::string bonusFile;  // EditedBonusFile; empty: edits have nowhere to go
  std::optional<FileStamp> bonusStamp;  // as last read or written
  std::chrono::steady_clock::time_point nextFileCheck{};
  std::chrono::steady_clock::time_point nextState{};  // see kDockStateGap
  // The earlier of the two: before it, with no action signalled and the
  // connection as last shown, a turn has nothing to do.
  std::chrono::steady_clock::time_point nextTurn{};
  bool shownConnected = false;  // the connection as the last state had it
  std::string published;        // the state last pushed
  // The system clock less the steady one, taken once: a cooldown's end
  // stays the same from one state to the next.
  std::chrono::system_clock::duration clockOffset{};
};

// Hooks `dock` (which must outlive the bot's run) into `bot`: a listener of
// the answered cards, bot.dockFd and bot.dockTurn (DockTurn).
void AttachDock(tuneBot& bot, Dock& dock);

// The chat thread's turn, taken before each wait of the chat, `now` being
// when the chat's turn began: while connected, carries out the actions
// waiting, each with one cyan line naming the dock, and answers each (see
// DockRoutesFor) once the state after them is published; a deal follows
// the rules of a !card but the cooldown (the streamer chooses the viewer):
// not while the cards are paused (the paused !card's line), nor when a
// reply to the viewer already waits or the queue of replies is full (the
// reply desk's line); reloads the bonus file
// once it changed on disk (looked at every kBonusFileCheck), with one cyan
// line; then publishes the state when it changed, after an action or a
// change of the connection at once, else at most every kDockStateGap.
// Returns when it wants its next turn. Before then, with no action
// signalled and the connection as shown, it returns at once: a busy chat
// pays a few loads a line for it, no clock and no system call.
std::chrono::steady_clock::time_point DockTurn(
    tuneBot& bot, Dock& dock, std::chrono::steady_clock::time_point now);

// The state as the dock shows it now.
DockState DockStateOf(const tuneBot& bot, const Dock& dock,
                      std::chrono::steady_clock::time_point now);

}  // namespace chorusdeck
