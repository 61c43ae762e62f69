#include "engine/skeleton_plan.h"

#include <algorithm>
#include <cstring>

#include "core/text/newline_counter.h"

namespace tarnik::qor {

SkeletonPlan::SkeletonPlan(std::shared_ptr<skeleton::SkeletonIndex> index,
                           std::vector<skeleton::SkeletonVerdict> verdicts, int32_t max_block_lines)
    : index_(std::move(index)), verdicts_(std::move(verdicts)), max_block_lines_(max_block_lines) {
  // Ids beyond the judged table are undecided.
  verdicts_.resize(65'536, skeleton::SkeletonVerdict::Undecided);
}

int64_t SkeletonPlan::SkipLines(std::span<const std::byte> bytes, int64_t length, int64_t p, int64_t n,
                                int64_t& count) {
  constexpr int64_t kStride = 512;
  count = 0;
  // Whole strides are counted at memory speed; only the stride holding the
  // n-th LF is walked byte by byte.
  while (length - p >= kStride) {
    const int64_t c = core::NewlineCounter::Count(bytes.subspan(static_cast<size_t>(p), kStride));
    if (count + c >= n) break;
    count += c;
    p += kStride;
  }
  while (count < n) {
    if (p >= length) return -1;
    const void* hit = std::memchr(bytes.data() + p, '\n', static_cast<size_t>(length - p));
    if (!hit) return -1;
    ++count;
    p = static_cast<const std::byte*>(hit) - bytes.data() + 1;
  }
  return p;
}

}  // namespace tarnik::qor
