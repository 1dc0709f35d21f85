/*
 * Writes an answered card as one line of JSON, taking the members and their order from the
 * caller's list, so each listener can have its own selection from the same record.
 */
#include "card/card.h"

#include <nlohmann/json.hpp>

#include "times/times.h"

namespace chorusdeck {

std::string CardJson(const Card& card,
                     std::initializer_list<CardMember> members) {
  // The ordered variant keeps members as inserted; the library's default object would sort them by
  // name and lose the caller's order.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const CardMember member : members) {
    switch (member) {
      case CardMember::kN:
        object["n"] = card.n;
        break;
      case CardMember::kAt:
        object["at"] = UtcTime(card.at);
        break;
      case CardMember::kChannel:
        object["channel"] = card.channel;
        break;
      case CardMember::kNick:
        object["nick"] = card.nick;
        break;
      case CardMember::kLogin:
        object["login"] = card.login;
        break;
      case CardMember::kPrompt:
        object["prompt"] = card.prompt;
        break;
      case CardMember::kSource:
        // Only the fact of a redemption is written, not its id.
        if (!card.redemption.empty()) object["source"] = "redemption";
        break;
    }
  }
  // An indent of -1 keeps the object on one line. The library's default handler would throw on
  // invalid UTF-8.
  return object.dump(-1, ' ', false,
                     nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace chorusdeck
