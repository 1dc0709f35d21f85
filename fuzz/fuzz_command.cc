// Fuzzes the command parse of a chat message's text against a plain
// reference matcher and against the pattern it stands for, CmdRegex run by
// RE2: the same word, as a view into the text, naming the same commands in
// any letter case.
#include <re2/re2.h>

#include <cstdint>
#include <string_view>

#include "chat/handler.h"
#include "chat_checks.h"
#include "settings/settings.h"
#include "support/line_patterns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace chorusdeck;
  using namespace chorusdeck::fuzzing;
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  const auto cmd = ParseCommand(msg);
  re2::StringPiece word;
  const bool matches = RE2::PartialMatch(
      re2::StringPiece(msg.data(), msg.size()), testing::CmdPattern(), &word);
  check(cmd.has_value() == matches, "ParseCommand disagrees with CmdRegex");
  if (cmd) {
    check(cmd->data() == word.data() && cmd->size() == word.size(),
          "ParseCommand gives another word than CmdRegex");
  }
  const auto want = referenceCommand(msg);
  check(cmd.has_value() == want.has_value(),
        "ParseCommand disagrees with the reference matcher");
  if (cmd) {
    check(inside(*cmd, msg), "the command lies outside the text");
    check(cmd->data() == want->data() && cmd->size() == want->size(),
          "ParseCommand gives another word");
    for (const std::string_view command : {"card", "tbdown", "karte"}) {
      check(SameCommand(*cmd, command) == referenceIsCommand(*want, command),
            "SameCommand disagrees with the reference");
    }
  }
  return 0;
}
