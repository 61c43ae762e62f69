// What a search reports on standard error after its result: the engine's
// notices, one summary line (results, seconds, container created or
// reused), a note for every stage that re-read the container or joined by
// line numbers, and a warning when a limit cut the result off. Every line
// begins with "zkt: "; one language per run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "investigation/investigation_result.h"

namespace tarnik::qor::cli {

class RunReport {
 public:
  // The tally's cap on distinct values.
  static constexpr int64_t kTallyLimit = 200000;

  // The report of the pipeline road, in order, each line complete.
  static std::vector<std::string> PipelineLines(const investigation::InvestigationResult& result, bool created,
                                                double seconds, int32_t hit_limit, bool japanese);
  // The one line of the streaming road.
  static std::string StreamingSummary(int64_t count, double seconds, bool created, bool japanese);
  // The report of the streaming road: its summary, then the note on lines
  // tested on their head only when there were any.
  static std::vector<std::string> StreamingLines(int64_t count, double seconds, bool created, int64_t head_only_lines,
                                                 bool japanese);

  static std::string Summary(const investigation::InvestigationResult& result, bool created, double seconds,
                             bool japanese);
  // Stage i (1-based) matched by line numbers / re-read ranges; without
  // the "zkt: " prefix.
  static std::string JoinedNote(int32_t i, const investigation::StageTiming& timing, bool japanese);
  static std::string RereadNote(int32_t i, const investigation::StageTiming& timing, bool japanese);
  static std::string RereadWhy(const investigation::StageTiming& timing, bool japanese);
  static std::string HitLimitMessage(int32_t hit_limit, bool japanese);
  // The expression saw only the first 64 KiB of `lines` lines longer than
  // that; without the "zkt: " prefix.
  static std::string HeadOnlyNote(int64_t lines, bool japanese);
  // The lines of a run's stages tested on their head only, summed.
  static int64_t HeadOnlyLines(const investigation::InvestigationResult& result);
  static std::string TallyLimitMessage(bool japanese);
};

}  // namespace tarnik::qor::cli
