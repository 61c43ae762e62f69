// Runs a validated pipeline over one opened, line-indexed input and returns
// one InvestigationResult. It decides how every search gets its lines (the
// hits collected while the container was built, a sharded scan of the whole
// text, one shard when only the first N hits matter, a next search made in
// advance and joined by line distance, the texts already held, or a rescan
// of the ranges around earlier hits) and runs the stages that reshape a
// result. Synchronous; parallel inside the scans and line reads it calls.
//
// Sources by concern: investigation_engine.cpp (set-up and searches),
// search_tally.cpp (a first search that counts its hits for the tally after
// it), result_shaping.cpp (head, tail, sort, tally, seq, range, mask, format).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container/bulk_line_reader.h"
#include "core/text/document_session.h"
#include "engine/parallel_search_service.h"
#include "engine/pipeline_stage.h"
#include "investigation/investigation_result.h"
#include "investigation/line_refs.h"
#include "opening/opened_input.h"
#include "opening/run_context.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::investigation {

class InvestigationEngine {
 public:
  using Progress = std::function<void(const std::string&)>;
  // True for lines of merged parts that must be left out.
  using SkipLine = std::function<bool(int64_t line)>;
  // The merged part that holds a line; keeps range blocks inside one part.
  using PartOf = std::function<int32_t(int64_t line)>;

  struct RunOptions {
    // Told "[n/N] stage" before each stage.
    Progress OnProgress{};
    // Absent or not positive: no limit.
    std::optional<int32_t> HitLimit{};
    // Keep each stage's result in InvestigationResult::Stages.
    bool KeepStageSnapshots = false;
    // Bytes of hit text that may be kept.
    int64_t TextBudget = 0;
    // The hits collected while the container was built, for the first stage.
    const Prescan* BuildHits = nullptr;
    SkipLine IsSkipped{};
    PartOf PartOfLine{};
    // What the run's configuration says of joining, tallies and expressions.
    RunContext Context{};
  };

  // Raises ArgumentError (Japanese refusal, parameter "spec") for a pipeline
  // the order rules refuse, InvalidOperationError "session is not indexed"
  // without a line index, CancelledError, and the scans' and readers' errors.
  static InvestigationResult RunAsync(core::DocumentSession& session, const PipelineSpec& spec,
                                      const RunOptions& options, const CancellationToken& cancel);

  // What a search over blocks keeps.
  struct BlockFilterResult {
    std::vector<LineBlock> Blocks;
    // Matching lines inside kept blocks, ascending.
    std::vector<int64_t> HitLines;
    int32_t RangeCount = 0;
    int64_t RangeBytes = 0;
    std::vector<ByteRange> Bytes;
    bool operator==(const BlockFilterResult&) const = default;
  };

  // Every line of each block in block order (a line in two blocks twice):
  // (line numbers, texts).
  static std::pair<std::vector<int64_t>, std::vector<std::string>> ReadBlockLines(
      const BulkLineReader& reader, const std::vector<LineBlock>& blocks, const CancellationToken& cancel);

  // Per block: the offset of its first line, the offset of the line after its
  // last (or `text_end` at the last line), and its first line.
  static std::vector<BlockRange> BlockByteRanges(const BulkLineReader& reader, const std::vector<LineBlock>& blocks,
                                                 int64_t total_lines, int64_t text_end,
                                                 const CancellationToken& cancel);

  // The join ceiling from a configured text (ZKQ_JOIN_MAX at start-up): a
  // positive 64-bit integer, else RunContext's default.
  static int64_t ParseJoinCeiling(const char* text);

  // Helpers of the later searches, public for their tests.

  // Indices of the `other` lines that lie within `context` lines of some
  // current line; both ascending.
  static std::vector<size_t> WithinWindows(const std::vector<int64_t>& current, const std::vector<int64_t>& other,
                                           int32_t context);
  // The texts of the hits that survive (`kept` a subsequence of `hits`).
  static std::vector<std::string> Subsequence(const std::vector<int64_t>& hits, const std::vector<std::string>& texts,
                                              const std::vector<int64_t>& kept);
};

}  // namespace tarnik::qor::investigation
