#include "chat/handler.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "chat/connection.h"
#include "chat/cooldown.h"
#include "chat/irc/reader.h"
#include "chat/line_reader.h"
#include "chat/reply_desk.h"
#include "chat/tags.h"
#include "console/console.h"
#include "deck/deck.h"
#include "os/os.h"
#include "settings/settings.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;

// The lines spelt out in chat/handler.h are the service's by its name.
constexpr bool fromServiceByName(std::string_view line) {
  return line.substr(0, 1) == ":" &&
         line.substr(1, chatServerName.size()) == chatServerName &&
         line.substr(1 + chatServerName.size(), 1) == " ";
}
static_assert(kKeepAliveLine.substr(0, 6) == "PING :" &&
              kKeepAliveLine.substr(6) == chatServerName &&
              fromServiceByName(kReconnectLine) &&
              fromServiceByName(kWelcomeStart) &&
              fromServiceByName(kLoginFailedLine) &&
              fromServiceByName(kBadAuthLine));

// The service's own lines start so; chat messages start with a user's.
const std::string kFromService = ":" + std::string(chatServerName) + " ";

// What MsgRegex takes between the host and the channel, spelt out so that
// the compiler compares it in place.
constexpr std::string_view kMsgType = "PRIVMSG";
constexpr std::string_view kMsgMiddle = ".tmi.twitch.tv PRIVMSG #";
static_assert(kMsgMiddle.substr(1, chatServerName.size()) == chatServerName &&
              MsgRegex.find(R"(@\w+\.tmi\.twitch\.tv (PRIVMSG) #)") !=
                  std::string_view::npos &&
              kMsgMiddle.substr(1 + chatServerName.size()) == " PRIVMSG #" &&
              kMsgMiddle.substr(2 + chatServerName.size(), 7) == kMsgType);

// The pattern's \w, as a table: the recogniser asks it for every byte of the
// names.
constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = IsLoginByte(static_cast<char>(c));
  return table;
}();

// The end of the run of word bytes starting at `from`.
size_t wordEnd(std::string_view line, size_t from) {
  while (from < line.size() &&
         kWordBytes[static_cast<unsigned char>(line[from])]) {
    ++from;
  }
  return from;
}

// True when `line` holds `c` at `at`.
bool holds(std::string_view line, size_t at, char c) {
  return at < line.size() && line[at] == c;
}

// The next word of `rest` up to a space, taken off it with the space.
std::string_view takeWord(std::string_view& rest) {
  const size_t space = rest.find(' ');
  const std::string_view word = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view()
                                         : rest.substr(space + 1);
  return word;
}

bool sameLogin(std::string_view a, std::string_view b) {
  // Logins are ASCII; the service writes them in lower case.
  return SameCommand(a, b);
}

const std::string kReadFailure =
    "bb.Bot.HandleChat: Failed to read line from channel. Disconnected.";

// Once a run of refused logins: the same advice on every attempt would
// bury everything else.
void explainRejectedLogin(tuneBot& bot) {
  if (bot.rejectionExplained) return;
  bot.rejectionExplained = true;
  printPlain(
      "The chat service refused the login. In the credentials file",
      VisibleText(bot.PrivatePath),
      "the \"password\" member must be the text \"oauth:\" followed by a user "
      "access token with the chat:read and chat:edit scopes. Run "
      "chorusdeck-login --client-id <id> to log in again.");
}

// Where the channel's name came from, and how to choose another, as the end
// of the unconfirmed channel's warning.
std::string channelOrigin(const tuneBot& bot) {
  const std::string file = VisibleText(bot.PrivatePath);
  switch (bot.options.ChannelSource) {
    case NameSource::kEnvironment:
      return "The name came from CHORUSDECK_CHANNEL.";
    case NameSource::kChannelMember:
      return "The name came from the \"channel\" member of " + file +
             "; set CHORUSDECK_CHANNEL for another.";
    case NameSource::kLogin:
      return "The name came from the \"login\" member of " + file +
             " (the logged-in account's own channel); set CHORUSDECK_CHANNEL "
             "for another.";
    case NameSource::kBuiltIn:
      break;
  }
  return "The name is the built-in default; set CHORUSDECK_CHANNEL to the "
         "channel to join.";
}

// The join was confirmed: "Joined", and a login that was refused before
// has now been taken.
void confirmJoin(tuneBot& bot) {
  bot.session.joinConfirmed = true;
  bot.session.joinUnconfirmedSince.reset();
  bot.rejectionExplained = false;
  printYellow("[%s] Joined #%s as @%s!\n", timeStamp(), bot.Channel, bot.Name);
}

// When the unconfirmed join draws its warning, if it still may.
std::optional<Clock::time_point> joinWarningTime(const tuneBot& bot) {
  if (!bot.session.joinUnconfirmedSince || bot.session.loginRejected)
    return std::nullopt;
  return *bot.session.joinUnconfirmedSince + bot.options.JoinConfirmLimit;
}

void warnIfJoinUnconfirmed(tuneBot& bot) {
  const auto due = joinWarningTime(bot);
  if (!due || Clock::now() < *due) return;
  bot.session.joinUnconfirmedSince.reset();  // once a connection
  printWarning(
      "[%s] Warning the chat service has not confirmed the join of #%s: the "
      "channel may not exist. %s\n",
      timeStamp(), bot.Channel, channelOrigin(bot));
}

// Who asks for a card.
struct Asker {
  std::string_view login;
  std::string name;           // the display name, else the login
  std::string_view parentId;  // the message's id, for a reply to it
};

Asker askerOf(const ChatEvent& event) {
  return {
      event.login,
      std::string(event.displayName.empty() ? event.login : event.displayName),
      event.id};
}

// A card the pause, the cooldown or the reply desk's queue refuses gets its
// refusal line alone (the pause's once a pause) and draws nothing, so a
// dealt deck loses no prompt to it. An admitted one is announced, drawn and
// handed to the reply desk, which counts it as answered once its reply is
// written. The reply's {nick} is the login, which mentions reach.
void answerCard(tuneBot& bot, const ReplyOutlet& out, const Asker& asker) {
  const auto now = Clock::now();
  if (!TakesCard(bot.replies, bot.Channel, asker.login, asker.name, now)) {
    return;
  }
  printCyan("[%s] Card asked for!\n", timeStamp());
  const std::string& prompt = DrawPrompt();
  SendReply(bot.replies, out,
            {std::string(asker.login), prompt,
             FillReply(bot.options.replyText, prompt, asker.login), asker.name,
             std::string(asker.parentId)},
            now);
}

}  // namespace

bool DealRedeemedCard(tuneBot& bot, const ReplyOutlet& out,
                      std::string_view login, std::string_view name,
                      std::string_view redemption) {
  const auto now = Clock::now();
  if (!TakesCard(bot.replies, bot.Channel, login, name, now)) return false;
  printCyan("[%s] Card redeemed with channel points!\n", timeStamp());
  const std::string& prompt = DrawPrompt();
  std::string text = FillReply(bot.options.replyText, prompt, login);
  if (bot.options.replyText.find(kNickPlaceholder) == std::string::npos) {
    text.insert(0, "@" + std::string(login) + " ");
  }
  PendingReply reply{std::string(login), prompt, std::move(text),
                     std::string(name), ""};
  reply.redemption = std::string(redemption);
  // A plain message: no parent to thread under, whatever the outlet does.
  ReplyOutlet plain = out;
  plain.thread = false;
  SendReply(bot.replies, plain, std::move(reply), now);
  return true;
}

namespace {

// !cardpause and !cardresume.
void setPaused(tuneBot& bot, const ReplyOutlet& out, bool paused,
               const ChatEvent& event) {
  if (bot.replies.cardsPaused == paused) return;
  SetPaused(bot.replies, out, paused, askerOf(event).name, Clock::now());
}

// The template's bound is the one Say keeps.
static_assert(kMaxReplyBytes == kMaxMessageBytes);

// True when `cmd` is one of the bot's card words, in any letter case.
bool asksForCard(const tuneBot& bot, std::string_view cmd) {
  return std::ranges::any_of(
      bot.options.cardCommands,
      [cmd](const std::string& word) { return SameCommand(cmd, word); });
}

// Carries out what a chat message asks. True for the owner's shutdown.
bool actOn(tuneBot& bot, const ReplyOutlet& out, const ChatEvent& chat) {
  const auto cmd =
      ParseCommand(chat.reply ? DropReplyMention(chat.text) : chat.text);
  if (!cmd) return false;
  const bool card = asksForCard(bot, *cmd);
  const bool pause = SameCommand(*cmd, "cardpause");
  const bool resume = SameCommand(*cmd, "cardresume");
  const bool shutdown = SameCommand(*cmd, "tbdown");
  if (!card && !pause && !resume && !shutdown) return false;
  // One channel is joined, so the service delivers no other's messages; a
  // server that does is not obeyed. Channels are named by logins.
  if (!sameLogin(chat.room, bot.Channel)) return false;
  // Another channel's viewers are shown; at most their cards are dealt, and
  // no one there may pause this channel's cards or stop its bot.
  if (!chat.sourceRoom.empty()) {
    if (card && bot.options.sharedChat == SharedChat::kAll) {
      answerCard(bot, out, askerOf(chat));
    }
    return false;
  }
  if (card) answerCard(bot, out, askerOf(chat));
  const bool owner = chat.login == bot.Channel || chat.roles.owner;
  if ((pause || resume) && (owner || chat.roles.moderator)) {
    setPaused(bot, out, pause, chat);
  }
  if (!shutdown || !owner) return false;
  printCyan("[%s] Shutdown command received. Shutting down now...\n",
            timeStamp());
  return true;
}

// A time-out or ban of the bot's own account in its channel.
void readClear(const tuneBot& bot, const ChatEvent& clear) {
  if (clear.room != bot.Channel || !sameLogin(clear.login, bot.Name)) return;
  if (!clear.duration.empty()) {
    printYellow(
        "[%s] The bot's account %s is timed out in #%s for %s seconds: "
        "nothing it sends there is posted until then.\n",
        timeStamp(), bot.Name, bot.Channel, Visible(clear.duration));
  } else {
    printYellow(
        "[%s] The bot's account %s is banned from #%s: nothing it sends "
        "there is posted.\n",
        timeStamp(), bot.Name, bot.Channel);
  }
}

}  // namespace

std::optional<ChatMessage> ParseChatLine(std::string_view line) {
  // MsgRegex by hand, one pass from the left: each \w+ of the pattern is
  // followed by a byte that is no word byte ('!', '@', '.', ' ' or the end),
  // so it takes its whole run of word bytes, and no other split of the line
  // can match. The fuzzer checks this against the pattern itself.
  if (!holds(line, 0, ':')) return std::nullopt;
  const size_t nickEnd = wordEnd(line, 1);
  if (nickEnd == 1 || !holds(line, nickEnd, '!')) return std::nullopt;
  const size_t userEnd = wordEnd(line, nickEnd + 1);
  if (userEnd == nickEnd + 1 || !holds(line, userEnd, '@')) {
    return std::nullopt;
  }
  const size_t hostEnd = wordEnd(line, userEnd + 1);
  if (hostEnd == userEnd + 1 || line.size() - hostEnd < kMsgMiddle.size() ||
      std::memcmp(line.data() + hostEnd, kMsgMiddle.data(),
                  kMsgMiddle.size()) != 0) {
    return std::nullopt;
  }
  const size_t channel = hostEnd + kMsgMiddle.size();
  const size_t channelEnd = wordEnd(line, channel);
  if (channelEnd == channel) return std::nullopt;
  // The parts are views of the line where the match put them (all within
  // it, as the checks above found).
  ChatMessage m;
  m.userName = std::string_view(line.data() + 1, nickEnd - 1);
  m.msgType = std::string_view(line.data() + channel - kMsgType.size() - 2,
                               kMsgType.size());
  m.channel = std::string_view(line.data() + channel, channelEnd - channel);
  if (channelEnd == line.size()) return m;
  // " :" and the text, which '.' and '$' take whole unless it holds a line
  // feed.
  if (!holds(line, channelEnd, ' ') || !holds(line, channelEnd + 1, ':')) {
    return std::nullopt;
  }
  m.msg = std::string_view(line.data() + channelEnd + 2,
                           line.size() - channelEnd - 2);
  if (std::memchr(m.msg.data(), '\n', m.msg.size()) != nullptr) {
    return std::nullopt;
  }
  return m;
}

std::optional<std::string_view> ParseCommand(std::string_view msg) {
  // CmdRegex by hand: spaces, '!', then a run of word bytes, which \w+
  // takes whole. What the pattern has after it is optional, so it matches
  // whenever the run holds a byte. fuzz_command checks this against the
  // pattern itself.
  const size_t bang = msg.find_first_not_of(' ');
  if (bang == std::string_view::npos || msg[bang] != '!') return std::nullopt;
  size_t end = bang + 1;
  while (end < msg.size() && IsLoginByte(msg[end])) ++end;
  if (end == bang + 1) return std::nullopt;
  return msg.substr(bang + 1, end - bang - 1);
}

bool ConfirmsJoin(std::string_view line, std::string_view nick,
                  std::string_view channel) {
  if (!line.starts_with(':')) return false;
  std::string_view rest = line.substr(1);
  const std::string_view prefix = takeWord(rest);
  const std::string_view command = takeWord(rest);
  const auto isChannel = [channel](std::string_view word) {
    return word.starts_with('#') && sameLogin(word.substr(1), channel);
  };
  if (command == "JOIN") {
    if (rest.starts_with(':')) rest.remove_prefix(1);
    return sameLogin(prefix.substr(0, prefix.find('!')), nick) &&
           isChannel(rest);
  }
  if (command != "353" && command != "366") return false;
  if (!sameLogin(takeWord(rest), nick)) return false;
  if (command == "353") {
    const std::string_view kind = takeWord(rest);
    if (kind != "=" && kind != "*" && kind != "@") return false;
  }
  return isChannel(takeWord(rest));
}

bool IsCapabilityGrant(std::string_view line) {
  if (!line.starts_with(kFromService)) return false;
  line.remove_prefix(kFromService.size());
  if (!line.starts_with("CAP ")) return false;
  line.remove_prefix(4);
  const size_t target = line.find(' ');
  if (target == 0 || target == std::string_view::npos) return false;
  line.remove_prefix(target + 1);
  if (!line.starts_with("ACK :")) return false;
  line.remove_prefix(5);
  for (;;) {
    const size_t end = line.find(' ');
    if (line.substr(0, end) == "twitch.tv/tags") return true;
    if (end == std::string_view::npos) return false;
    line.remove_prefix(end + 1);
  }
}

std::string_view DropReplyMention(std::string_view msg) {
  if (!msg.starts_with('@')) return msg;
  size_t end = 1;
  while (end < msg.size() && IsLoginByte(msg[end])) ++end;
  if (end == 1 || end - 1 > kMaxLoginBytes || end == msg.size() ||
      msg[end] != ' ') {
    return msg;
  }
  return msg.substr(end + 1);
}

std::optional<std::string_view> RefusalReason(std::string_view msgId) {
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"msg_duplicate",
       "it was the same as a message the bot sent less than 30 seconds "
       "before"},
      {"msg_ratelimit", "the bot sent messages too quickly"},
      {"msg_followersonly", "the chat is in followers-only mode"},
      {"msg_subsonly", "the chat is in subscribers-only mode"},
      {"msg_emoteonly", "the chat is in emote-only mode"},
      {"msg_slowmode", "the chat is in slow mode"},
      {"msg_banned", "the bot's account is banned from the channel"},
      {"msg_timedout", "the bot's account is timed out in the channel"},
      {"msg_channel_suspended", "the channel is suspended"},
  };
  for (const auto& [id, reason] : kReasons) {
    if (id == msgId) return reason;
  }
  return std::nullopt;
}

bool IsChannelOwner(std::string_view login, std::string_view channel,
                    std::string_view tags) {
  return login == channel || IsRoomOwner(tags);
}

bool IsRoomOwner(std::string_view tags) {
  if (tags.empty()) return false;
  const auto room = FindTag(tags, "room-id");
  const auto user = FindTag(tags, "user-id");
  return room && user && !room->empty() && *room == *user;
}

bool IsModerator(std::string_view tags) {
  if (tags.empty()) return false;
  if (FindTag(tags, "mod") == "1") return true;
  const auto badges = FindTag(tags, "badges");
  return badges &&
         (HasBadge(*badges, "broadcaster") || HasBadge(*badges, "moderator"));
}

bool IsFromOtherChannel(std::string_view tags) {
  if (tags.empty()) return false;
  const auto source = FindTag(tags, "source-room-id");
  return source && !source->empty() && source != FindTag(tags, "room-id");
}

std::optional<std::string_view> ClearedUser(std::string_view line,
                                            std::string_view channel) {
  const std::string_view command = "CLEARCHAT #";
  if (!line.starts_with(kFromService) ||
      line.substr(kFromService.size(), command.size()) != command) {
    return std::nullopt;
  }
  line.remove_prefix(kFromService.size() + command.size());
  if (!line.starts_with(channel) || line.substr(channel.size(), 2) != " :") {
    return std::nullopt;
  }
  const std::string_view user = line.substr(channel.size() + 2);
  if (user.empty()) return std::nullopt;
  return user;
}

namespace {

// ActOnEvent, inlined into the watch's loop: a call a line cost the flood
// more than its share.
[[gnu::always_inline]] inline ChatStep actOnEvent(tuneBot& bot,
                                                  const ReplyOutlet& out,
                                                  const ChatEvent& event) {
  switch (event.kind) {
    case ChatEventKind::kNone:
      break;
    case ChatEventKind::kMessage:
      if (event.plain) {
        printGreen("[%s] %s: %s\n", timeStamp(), event.login, event.text);
      } else {
        printGreen("[%s] %s: %s\n", timeStamp(), Visible(event.login),
                   Visible(event.text));
      }
      if (actOn(bot, out, event)) return ChatStep::kShutDown;
      break;
    case ChatEventKind::kNotice:
      if (event.room != bot.Channel) break;
      if (const auto reason = RefusalReason(event.id)) {
        RefusedByService(bot.replies, *reason, Clock::now());
      }
      break;
    case ChatEventKind::kClear:
      readClear(bot, event);
      break;
    case ChatEventKind::kKeepAlive:
      // A failed write shows up as the next read's failure.
      (void)out.sender.answerKeepAlive(out.sender.link);
      break;
    case ChatEventKind::kReconnect:
      // The chat read until the service closes would be lost: leave now.
      printYellow("[%s] The chat service asked for a reconnect.\n",
                  timeStamp());
      return ChatStep::kReconnect;
    case ChatEventKind::kJoined:
      confirmJoin(bot);
      break;
    case ChatEventKind::kLoginRefused:
      bot.session.loginRejected = true;
      explainRejectedLogin(bot);
      break;
    case ChatEventKind::kLoginAccepted:
      bot.rejectionExplained = false;
      break;
  }
  return ChatStep::kGoOn;
}

}  // namespace

ChatStep ActOnEvent(tuneBot& bot, const ReplyOutlet& out,
                    const ChatEvent& event) {
  return actOnEvent(bot, out, event);
}

Status HandleChat(tuneBot& bot) {
  printYellow("[%s] Watching #%s...\n", timeStamp(), bot.Channel);
  // A card written in the watch's last second was not refused: it counts,
  // however the watch ends.
  struct ConfirmAtEnd {
    tuneBot& bot;
    ~ConfirmAtEnd() { ConfirmCard(bot.replies, bot.Channel); }
  } confirmAtEnd{bot};
  LineReader reader(bot.conn);
  IrcReading reading;
  // The dock's work wakes the reads' waits as a deadline would.
  bot.conn.wakeFd = bot.dockFd;
  for (;;) {
    // Made anew each turn: a line may have granted the tags, which thread
    // the replies.
    const ReplyOutlet out = IrcOutlet(bot);
    const auto now = Clock::now();
    SendDueReplies(bot.replies, out, now);
    warnIfJoinUnconfirmed(bot);
    const auto idleDeadline = reader.lastArrival() + bot.options.IdleLimit;
    auto deadline = idleDeadline;
    if (bot.dockTurn) deadline = std::min(deadline, bot.dockTurn(bot, now));
    if (const auto due = joinWarningTime(bot)) {
      deadline = std::min(deadline, *due);
    }
    if (!bot.replies.waiting.empty()) {
      deadline = std::min(deadline, NextReplyTime(bot.replies, Clock::now()));
    }
    if (bot.replies.unconfirmed) {
      deadline = std::min(deadline, *ConfirmTime(bot.replies));
    }
    Line line;
    const ReadOutcome outcome = reader.Next(line, deadline);
    if (outcome == ReadOutcome::kStopped) {
      StopOnRequest(bot);
      return {};
    }
    if (outcome == ReadOutcome::kTimeout) {
      if (Clock::now() < reader.lastArrival() + bot.options.IdleLimit) continue;
      printYellow("[%s] Nothing heard from %s for %ds.\n", timeStamp(),
                  bot.Server,
                  std::chrono::duration_cast<std::chrono::seconds>(
                      bot.options.IdleLimit)
                      .count());
    }
    if (outcome != ReadOutcome::kData) {
      Disconnect(bot);
      return Fail(kReadFailure);
    }
    const ChatEvent event = ReadIrcLine(bot, reading, line);
    switch (actOnEvent(bot, out, event)) {
      case ChatStep::kGoOn:
        break;
      case ChatStep::kShutDown:
        ShutDown(bot);
        return {};
      case ChatStep::kReconnect:
        Disconnect(bot);
        return Fail(kReadFailure);
    }
    // The keep-alive's answer is owed at once, whatever the pace.
    if (event.kind == ChatEventKind::kKeepAlive) continue;
    if (bot.MsgRate > std::chrono::nanoseconds(0) &&
        !Pause(bot.stopFd, bot.MsgRate)) {
      StopOnRequest(bot);
      return {};
    }
  }
}

}  // namespace chorusdeck
