// zkt_search and zkt_count: open an existing container read-only, run the
// pipeline, remember the result for later pages and cut what is returned to
// the per-answer budget.
#include <algorithm>

#include "engine/pipeline_rules.h"
#include "mcp/zkt_tools.h"

namespace tarnik::qor::mcp {
namespace {

constexpr int64_t kInt32Max = 2147483647;

void Validate(const ToolArgs& args, const std::vector<investigation::StagePtr>& stages) {
  investigation::PipelineRuleResult rule = investigation::PipelineRules::Validate(investigation::PipelineSpec(stages));
  if (!rule.Ok()) throw args.Invalid(*rule.ErrorJa);
}

}  // namespace

Json ZktTools::Search(const Json& arguments) {
  ToolArgs args(arguments, "zkt_search", {"source", "files", "stages", "context", "mask", "limit", "maxBytes", "offset"});
  std::string path = Source(args);
  std::vector<investigation::StagePtr> stages = ParseStages(args);
  int64_t context = args.Int("context", 0, kMaxContext).value_or(0);
  auto masker = ParseMask(args);
  int64_t limit = std::min<int64_t>(limits_.MaxLines, args.Int("limit", 0, kInt32Max).value_or(limits_.MaxLines));
  int64_t bytes = std::min<int64_t>(limits_.MaxBytes, args.Int("maxBytes", 1024, kInt32Max).value_or(limits_.MaxBytes));
  int64_t offset = args.Int("offset", 0, kInt32Max).value_or(0);
  Validate(args, stages);
  (void)path, (void)context, (void)limit, (void)bytes, (void)offset;
  throw UnsupportedError("zkt_search: 検索はまだ使えません");
}

Json ZktTools::Count(const Json& arguments) {
  ToolArgs args(arguments, "zkt_count", {"source", "files", "stages", "key", "top", "sort", "mask", "offset"});
  int64_t offset = args.Int("offset", 0, kInt32Max).value_or(0);
  std::string path = Source(args);
  std::vector<investigation::StagePtr> stages = ParseStages(args);
  std::string key = args.Required("key");
  int64_t top = std::min<int64_t>(limits_.MaxLines, args.Int("top", 1, kInt32Max).value_or(kDefaultTop));
  std::string sort = args.Str("sort").value_or("count");
  if (sort != "count" && sort != "value") throw args.Invalid("sort は count か value です");
  auto masker = ParseMask(args);
  Validate(args, stages);
  std::vector<investigation::StagePtr> counted = stages;
  counted.push_back(investigation::MakeStage<investigation::UniqStage>(key));
  Validate(args, counted);
  (void)offset, (void)path, (void)top;
  throw UnsupportedError("zkt_count: 集計はまだ使えません");
}

}  // namespace tarnik::qor::mcp
