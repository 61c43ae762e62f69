// Block skipping: before a container is sharded, its trigram marks rule out
// blocks that cannot hold the search's literals, and its line shapes decide
// whole runs of lines, so only blocks that may hold a hit are decompressed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/format/block_marks.h"
#include "core/search/search_options.h"
#include "core/text/byte_source.h"
#include "core/text/line_separator.h"
#include "engine/parallel_search_service.h"
#include "engine/scan_hits.h"
#include "engine/skeleton_plan.h"
#include "runtime/cancellation.h"

namespace tarnik::qor {

// What block skipping decided: the ranges to read, one per block, and the line
// shapes' verdicts when the shapes were used (null for a marks-only plan).
struct ExtraPlan {
  std::shared_ptr<const SkeletonPlan> Skeleton;
  std::vector<BlockRange> Ranges;
};

// Per container block: may hold a hit of its own; may hold one at all (its
// last line runs into later blocks).
struct MarksVerdicts {
  std::vector<uint8_t> Own;
  std::vector<uint8_t> Candidate;
};

class BlockSkipping {
 public:
  // The blocks of a container that can hold a hit, from its marks and line
  // shapes; nothing when no shortcut applies (not a container, not UTF-8 with
  // one-byte LF ends, sections off or missing, or too little saved).
  static std::optional<ExtraPlan> ExtraRanges(core::IByteSource& source, int32_t start,
                                              const core::TextEncoding& encoding, const core::SearchOptions& options,
                                              const core::LineSeparator& separator, bool invert,
                                              const CancellationToken& cancel);
  // The same for the text a whole-text scan's request names.
  static std::optional<ExtraPlan> ExtraRanges(const ScanRequest& request, const core::LineSeparator& separator) {
    return ExtraRanges(request.Source, request.Start, request.Encoding, request.Options, separator, request.Invert,
                       request.Cancel);
  }

  // A planned scan: the plan's ranges in up to `shard_count` groups.
  static ScanHits ScanBySkeletonAsync(const core::LineScan& scan, int32_t shard_count, int64_t text_budget,
                                      const SkeletonPlan* plan, std::span<const BlockRange> ranges);

  // The share (0 to 1) of the source a plan would read, or nothing without one.
  static std::optional<double> ExtraCoverage(core::IByteSource& source, int32_t start,
                                             const core::TextEncoding& encoding, const core::SearchOptions& options,
                                             bool invert, const CancellationToken& cancel);

  // Whether the container's line shapes alone decide all but at most one line
  // in a hundred for the pattern. False when anything is missing, or when
  // the settings turn the extra sections off.
  static bool SkeletonDecidesLines(const std::string& container_path, const std::string& pattern, bool is_regex,
                                   const core::SearchSettings& settings = {});

  // Tests every block's marks against the clues.
  static MarksVerdicts TestMarks(skeleton::BlockMarks::Index& index, const skeleton::BlockMarks::Clues& clues,
                                 int32_t block_size, int64_t length, const CancellationToken& cancel);

  // A shape plan for the container, limited to the candidate blocks when
  // flags are given, or nothing when the shapes do not pay.
  static std::optional<ExtraPlan> SkeletonRanges(CompressedByteSource& source, int32_t start,
                                                 const core::SearchOptions& options, bool invert,
                                                 const std::vector<uint8_t>* candidate,
                                                 const CancellationToken& cancel);
};

}  // namespace tarnik::qor
