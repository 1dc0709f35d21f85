// The chat's line patterns (chat/handler.h) compiled by RE2, for the tests
// and fuzzers that hold the hand matchers to them. Only they link RE2.
#pragma once

#include <re2/re2.h>

#include <string_view>

#include "chat/handler.h"

namespace chorusdeck::testing {

// Latin-1: the lines are bytes, so '.' takes any byte but '\n' and a text
// that is not valid UTF-8 still matches.
inline RE2::Options LinePatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// MsgRegex and CmdRegex as RE2 objects, each compiled once (the fuzzers ask
// for them on every input); ok() is false for one that does not compile.
inline const RE2& MsgPattern() {
  static const RE2 pattern(re2::StringPiece(MsgRegex.data(), MsgRegex.size()),
                           LinePatternOptions());
  return pattern;
}
inline const RE2& CmdPattern() {
  static const RE2 pattern(re2::StringPiece(CmdRegex.data(), CmdRegex.size()),
                           LinePatternOptions());
  return pattern;
}

}  // namespace chorusdeck::testing
