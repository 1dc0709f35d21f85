// The practice chat's protocol side: what the person types becomes a line
// of the chat service, the bot's lines are recognised, and the bot's console
// output is relayed with a prefix. The loop around it is session.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace chorusdeck::practice {

// The viewer a plain input line speaks as.
inline constexpr std::string_view kDefaultViewer = "viewer";

// The longest line kept whole from the person and from the bot's connection;
// the bot sends at most a 512-byte message in a line.
inline constexpr size_t kMaxInputLineBytes = 4096;

// The longest unfinished console line of the bot held back; beyond it the
// bytes are shown as they are.
inline constexpr size_t kMaxRelayLineBytes = 64 * 1024;

// What the bot's console lines and the chat are shown with.
inline constexpr std::string_view kBotPrefix = "bot  | ";
inline constexpr std::string_view kChatPrefix = "chat | ";
inline constexpr std::string_view kNotePrefix = "note | ";

// The service's keep-alive and the answer it expects.
extern const std::string kKeepAlive;
extern const std::string kKeepAliveReply;

// What the person may type, as the practice chat lists it at the start,
// on /help and for --help: CommandsText() names this system's keys for
// the end of the input.
inline constexpr std::string_view kCommands =
    R"(Type a message and press Enter to say it as "viewer", or:
  /as NICK text   speak as another viewer
  /mod NICK text  speak as a moderator (/mod mo !cardpause, !cardresume)
  /owner text     speak as the channel owner (/owner !tbdown stops the bot)
  /redeem NICK    NICK redeems the channel-point reward (over EventSub, with
                  CHORUSDECK_REWARD)
  /ping           send a keep-alive
  /drop           close the bot's connection (it reconnects)
  /help           show this list
The end of the input (Ctrl-D) sends the owner's !tbdown for you.
)";

// How to try the settings, after SettingsText at the start and on /help.
inline constexpr std::string_view kTrySettings =
    R"(To try the cooldown:
  CHORUSDECK_COOLDOWN=30 chorusdeck-practice
then !card twice (the second gets no reply) and /as alice !card (answered).
CHORUSDECK_DRAW=shuffle deals the deck through; CHORUSDECK_HISTORY=cards.jsonl
writes a line for each card to that file; CHORUSDECK_DECK=deck.json with
CHORUSDECK_BUILTIN=off deals only the prompts of your own deck file.
Like the real service, the practice chat grants the bot's request for tags:
each message carries an id, badges (broadcaster for the owner, moderator for
/mod), a display name (the NICK as typed) and the room and user ids, and the
bot's card replies answer the message that asked. CHORUSDECK_SHOW_TAGS=1
shows the tags on the bot's console; CHORUSDECK_REPLY=plain sends plain
replies.
To try the bot over EventSub and the API instead of the chat service:
  CHORUSDECK_TRANSPORT=eventsub chorusdeck-practice
The practice chat then stands in for EventSub, the API and the identity
service: what you type reaches the bot as EventSub notifications (/ping
sends a keepalive, /drop closes the WebSocket), and its messages come
through the API.
To try the channel-point reward too:
  CHORUSDECK_TRANSPORT=eventsub CHORUSDECK_REWARD="Redeem a card" \
    chorusdeck-practice
The channel owner's login is a throwaway one of the practice chat's; the bot
makes the reward with it, and /redeem alice redeems it as alice: the bot
deals her a card and fulfils the redemption, or refunds it (after /mod mo
!cardpause, or within the cooldown).
)";

// What /redeem says when the practice chat stands in for no reward.
inline constexpr std::string_view kRedeemNeedsReward =
    "/redeem needs the channel-point reward: start the practice chat with "
    "CHORUSDECK_TRANSPORT=eventsub CHORUSDECK_REWARD=\"Redeem a card\".";

// Which of the bot's settings (ChorusdeckSettingsForHelp) the practice chat
// sets itself, `replaced`, and which pass through from the environment:
// the others, in the bot's order, in lines of at most kHelpWidth columns,
// followed by kTrySettings.
std::string SettingsText(std::span<const std::string_view> replaced);

// kCommands with the end-of-input keys this system's console takes.
std::string CommandsText();

enum class InputKind {
  kNothing,    // an empty line
  kChat,       // a chat message: `nick` says `text`
  kModerator,  // a chat message from the moderator `nick`: `text`
  kOwner,      // a chat message from the channel owner: `text`
  kPing,       // send a keep-alive now
  kDrop,       // close the bot's connection
  kHelp,       // list the commands
  kRedeem,     // `nick` redeems the channel-point reward
};

struct InputAction {
  InputKind kind = InputKind::kNothing;
  std::string nick{};  // kChat, kModerator, kRedeem: the viewer's login, in
                       // lower case
  std::string text{};  // kChat, kModerator, kOwner: the message
  std::string name{};  // kChat, kModerator, kRedeem: the nick as typed (the
                       // display name) when its letter case is not the
                       // login's
  friend bool operator==(const InputAction&, const InputAction&) = default;
};

// True for a login the chat service could hold: 1 to 25 letters, digits and
// underscores.
bool IsLogin(std::string_view nick);

// Turns one line the person typed (without its "\n"; a trailing "\r" is
// dropped) into what to do: a plain line is a message from kDefaultViewer,
// "/as NICK text" one from NICK, "/mod NICK text" one from the moderator
// NICK, "/owner text" one from the channel owner, "/redeem NICK" NICK's
// redemption of the reward, and "/ping", "/drop", "/help" the commands of
// their names. Fails with a sentence for the person on an unknown command,
// a missing text or a nick that is no login.
[[nodiscard]] Result<InputAction> ParseInput(std::string_view line);

// The chat-message line the service delivers when `nick` says `text` in
// `channel`, without "\r\n".
std::string ChatLineFrom(std::string_view nick, std::string_view channel,
                         std::string_view text);

// Who speaks in the chat, as the service's tags describe them.
struct Speaker {
  std::string login;        // in lower case
  std::string displayName;  // login bytes only: nothing to escape
  bool owner = false;       // the broadcaster badge; user-id is the room's
  bool moderator = false;   // the moderator badge and mod=1
};

// The id the practice chat gives `login` (a user, or a channel's room):
// nine digits, the same for the same login.
std::string PracticeUserId(std::string_view login);

// ChatLineFrom with the tags the service puts before it: badges, a display
// name, the message's `id`, mod, room-id, `sentMs` (tmi-sent-ts), user-id
// and the rest, in the service's order.
std::string TaggedChatLineFrom(const Speaker& speaker, std::string_view channel,
                               std::string_view id, std::int64_t sentMs,
                               std::string_view text);

// The service's answer to the bot's "CAP REQ :<list>": an ACK of `list`.
std::string CapabilityGrant(std::string_view list);

// What the service sends once the bot has given its nick (the welcome
// numerics 001 to 376), and once it has joined `channel` (the join echo and
// the names list); without "\r\n". The nick appears in lower case, as the
// service names users.
std::vector<std::string> WelcomeLines(std::string_view nick);
std::vector<std::string> JoinLines(std::string_view nick,
                                   std::string_view channel);

// What the service adds to JoinLines for a bot granted the tags: its
// USERSTATE and the channel's ROOMSTATE.
std::vector<std::string> TaggedJoinLines(std::string_view nick,
                                         std::string_view channel);

enum class BotLineKind {
  kOther,
  kCapabilities,
  kLogin,
  kNick,
  kJoin,
  kPong,
  kMessage
};

// One line the bot sent. The views point into the line.
struct BotLine {
  BotLineKind kind = BotLineKind::kOther;
  std::string_view channel;     // kJoin, kMessage: without '#'
  std::string_view text;        // kNick: the nick; kMessage: the message;
                                // kCapabilities: the list asked for
  std::string_view parentId{};  // kMessage: the message it answers, if any
  friend bool operator==(const BotLine&, const BotLine&) = default;
};

// True when `line` is "PASS " and `password`, compared in a time that does
// not depend on where they differ.
bool PasswordMatches(std::string_view line, std::string_view password);

// Recognises "CAP REQ :list", "PASS ...", "NICK nick", "JOIN #channel",
// exactly kKeepAliveReply without "\r\n", and "PRIVMSG #channel :text",
// also after "@reply-parent-msg-id=id "; anything else is kOther.
BotLine ParseBotLine(std::string_view line);

// Cuts a byte stream into lines without "\n" or "\r\n". A line longer than
// the bound is kept up to it, the rest dropped, and marked overlong.
class LineSplitter {
 public:
  struct Piece {
    std::string text;
    bool overlong = false;
    friend bool operator==(const Piece&, const Piece&) = default;
  };

  explicit LineSplitter(size_t limit) : limit_(limit) {}

  // Adds bytes of the stream; the lines they complete are queued.
  void Feed(std::string_view bytes);
  // The stream has ended: an unterminated last line is queued too.
  void Finish();

  bool empty() const { return lines_.empty(); }
  // The oldest queued line; the queue must not be empty.
  Piece Take();

 private:
  void endLine();

  size_t limit_;
  std::string partial_;  // up to limit_ + 1 bytes: room for a final '\r'
  bool overlong_ = false;
  std::deque<Piece> lines_;
};

// The chat column's line for the bot's message `text` (after kChatPrefix,
// without "\n"): "<nick> text", its control bytes made visible. A card's
// reply, any message but the pause's and the resume's notices (with or
// without the repeat mark), is in kCardStyle when `colours`, so that it
// stands out as the card does on the bot's console.
std::string BotMessageLine(std::string_view nick, std::string_view text,
                           bool colours);

// The relay of the bot's console output.
struct BotOutput {
  std::string pending;   // bytes of an unfinished line
  bool midLine = false;  // the start of the current line was shown already
};

// Returns what to show for `bytes` of the bot's console output: every line
// starts with kBotPrefix, and the colour reset the bot writes after a line's
// "\n" is shown with that line, so the prefix never takes a line's colour.
// An unfinished line is held back up to kMaxRelayLineBytes; `end` (the bot's
// output has ended) shows it, followed by "\n".
std::string RelayBotOutput(BotOutput& relay, std::string_view bytes, bool end);

}  // namespace chorusdeck::practice
