// The engine's side of the line searcher: the sinks that collect, count or
// hand on one task's hits, the container's line shapes as the searcher
// consults them, and the search of one group of ranges or one shard through
// them. Included by the engine's scan sources only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/search/line_searcher.h"
#include "engine/forward_reader.h"
#include "engine/parallel_search_service.h"
#include "engine/scan_hits.h"
#include "engine/skeleton_plan.h"
#include "runtime/errors.h"

namespace tarnik::qor {

// A plan's line shapes, block by block.
class SkeletonShapes {
 public:
  explicit SkeletonShapes(const SkeletonPlan& plan)
      : plan_(plan), ids_(static_cast<size_t>(std::max(plan.MaxBlockLines(), 1))) {}

  void StartBlock(int32_t block) {
    auto& index = plan_.Index();
    const auto& counts = index.LineCounts();
    if (block < 0 || static_cast<size_t>(block) >= counts.size())
      throw ArgumentOutOfRangeError("blocks", "a planned range names no block of the line-shape index");
    block_lines_ = counts[static_cast<size_t>(block)];
    if (block_lines_ > static_cast<int64_t>(ids_.size())) ids_.resize(static_cast<size_t>(block_lines_));
    if (block_lines_ > 0) index.ReadIds(block, std::span<uint16_t>(ids_.data(), static_cast<size_t>(block_lines_)));
  }
  int64_t BlockLines() const { return block_lines_; }
  core::LineVerdict VerdictAt(int64_t k) const {
    return static_cast<core::LineVerdict>(plan_.VerdictOf(ids_[static_cast<size_t>(k)]));
  }
  static int64_t SkipLines(std::span<const std::byte> bytes, int64_t length, int64_t p, int64_t n, int64_t& count) {
    return SkeletonPlan::SkipLines(bytes, length, p, n, count);
  }

 private:
  const SkeletonPlan& plan_;
  std::vector<uint16_t> ids_;
  int64_t block_lines_ = 0;
};

// The offsets of the hits only (a scan that counts them).
struct OffsetSink {
  std::vector<int64_t>& Offsets;
  void Hit(const core::LineHit& hit) { Offsets.push_back(hit.Offset); }
};

// Offsets, line numbers and, while the budget lasts, decoded texts.
struct CaptureSink {
  std::vector<int64_t>& Offsets;
  HitCapture& Capture;
  const core::TextEncoding& Encoding;
  void Hit(const core::LineHit& hit) {
    Capture.Lines.push_back(hit.Line);
    if (Capture.Texts) {
      if (hit.Complete && Capture.Budget &&
          Capture.Budget->TryTake(static_cast<int64_t>(hit.Text.size()) + TextBudget::kPerText)) {
        Capture.Texts->push_back(Encoding.Decode(hit.Text));
      } else {
        if (Capture.Budget) Capture.Budget->MarkExhausted();
        Capture.Texts.reset();
      }
    }
    Offsets.push_back(hit.Offset);
  }
};

// Searches ascending ranges line by line into the sink. With a skeleton plan,
// ranges' Block must be set. Truncated = the limit stopped this call. The
// lines longer than the expression's window go to the prepared search's count.
template <typename Sink>
core::SearchOutcome SearchRanges(const core::LineScan& scan, std::span<const BlockRange> ranges, Sink& sink,
                                 const SkeletonPlan* plan = nullptr) {
  ForwardReader reader(*scan.Source, *scan.Cancel);
  core::LineScan reading = scan;
  reading.Read = [&reader](int64_t at, std::span<std::byte> room, int64_t end) { return reader.Read(at, room, end); };
  std::optional<SkeletonShapes> shapes;
  if (plan) shapes.emplace(*plan);
  core::LineSearcher<Sink, SkeletonShapes> searcher(reading, sink, shapes ? &*shapes : nullptr);
  const core::LineSearchResult result = searcher.Run(ranges);
  if (result.HeadOnlyLines > 0) scan.Search->AddHeadOnlyLines(result.HeadOnlyLines);
  return core::SearchOutcome{result.Hits, result.Stopped, true};
}

// One shard: moves both nominal cuts to line starts (numbering the first
// line with `line_of`), then searches what lies between them.
template <typename Sink>
core::SearchOutcome SearchShard(const core::LineScan& scan, const ShardCut& cut, const LineOf& line_of, Sink& sink) {
  const std::optional<BlockRange> range = ParallelSearchService::ShardRangeAsync(scan, cut, line_of);
  // Both cuts inside one line: the line belongs to an earlier shard.
  if (!range) return core::SearchOutcome{0, scan.Limit && scan.Limit->Reached(), true};
  return SearchRanges(scan, std::span<const BlockRange>(&*range, 1), sink);
}

}  // namespace tarnik::qor
