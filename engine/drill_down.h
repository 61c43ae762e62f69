// Narrows the hits of an earlier search by a further one without scanning the
// whole input again: by matching the earlier hits' texts directly, or by
// rescanning only the lines around them, and for an inverted stage by dropping
// the earlier hits that have a rescan hit nearby.
//
// An inverted stage's limit applies to the lines it keeps, not to the lines it
// excludes: the rescan that finds the excluded term runs without a hit limit
// (so every exclusion applies), and the limit cuts what ExcludeWithin keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/search/search_options.h"
#include "core/text/sparse_line_index.h"
#include "engine/parallel_search_service.h"
#include "runtime/cancellation.h"

namespace tarnik::core {
class TextEncoding;
}

namespace tarnik::qor {

class BulkLineReader;

// The earlier hits that remain after narrowing, with their lines and texts.
struct NarrowResult {
  std::vector<int64_t> Hits;
  std::vector<int64_t> Lines;
  std::vector<std::string> Texts;
  bool Truncated = false;  // more lines than the limit would remain
  bool operator==(const NarrowResult&) const = default;
  std::string ToString() const;
};

class DrillDown {
 public:
  // The earlier hits whose texts match (do not match, with invert), at most
  // the options' hit limit of them; nothing when the texts cannot decide
  // (context lines asked for, lines or texts absent or not one per hit, or a
  // text a scan would not have matched whole), and the caller rescans.
  static std::optional<NarrowResult> NarrowByTexts(std::span<const int64_t> hits,
                                                   const std::vector<int64_t>* lines,
                                                   const std::vector<std::string>* texts, int32_t context,
                                                   const core::TextEncoding& encoding,
                                                   const core::SearchOptions& options, bool invert,
                                                   const CancellationToken& cancel);

  // Byte ranges of the earlier hit lines widened by `context` lines on each
  // side, windows that overlap or touch merged, for ScanRangesAsync. Raises
  // ArgumentOutOfRangeError("contextN") for a negative context.
  static std::vector<BlockRange> BlockRangesWithLines(const BulkLineReader& reader,
                                                      std::span<const int64_t> hit_lines, int32_t context,
                                                      int64_t total_lines, int64_t total_bytes,
                                                      const core::ProgressSink& progress,
                                                      const CancellationToken& cancel);

  struct Kept {
    std::vector<int64_t> Hits;
    std::vector<int64_t> Lines;
    bool operator==(const Kept&) const = default;
  };
  // The hits with no other line within n lines of theirs; both line lists
  // ascending.
  static Kept ExcludeWithin(std::span<const int64_t> hits, std::span<const int64_t> hit_lines,
                            std::span<const int64_t> other_lines, int32_t n);
};

}  // namespace tarnik::qor
