// The order rules of a pipeline: which stage may follow which shape of
// result, decided before anything is read, with every refusal worded in
// Japanese and English. Refusals are values, never failures.
#pragma once

#include <optional>
#include <string>

#include "engine/pipeline_stage.h"
#include "runtime/message_pair.h"

namespace tarnik::qor {

struct PipelineRuleResult {
  std::optional<MessagePair> Error;
  // The shape after the stage (or the pipeline); on refusal the shape before.
  PipelineShape Shape = PipelineShape::Lines;

  bool Ok() const { return !Error.has_value(); }
};

class PipelineRules {
 public:
  // One stage at zero-based `index` after a result of `shape`.
  static PipelineRuleResult Apply(PipelineShape shape, const PipelineStage& stage, int32_t index);
  // The search whose capture groups feed the -format stage at `index`: the
  // nearest earlier non-inverted expression search, when it has a group.
  static const GrepStage* FormatSource(const PipelineSpec& spec, int32_t index);
  // The whole pipeline.
  static PipelineRuleResult Validate(const PipelineSpec& spec);

  // Capture groups of a dialect pattern after normalisation, not counting
  // the whole match; 0 for a pattern that does not compile.
  static int32_t GroupCountOf(const std::string& pattern);
};

}  // namespace tarnik::qor
