// The bookkeeping one parallel scan shares between its shard tasks: the merged
// result, the hit limit and the text budget every shard draws on (both kept
// in core/search beside the line searcher that counts against them), and the
// per-shard capture of line numbers and hit texts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/search/hit_limit.h"
#include "core/search/line_hit.h"

namespace tarnik::qor {

// The hits of one scan, in file order.
struct ScanHits {
  std::vector<int64_t> Offsets;  // first byte of each hit line
  std::vector<int64_t> Lines;    // line number of each hit, parallel to Offsets
  // The decoded text of each hit line without its line end; absent when no
  // budget was given, the budget ran out, or a hit line was only partly read.
  std::optional<std::vector<std::string>> Texts;
  bool Truncated = false;  // more hits than the limit exist
  // Lines longer than 64 KiB that the expression tested on their first
  // 64 KiB only (always 0 for a literal search).
  int64_t HeadOnlyLines = 0;

  // No hits: Texts empty when a budget was given, absent otherwise.
  static ScanHits Empty(bool with_texts);
  bool operator==(const ScanHits&) const = default;
  std::string ToString() const;
};

using core::HitLimit;
using core::HitSink;
using core::TextBudget;

// What one shard or range group records besides hit offsets. It belongs to one
// task; only the budget is shared.
struct HitCapture {
  // Texts are kept only when the budget is enabled; null means none.
  explicit HitCapture(TextBudget* budget);

  std::vector<int64_t> Lines;
  // Dropped for good the first time a text cannot be taken.
  std::optional<std::vector<std::string>> Texts;
  TextBudget* Budget;
};

}  // namespace tarnik::qor
