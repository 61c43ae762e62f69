// How a search uses a container's line shapes: the pattern's verdict for every
// shape id, judged once, so the range loop takes lines of a deciding shape as
// hits or non-hits without matching them and skips runs of such lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "container/format/skeleton_index.h"
#include "container/format/skeleton_pattern.h"

namespace tarnik::qor {

class SkeletonPlan {
 public:
  SkeletonPlan(std::shared_ptr<skeleton::SkeletonIndex> index, std::vector<skeleton::SkeletonVerdict> verdicts,
               int32_t max_block_lines);

  skeleton::SkeletonIndex& Index() const { return *index_; }
  // One verdict per possible 16-bit shape id.
  std::span<const skeleton::SkeletonVerdict> Verdicts() const { return verdicts_; }
  skeleton::SkeletonVerdict VerdictOf(uint16_t id) const { return verdicts_[id]; }
  // The largest line count of any block: the size of an id buffer.
  int32_t MaxBlockLines() const { return max_block_lines_; }

  // The position just after n more LF bytes of bytes[0, length) from p, or -1
  // when fewer are left; `count` receives the LF bytes passed.
  static int64_t SkipLines(std::span<const std::byte> bytes, int64_t length, int64_t p, int64_t n, int64_t& count);

 private:
  std::shared_ptr<skeleton::SkeletonIndex> index_;
  std::vector<skeleton::SkeletonVerdict> verdicts_;
  int32_t max_block_lines_;
};

}  // namespace tarnik::qor
