// The measures behind handing a heavy regular-expression run to the viewer:
// the search plan an expression gets, cheap estimates of how much text an
// input holds, the clue density of a file's head, the switch that turns the
// hand-off off, and the trace of a hand-off (ZK_TRACE=1).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/start_info.h"
#include "core/search/search_options.h"
#include "core/search/search_plan.h"

namespace tarnik::qor::cli {

class CompiledRegexRoute {
 public:
  // Only texts larger than this are handed over (256 MiB and more).
  static constexpr int64_t kSizeThreshold = 0x0FFFFFFF;
  // A compressed file is estimated at its size times this.
  static constexpr int64_t kExpansionFactor = 8;
  // Bytes of a file's head sampled for the clue density.
  static constexpr int32_t kHeadSample = 8 * 1024 * 1024;
  // A sample with fewer complete lines decides nothing.
  static constexpr int64_t kMinimumSampleLines = 1000;
  // Estimated lines of the whole file holding a clue from which the
  // prefilter no longer pays.
  static constexpr double kDenseClueLines = 300000;

  struct Sample {
    bool Ok = false;
    int64_t Lines = 0;
    int64_t ClueLines = 0;
    int64_t SampledBytes = 0;
    int64_t FileLength = 0;
    bool operator==(const Sample&) const = default;
  };
  // (known, bytes)
  using SizeFunction = std::function<std::pair<bool, int64_t>(const std::string&)>;

  // The UTF-8 plan of a regular-expression search without hit limit, as
  // `settings` prepare it. The plan keeps what it was prepared from alive.
  // Raises for a pattern that does not compile.
  static std::shared_ptr<const core::SearchPlan> PlanOf(const std::string& pattern, bool ignore_case,
                                                        const core::SearchSettings& settings = {});
  // The text size of one file: 0 when no file is there (or it cannot be
  // looked at), its length, times 8 when it is a compressed file.
  static int64_t Estimate(const std::string& path);
  // The sizes added in order, stopping once the threshold is passed.
  static int64_t TextBytes(const std::vector<std::string>& paths, const SizeFunction& size_of);
  // Whether an expression with a lookahead and a clue prefilter finds its
  // clue on so many lines of the file that the prefilter does not pay.
  static bool LookaheadCluesAreDense(const std::string& path, const std::string& pattern, bool ignore_case,
                                     int32_t sample_bytes, const core::SearchSettings& settings = {});
  // Counts the complete lines of the file's head and those holding a clue.
  static Sample SampleClues(const std::string& path, const core::SearchPlan& plan, int32_t sample_bytes);

  // For a traced run (ZK_TRACE=1): hands the viewer the moment of its start
  // in ZK_TRACE_SPAWN_AT (100-nanosecond ticks since 0001-01-01 UTC).
  static void MarkSpawn(StartInfo& start);
  // For a traced run: one "zk_trace: " line on standard error with the
  // seconds since this process started.
  static void TraceHandoffFinished(const std::string& who, const std::string& viewer_path);
};

}  // namespace tarnik::qor::cli
