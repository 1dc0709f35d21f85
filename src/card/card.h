// An answered card: the small record the reply desk makes once for every
// card reply written to the chat service, and hands to whoever listens (the
// overlay feed, the history file). A listener must return at once: it runs
// on the chat's own path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

namespace chorusdeck {

struct Card {
  std::uint64_t n = 0;  // 1 for the run's first answered card
  std::chrono::system_clock::time_point at{};
  std::string channel;
  std::string nick;   // the viewer as shown: the display name, else the login
  std::string login;  // the viewer's login, as the service names them
  std::string prompt;
  // The channel-point redemption the card answers; empty for a !card (or a
  // dock's deal).
  std::string redemption;
};

using CardListener = std::function<void(const Card&)>;

// The card's members, by their names in JSON: "n", "at" (UTC, RFC 3339),
// "channel", "nick", "login" and "prompt"; and "source": "redemption" for
// a redeemed card, left out for any other.
enum class CardMember { kN, kAt, kChannel, kNick, kLogin, kPrompt, kSource };

// The card as a JSON object on one line, with `members` in the order given.
// Bytes that are not UTF-8 (a bonus prompt need not be) become U+FFFD;
// nothing else is changed.
std::string CardJson(const Card& card,
                     std::initializer_list<CardMember> members);

}  // namespace chorusdeck
