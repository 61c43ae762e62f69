/*
 * Turns a search stage into search options, rewriting the pattern as an expression when whole
 * words are wanted.
 */
#include "investigation/search_patterns.h"

#include "core/search/search_service.h"

namespace tarnik::qor::investigation {

core::SearchOptions SearchPatterns::OptionsOf(const GrepStage& grep, std::optional<int32_t> max_hits,
                                              const core::SearchSettings& settings) {
  const core::SearchOptions options{grep.Pattern, grep.Regex, grep.IgnoreCase, max_hits, settings};
  return grep.Word ? WordMatch(options) : options;
}

core::SearchOptions SearchPatterns::WordMatch(const core::SearchOptions& options) {
  if (options.Pattern.empty()) return options;
  core::SearchOptions word = options;
  // The group keeps an alternation together: a|b becomes \b(?:a|b)\b, whereas without it each \b
  // would bind to one branch only.
  const std::string inner =
      options.UseRegex ? "(?:" + options.Pattern + ")" : core::SearchService::Escape(options.Pattern);
  word.Pattern = "\\b" + inner + "\\b";
  word.UseRegex = true;
  return word;
}

}  // namespace tarnik::qor::investigation
