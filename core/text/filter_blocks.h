// Turns hit line numbers and a context size into blocks of consecutive lines,
// merging blocks that overlap or touch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnik::core {

struct FilterBlock {
  int64_t StartLine = 0;
  int64_t EndLine = 0;  // inclusive
  std::vector<int64_t> HitLines;

  int64_t LineCount() const { return EndLine - StartLine + 1; }
  bool operator==(const FilterBlock&) const = default;
  std::string ToString() const;
};

class FilterBlocks {
 public:
  // hitLines ascending; a negative context raises ArgumentOutOfRangeError("contextN").
  static std::vector<FilterBlock> Build(std::span<const int64_t> hit_lines, int32_t context_n, int64_t total_lines);
};

}  // namespace tarnik::core
