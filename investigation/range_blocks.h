// Cuts an input into line blocks that run from a start word through the
// middle words, in order, to an end word, and counts the starts that never
// became a block.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "investigation/line_refs.h"

namespace tarnik::qor::investigation {

class RangeBlocks {
 public:
  struct Result {
    std::vector<LineBlock> Blocks;
    // Starts that never became a block.
    int32_t Unclosed = 0;
    // Starts abandoned because the block grew past the line limit.
    int32_t TooLong = 0;
    bool operator==(const Result&) const = default;
  };
  using PartOf = std::function<int32_t(int64_t line)>;

  // Every list ascending; list 0 holds the start word, the last the end
  // word. A positive max_lines limits a block's length; part_of, when
  // given, keeps a block inside one part of a merged input.
  static Result Build(const std::vector<std::vector<int64_t>>& word_lines, int32_t max_lines, const PartOf& part_of);
};

}  // namespace tarnik::qor::investigation
