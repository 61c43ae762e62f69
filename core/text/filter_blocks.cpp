/*
 * Walks the hits once, keeping a single open block that either grows to take in the next hit's
 * context or is stored and replaced.
 */
#include "core/text/filter_blocks.h"

#include <algorithm>

#include "runtime/errors.h"

namespace tarnik::core {

std::string FilterBlock::ToString() const {
  std::string hits;
  for (size_t i = 0; i < HitLines.size(); ++i) hits += (i ? ", " : "") + std::to_string(HitLines[i]);
  return "FilterBlock { StartLine = " + std::to_string(StartLine) + ", EndLine = " + std::to_string(EndLine) +
         ", HitLines = [" + hits + "], LineCount = " + std::to_string(LineCount()) + " }";
}

std::vector<FilterBlock> FilterBlocks::Build(std::span<const int64_t> hit_lines, int32_t context_n,
                                             int64_t total_lines) {
  if (context_n < 0) throw ArgumentOutOfRangeError("contextN");
  std::vector<FilterBlock> blocks;
  // Without lines, the clamp below would get an upper bound of -1, under its lower one.
  if (hit_lines.empty() || total_lines <= 0) return blocks;
  bool open = false;
  FilterBlock current;
  for (int64_t h : hit_lines) {
    h = std::clamp<int64_t>(h, 0, total_lines - 1);
    // Clamping can create duplicates too: hits -3 and 0 both become 0. Only the last hit is
    // compared, which relies on ascending input.
    if (open && !current.HitLines.empty() && current.HitLines.back() == h) continue;
    int64_t start = std::max<int64_t>(0, h - context_n);
    int64_t end = std::min<int64_t>(total_lines - 1, h + context_n);
    if (!open) {
      current = FilterBlock{start, end, {}};
      open = true;
    } else if (current.EndLine + 1 < start) {
      blocks.push_back(std::move(current));
      current = FilterBlock{start, end, {}};
    } else {
      current.EndLine = std::max(current.EndLine, end);
    }
    current.HitLines.push_back(h);
  }
  blocks.push_back(std::move(current));
  return blocks;
}

}  // namespace tarnik::core
