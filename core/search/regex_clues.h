// Short clues of an expression that has no usable required literal: for
// each top-level item that must occur, the one to four short byte needles
// (a character's UTF-8 bytes, or leading UTF-8 bytes of class members) of
// which one must appear in every match.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/search_tuning.h"

namespace tarnik::core {

class RegexClues {
 public:
  // One needle set per required top-level item; nothing when the expression
  // cannot be analysed, an empty list when it yields no needle.
  static std::optional<std::vector<NeedleSet>> Candidates(std::string_view pattern);
  // A one-needle set of the text's UTF-8 bytes, or nothing when not byte-safe.
  static std::optional<NeedleSet> Clue(std::string_view text);
  // The needles of a character class whose members lie in [from, to).
  static std::optional<NeedleSet> ClassNeedles(std::string_view text, int64_t from, int64_t to);
};

}  // namespace tarnik::core
