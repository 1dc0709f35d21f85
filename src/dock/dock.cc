#include "dock/dock.h"

#include <algorithm>
#include <utility>

#include "chat/connection.h"
#include "chat/cooldown.h"
#include "chat/reply_desk.h"
#include "console/console.h"
#include "settings/settings.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// Where deck edits would go when the bot knows no bonus file.
const Error kNoBonusFile{"there is no bonus file (set CHORUSDECK_DECK)"};

// The chat thread's answers to the dock (DockRoutesFor).
DockAnswer done() { return {200, R"({"done":true})"}; }
// Nothing done, for `why` (a rule of the bot's, the state as it is).
DockAnswer refused(std::string_view why) {
  return {409, VisibleText(why) + "\n"};
}
// Nothing done: a file could not be read or written.
DockAnswer failed(const Error& why) {
  return {500, VisibleText(why.message) + "\n"};
}

// The deck made anew from the bonus prompts `bonus`, unless it would be
// empty (the built-in prompts off): false then, and the deck stays.
bool rebuild(const Dock& dock, const std::vector<std::string>& bonus) {
  if (dock.builtin == Builtin::kOff && bonus.empty()) return false;
  AssembleDeck(bonus, dock.builtin);
  return true;
}

// Reads the bonus file again and rebuilds the deck from it; the line
// after `what` says how it went, and so does the answer.
DockAnswer reloadDeck(Dock& dock, std::string_view what) {
  dock.bonusStamp = StampOf(dock.bonusFile);
  auto bonus = ReadBonusPrompts(dock.bonusFile);
  if (!bonus) {
    printCyan("[%s] %s; the deck stays as it was: %s\n", timeStamp(), what,
              bonus.error());
    return failed(bonus.error());
  }
  if (!rebuild(dock, *bonus)) {
    printCyan(
        "[%s] %s; it holds no prompt and the built-in prompts are off: the "
        "deck stays as it was.\n",
        timeStamp(), what);
    return refused(
        "The bonus file holds no prompt and the built-in prompts are off.");
  }
  printCyan("[%s] %s: the deck rebuilt with %d bonus prompts, %d in all.\n",
            timeStamp(), what, bonus->size(), selectablePrompts.size());
  return done();
}

// Adds or removes `prompt` in the bonus file, saves it and rebuilds the
// deck from what was saved.
DockAnswer editDeck(Dock& dock, DockActionKind kind,
                    const std::string& prompt) {
  const bool add = kind == DockActionKind::kDeckAdd;
  const auto say = [&](const Error& why) {
    printCyan("[%s] The dock could not %s the prompt %s: %s\n", timeStamp(),
              add ? "add" : "remove", Visible(prompt), why);
  };
  const auto refuse = [&](std::string_view why) {
    say(Error{std::string(why)});
    std::string line(why);
    line[0] = static_cast<char>(line[0] - 'a' + 'A');
    return refused(line + ".");
  };
  const auto fail = [&](const Error& why) {
    say(why);
    return failed(why);
  };
  if (dock.bonusFile.empty()) return refuse(kNoBonusFile.message);
  auto bonus = ReadBonusPrompts(dock.bonusFile);
  if (!bonus) return fail(bonus.error());
  const auto at = std::ranges::find(*bonus, prompt);
  if (add) {
    if (at != bonus->end()) return refuse("the bonus file holds it already");
    bonus->push_back(prompt);
  } else {
    if (at == bonus->end()) return refuse("the bonus file does not hold it");
    bonus->erase(at);
    if (dock.builtin == Builtin::kOff && bonus->empty()) {
      return refuse("it is the last prompt of the deck");
    }
  }
  if (auto ok = WriteBonusPrompts(dock.bonusFile, *bonus); !ok) {
    return fail(ok.error());
  }
  // Our own write is no change on disk to reload.
  dock.bonusStamp = StampOf(dock.bonusFile);
  (void)rebuild(dock, *bonus);
  printCyan("[%s] The dock %s %s %s: %d bonus prompts, %d in the deck.\n",
            timeStamp(), add ? "added" : "removed", Visible(prompt),
            add ? "to the bonus file" : "from the bonus file", bonus->size(),
            selectablePrompts.size());
  return done();
}

// Why the reply desk refuses a card for `login` (after AdmitReply said
// no, in its order): a reply to the viewer waits, or the queue is full.
std::string whyNotAdmitted(const ReplyDesk& desk, std::string_view login) {
  size_t cards = 0;
  for (const PendingReply& waiting : desk.waiting) {
    if (!waiting.card) continue;
    if (waiting.login == login) {
      return "A reply to " + std::string(login) + " already waits.";
    }
    ++cards;
  }
  return std::to_string(cards) +
         " replies already wait for the chat's send limit.";
}

// A card for `login`, who asked out of the chat (by voice): through the
// reply desk as any card, no message to answer, the viewer mentioned. The
// cooldown is the streamer's to keep or not; the pause and the desk's
// queue are kept as for a !card, with their lines.
DockAnswer deal(tuneBot& bot, const std::string& login, Clock::time_point now) {
  if (bot.replies.cardsPaused) {
    // Refused as a paused !card is, with its line once a pause.
    (void)TakesCard(bot.replies, bot.Channel, login, login, now);
    return refused("Cards are paused.");
  }
  if (!AdmitReply(bot.replies, login, login)) {
    return refused(whyNotAdmitted(bot.replies, login));
  }
  printCyan("[%s] The dock deals %s a card.\n", timeStamp(), login);
  const std::string& prompt = DrawPrompt();
  std::string text = FillReply(bot.options.replyText, prompt, login);
  if (!bot.options.replyText.contains(kNickPlaceholder)) {
    text = "@" + login + " " + text;
  }
  SendReply(bot.replies, LiveOutlet(bot), {login, prompt, text, login, ""},
            now);
  return done();
}

DockAnswer carryOut(tuneBot& bot, Dock& dock, const DockAction& action) {
  const auto now = Clock::now();
  switch (action.kind) {
    case DockActionKind::kPause:
    case DockActionKind::kResume: {
      const bool pause = action.kind == DockActionKind::kPause;
      if (bot.replies.cardsPaused == pause) {
        printCyan("[%s] The dock asked to %s the cards; they are %s already.\n",
                  timeStamp(), pause ? "pause" : "resume",
                  pause ? "paused" : "on");
        return refused(pause ? "Cards are paused already."
                             : "Cards are on already.");
      }
      SetPaused(bot.replies, LiveOutlet(bot), pause, "the dock", now);
      return done();
    }
    case DockActionKind::kDeal:
      return deal(bot, action.text, now);
    case DockActionKind::kRedeal:
      if (dock.cards.empty()) {
        printCyan(
            "[%s] The dock asked to deal the last viewer another card; no "
            "card was answered yet.\n",
            timeStamp());
        return refused("No card was answered yet.");
      }
      return deal(bot, dock.cards.front().login, now);
    case DockActionKind::kClearQueue: {
      const size_t before = bot.replies.waiting.size();
      bot.replies.waiting.clear();
      printCyan("[%s] The dock cleared the waiting replies: %d dropped.\n",
                timeStamp(), before);
      return done();
    }
    case DockActionKind::kResetCooldown:
      if (action.text.empty()) {
        bot.replies.cooldown.viewers.clear();
        printCyan("[%s] The dock reset every viewer's cooldown.\n",
                  timeStamp());
      } else {
        ForgetAnswered(bot.replies.cooldown, action.text);
        printCyan("[%s] The dock reset the cooldown of %s.\n", timeStamp(),
                  action.text);
      }
      return done();
    case DockActionKind::kDeckAdd:
    case DockActionKind::kDeckRemove:
      return editDeck(dock, action.kind, action.text);
    case DockActionKind::kDeckReload:
      if (dock.bonusFile.empty()) {
        printCyan("[%s] The dock could not reload the deck: %s\n", timeStamp(),
                  kNoBonusFile);
        return refused("There is no bonus file (set CHORUSDECK_DECK).");
      }
      return reloadDeck(dock, "The dock reloaded the deck from " +
                                  VisibleText(dock.bonusFile));
  }
  return refused("No such action.");
}

}  // namespace

Result<std::shared_ptr<DockActions>> DockActions::Open() {
  auto wake = Wakeup::Open("Dock");
  if (!wake) return std::unexpected(wake.error());
  std::shared_ptr<DockActions> actions(new DockActions);
  actions->wake_ = std::move(*wake);
  return actions;
}

bool DockActions::Push(DockAction action, DockReply reply) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxDockActions) return false;
    queue_.push_back({std::move(action), std::move(reply)});
  }
  // Signalled before it is marked: a turn between the two finds the mark
  // clear and the wake-up readable, and takes it at its next turn.
  wake_.Signal();
  signalled_.store(true, std::memory_order_release);
  return true;
}

std::vector<DockTask> DockActions::TakeAll() {
  // A plain load first: the exchange writes, and most turns find nothing.
  if (!signalled_.load(std::memory_order_acquire) ||
      !signalled_.exchange(false, std::memory_order_acq_rel)) {
    return {};
  }
  (void)wake_.Take();  // before the queue: a push after it wakes again
  std::lock_guard lock(mutex_);
  std::vector<DockTask> taken(std::make_move_iterator(queue_.begin()),
                              std::make_move_iterator(queue_.end()));
  queue_.clear();
  return taken;
}

DockRoutes DockRoutesFor(std::string token,
                         std::shared_ptr<DockActions> actions) {
  const int fd = actions->fd();
  return {std::move(token),
          kDockPage,
          [actions = std::move(actions)](
              std::string_view path, std::string_view body,
              DockReply reply) -> std::optional<DockAnswer> {
            const auto kind = DockActionOf(path);
            if (!kind) return DockAnswer{404, "No such action.\n"};
            auto action = ParseDockBody(*kind, body);
            if (!action) return DockAnswer{400, action.error().message + "\n"};
            if (!actions->Taking()) {
              return DockAnswer{
                  503, "The bot is not connected to the chat; try again.\n"};
            }
            if (!actions->Push(std::move(*action), std::move(reply))) {
              return DockAnswer{503, "Too many actions wait; try again.\n"};
            }
            return std::nullopt;  // the chat thread answers
          },
          DockAnswer{202, R"({"queued":true})"},
          {fd}};
}

void AttachDock(tuneBot& bot, Dock& dock) {
  dock.clockOffset =
      std::chrono::system_clock::now().time_since_epoch() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          Clock::now().time_since_epoch());
  dock.bonusStamp = StampOf(dock.bonusFile);
  bot.replies.cardListeners.push_back([&dock](const Card& card) {
    dock.cards.push_front(card);
    if (dock.cards.size() > kDockCards) dock.cards.pop_back();
  });
  bot.dockFd = dock.actions->fd();
  bot.dockTurn = [&dock](tuneBot& b, Clock::time_point now) {
    return DockTurn(b, dock, now);
  };
}

DockState DockStateOf(const tuneBot& bot, const Dock& dock,
                      Clock::time_point now) {
  DockState state;
  state.channel = bot.Channel;
  state.connected = ChatConnected(bot);
  state.paused = bot.replies.cardsPaused;
  for (const PendingReply& waiting : bot.replies.waiting) {
    state.waiting.push_back(
        {waiting.card ? (waiting.nick.empty() ? waiting.login : waiting.nick)
                      : "",
         waiting.text});
  }
  const CardCooldown& cooldown = bot.replies.cooldown;
  if (cooldown.length.count() > 0) {
    for (const auto& [login, viewer] : cooldown.viewers) {
      const auto ends = viewer.answered + cooldown.length;
      if (ends <= now) continue;
      const auto until = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              ends.time_since_epoch()) +
          dock.clockOffset);
      state.cooldowns.push_back(
          {login, std::chrono::ceil<std::chrono::seconds>(until)});
    }
    std::ranges::sort(state.cooldowns, {}, &DockCooldown::until);
  }
  state.cards.assign(dock.cards.begin(), dock.cards.end());
  state.builtin = dock.builtin == Builtin::kOn
                      ? std::min(kBuiltinPromptCount, selectablePrompts.size())
                      : 0;
  state.bonus = selectablePrompts.size() - state.builtin;
  state.left = PromptsLeftInRound();
  state.bonusFile = dock.bonusFile;
  return state;
}

namespace {

// The turn's work, out of line: the quick return before it then costs no
// saving of registers.
[[gnu::noinline]] Clock::time_point takeTurn(tuneBot& bot, Dock& dock,
                                             Clock::time_point now,
                                             bool connected) {
  bool acted = false;
  std::vector<std::pair<DockReply, DockAnswer>> answers;
  if (connected) {
    for (DockTask& task : dock.actions->TakeAll()) {
      DockAnswer answer = carryOut(bot, dock, task.action);
      if (task.reply) answers.emplace_back(std::move(task.reply), answer);
      acted = true;
    }
  }
  if (now >= dock.nextFileCheck) {
    dock.nextFileCheck = now + kBonusFileCheck;
    if (!dock.bonusFile.empty() && StampOf(dock.bonusFile) != dock.bonusStamp) {
      (void)reloadDeck(dock, "The bonus file " + VisibleText(dock.bonusFile) +
                                 " changed on disk");
    }
  }
  if (acted) now = Clock::now();
  if (acted || now >= dock.nextState || connected != dock.shownConnected) {
    dock.nextState = now + kDockStateGap;
    dock.shownConnected = connected;
    dock.actions->SetTaking(connected);
    std::string state = DockStateJson(DockStateOf(bot, dock, now));
    if (state != dock.published && dock.states) {
      dock.published = state;
      dock.states->PushJson(std::move(state));
    }
  }
  // After the state: who has the answer finds the state that follows it.
  for (auto& [reply, answer] : answers) reply(std::move(answer));
  dock.nextTurn = std::min(dock.nextFileCheck, dock.nextState);
  return dock.nextTurn;
}

}  // namespace

Clock::time_point DockTurn(tuneBot& bot, Dock& dock, Clock::time_point now) {
  const bool connected = ChatConnected(bot);
  if (now < dock.nextTurn && !dock.actions->Signalled() &&
      connected == dock.shownConnected) {
    return dock.nextTurn;
  }
  return takeTurn(bot, dock, now, connected);
}

}  // namespace chorusdeck
