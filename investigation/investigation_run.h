// The state one pipeline run carries from stage to stage, and the stages
// that act on it. Internal to the investigation engine: the searches live in
// investigation_engine.cpp, the result-shaping stages in result_shaping.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/bulk_line_reader.h"
#include "container/compressed_byte_source.h"
#include "core/search/search_options.h"
#include "core/text/document_session.h"
#include "engine/parallel_search_service.h"
#include "engine/scan_hits.h"
#include "investigation/investigation_engine.h"
#include "opening/run_context.h"
#include "investigation/tally_result.h"

namespace tarnik::qor::investigation {

class InvestigationRun {
 public:
  // The most distinct values a tally stage keeps.
  static constexpr int32_t kTallyCap = 200'000;

  InvestigationRun(core::DocumentSession& session, const PipelineSpec& spec,
                   const InvestigationEngine::RunOptions& options, const CancellationToken& cancel);

  InvestigationResult Run();

 private:
  // ---- searches (investigation_engine.cpp) ----
  void RunSearch(const GrepStage& stage);
  void SearchOverBlocks(const GrepStage& stage);
  void FirstSearch(const GrepStage& stage, const core::SearchOptions& options);
  void LaterSearch(const GrepStage& stage, const core::SearchOptions& options);
  void AfterSearch(const GrepStage& stage);
  // A first search followed by a tally, made in one pass that counts each
  // hit line as the scan finds it instead of keeping its text; false (and
  // nothing done) where that pass does not apply. In search_tally.cpp.
  bool SearchAndTally(const GrepStage& stage, const core::SearchOptions& options);
  std::optional<core::SearchOptions> JoinSecond(const GrepStage& stage, const core::SearchOptions& options);
  int64_t EstimateHits(const core::SearchOptions& options);
  int64_t TextBytesOf(const std::optional<std::vector<std::string>>& texts) const;
  // Cuts the kept lines of a later search to the hit limit; true when it cut.
  bool CutToLimit(const core::SearchOptions& options);
  // Keeps the current hits with no other line within `context` lines.
  void KeepWithoutNearby(const std::vector<int64_t>& other_lines, int32_t context);
  void SetHits(std::vector<int64_t> hits, std::vector<int64_t> lines, std::optional<std::vector<std::string>> texts);

  // ---- result-shaping stages (result_shaping.cpp) ----
  void RunShaping(const PipelineStage& stage);
  void HeadOrTail(int32_t count, bool head);
  void Sort(const SortStage& stage);
  void Uniq(const UniqStage& stage);
  void Seq(const SeqStage& stage);
  void Format(const FormatStage& stage);
  std::vector<ScanHits> ScanWords(const std::vector<std::string>& words, std::optional<int32_t> limit);

  // ---- set-up ----
  core::DocumentSession& session_;
  const PipelineSpec& spec_;
  InvestigationEngine::Progress progress_;
  CancellationToken cancel_;
  std::optional<int32_t> hit_limit_;
  bool keep_snapshots_;
  int64_t text_budget_;
  const Prescan* prescan_;
  InvestigationEngine::SkipLine skip_line_;
  InvestigationEngine::PartOf part_of_;
  RunContext context_;

  core::LineDocument& document_;
  int64_t total_lines_ = 0;
  int64_t text_end_ = 0;
  int32_t shards_ = 1;
  core::IByteSource* scan_source_ = nullptr;
  CompressedByteSource* container_ = nullptr;
  std::unique_ptr<BulkLineReader> reader_;
  LineOf line_of_;

  // ---- run state ----
  size_t index_ = 0;  // the stage being run
  PipelineShape shape_ = PipelineShape::Lines;
  std::optional<std::vector<int64_t>> hits_;  // absent until a search or head/tail made a list
  std::vector<int64_t> lines_;
  std::optional<std::vector<std::string>> texts_;
  int32_t previous_context_ = 0;
  int32_t output_context_ = 0;
  bool sorted_ = false;
  std::vector<TallyEntry> ranking_;
  int64_t ranking_total_ = 0;
  std::vector<std::vector<int64_t>> sequences_;
  std::vector<LineBlock> blocks_;
  std::optional<std::vector<ByteRange>> block_bytes_;
  std::vector<int64_t> block_hit_lines_;
  std::vector<FormatRecord> records_;
  std::vector<MessagePair> notices_;
  bool truncated_ = false;
  bool hit_limit_reached_ = false;
  bool tally_limit_reached_ = false;
  // Whether the current (or, for head and tail, the last) search stopped at
  // the hit limit.
  bool stage_truncated_ = false;
  // A next search made in advance, for the stage at joined_index_.
  std::optional<ScanHits> joined_;
  size_t joined_index_ = 0;
  // The tally counted by SearchAndTally, for the tally stage after it.
  std::optional<TallyResult> counted_tally_;

  StageTiming timing_;
  StageSnapshot snapshot_;
  std::optional<std::vector<StageSnapshot>> snapshots_;
  std::vector<StageTiming> timings_;
};

}  // namespace tarnik::qor::investigation
