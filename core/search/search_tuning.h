// The judgements of whether required literals or a short clue are worth
// using as a prefilter in front of the expression.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnik::core {

using NeedleSet = std::vector<std::string>;

class SearchTuning {
 public:
  // 1 to 16 literals, each longer than one UTF-16 code unit.
  static bool AcceptLiterals(const std::vector<std::string>& literals);
  // Among sets of 1 to 4 needles not all too common: the one whose longest
  // needle is longest, then the one with fewer needles, then the earliest.
  static std::optional<NeedleSet> ChooseShortClue(const std::vector<NeedleSet>& sets);
  // A single byte that occurs on most text lines (space, tab, < > " = /,
  // digits, and e t a o i n s r).
  static bool IsTooCommon(const std::string& needle);
};

}  // namespace tarnik::core
