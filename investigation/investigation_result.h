// What one run of a pipeline gives back: the final result in the shape of its
// last stage, the notes and limit flags for the user, and one timing (and, on
// request, one snapshot) per stage. Writers, summaries, the viewer hand-off
// and the agent server all read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/pipeline_stage.h"
#include "investigation/format_record.h"
#include "investigation/line_refs.h"
#include "investigation/tally_result.h"
#include "runtime/message_pair.h"

namespace tarnik::qor::investigation {

// How one stage went. Updated by copying with changed members.
struct StageTiming {
  StagePtr Stage;
  std::chrono::nanoseconds Elapsed{0};
  StageRead Read = StageRead::None;
  RereadReason Reason = RereadReason::None;
  // Line distance used when earlier hits were joined or widened.
  int32_t Context = 0;
  // Byte ranges scanned by a range read, and their total bytes.
  int64_t RangeCount = 0;
  int64_t RangeBytes = 0;
  // Container blocks decompressed during the stage; -1 when the input is not
  // read through a container.
  int64_t BlocksDecompressed = -1;
  // Cost of the hit texts a first search kept: per text its encoded bytes
  // plus 32; -1 when none were kept.
  int64_t TextBytes = -1;
  // Lines longer than 64 KiB that the stage's expression tested on their
  // first 64 KiB only (a match further on is not found).
  int64_t HeadOnlyLines = 0;

  // Stages compare by value.
  bool operator==(const StageTiming& other) const;
  std::string ToString() const;
};

// A stage's own result, kept only when asked for (the viewer hand-off).
// Stages with nothing to show leave it empty.
struct StageSnapshot {
  std::vector<int64_t> Hits;
  std::vector<int64_t> Lines;
  std::optional<TallyResult> Tally;
  // Set by a seq stage that searched within earlier hits.
  std::optional<std::vector<std::vector<OffsetLine>>> Sequences;
  // Whether this stage's search stopped at the hit limit (head and tail
  // carry the last search's value).
  bool Truncated = false;

  bool operator==(const StageSnapshot&) const = default;
};

struct InvestigationResult {
  // Never SortedLines: sorted lines are Lines with SortedByKey.
  PipelineShape Shape = PipelineShape::Lines;
  // Byte offset of each result line's start, and its zero-based line.
  std::vector<int64_t> Hits;
  std::vector<int64_t> Lines;
  bool SortedByKey = false;
  // Lines of context to print around each hit.
  int32_t OutputContext = 0;
  // Parallel to Hits; only for Lines whose texts were kept.
  std::optional<std::vector<std::string>> Texts;
  std::vector<TallyEntry> Ranking;
  int64_t RankingTotal = 0;
  // Per sequence the zero-based line of each word, in word order.
  std::vector<std::vector<int64_t>> Sequences;
  std::vector<LineBlock> Blocks;
  // Parallel to Blocks; only set by a search over blocks.
  std::optional<std::vector<ByteRange>> BlockBytes;
  // Lines inside the kept blocks that matched the last search over blocks.
  std::vector<int64_t> BlockHitLines;
  std::vector<FormatRecord> Records;
  std::vector<MessagePair> Notices;
  // Some stage stopped at a limit (hit limit or tally cap).
  bool Truncated = false;
  bool HitLimitReached = false;
  bool TallyLimitReached = false;
  // One per stage when the caller asked for them.
  std::optional<std::vector<StageSnapshot>> Stages;
  // One per stage, in stage order.
  std::vector<StageTiming> Timings;

  // Result items for the shape: ranking rows, sequences, blocks, records,
  // else hits.
  int64_t Count() const;
};

}  // namespace tarnik::qor::investigation
