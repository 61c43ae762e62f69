/*
 * Decides which literal sets may stand in front of the expression as a prefilter, either by
 * vetting one set or by choosing among several.
 */
#include "core/search/search_tuning.h"

#include <algorithm>
#include <string_view>

#include "core/search/regex_syntax.h"

namespace tarnik::core {

bool SearchTuning::AcceptLiterals(const std::vector<std::string>& literals) {
  if (literals.empty() || literals.size() > 16) return false;
  for (const auto& l : literals)
    if (RegexSyntax::Utf16Length(l) <= 1) return false;
  return true;
}

bool SearchTuning::IsTooCommon(const std::string& needle) {
  static constexpr std::string_view kCommon = " \t<>\"=/0123456789etaoinsr";
  return needle.size() == 1 && kCommon.find(needle[0]) != std::string_view::npos;
}

std::optional<NeedleSet> SearchTuning::ChooseShortClue(const std::vector<NeedleSet>& sets) {
  const NeedleSet* best = nullptr;
  size_t best_longest = 0;
  for (const auto& set : sets) {
    if (set.empty() || set.size() > 4) continue;
    // One uncommon needle keeps a set: {"e", "q"} passes, {"e", "t"} does not.
    if (std::all_of(set.begin(), set.end(), [](const std::string& n) { return IsTooCommon(n); })) continue;
    size_t longest = 0;
    for (const auto& n : set) longest = std::max(longest, n.size());
    // With {"ab", "c"} before {"xy"}, both longest needles have 2 bytes and the smaller set wins;
    // a full tie keeps the earlier.
    if (!best || longest > best_longest || (longest == best_longest && set.size() < best->size())) {
      best = &set;
      best_longest = longest;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace tarnik::core
