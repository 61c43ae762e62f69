// The search options of a search stage, whole words included: every place
// that searches for a stage's pattern makes its options here.
#pragma once

#include <cstdint>
#include <optional>

#include "core/search/search_options.h"
#include "engine/pipeline_stage.h"

namespace tarnik::qor::investigation {

class SearchPatterns {
 public:
  // The stage's pattern, expression flag and case flag with `max_hits`;
  // whole words when the stage asks; searched as the run's `settings` say.
  static core::SearchOptions OptionsOf(const GrepStage& grep, std::optional<int32_t> max_hits,
                                       const core::SearchSettings& settings = {});
  // "\b" around the pattern (a group for an expression, the escaped text for
  // a literal), as an expression; case flag and hit limit kept. An empty
  // pattern is left as it is.
  static core::SearchOptions WordMatch(const core::SearchOptions& options);
};

}  // namespace tarnik::qor::investigation
