/*
 * Finds a needle by testing two of its bytes, chosen once in the constructor, and comparing the
 * whole needle only where both agree. Where the platform allows, a search tests 32 starts at a
 * time, then 16, and a memchr loop finishes. The stages share the position i, so each takes over
 * where the one before stopped.
 */
#include "core/search/needle_searcher.h"

#include <cstring>

#include "core/search/ascii_case_fold.h"
#include "runtime/byte_scan.h"
#include "runtime/cpu_features.h"

namespace tarnik::core {

namespace {

#if defined(__x86_64__)
__attribute__((target("avx2"))) int64_t ScanAvx2(const uint8_t* data, int64_t length, int64_t& i,
                                                 const std::string& needle, int32_t p, int32_t q) {
  const int64_t n = static_cast<int64_t>(needle.size());
  const ByteSplat32 vp(static_cast<uint8_t>(needle[p]));
  const ByteSplat32 vq(static_cast<uint8_t>(needle[q]));
  // The last start of a step, i + 31, must leave room for n bytes. With length 99 and n = 5 this
  // is 63: steps run at 0 and 32, and starts from 64 are left to the caller.
  const int64_t last = length - n - 31;
  for (; i <= last; i += 32) {
    uint32_t mask = PairMask32(data + i + p, vp, data + i + q, vq);
    while (mask) {
      // Lowest bit first, so the leftmost match is returned.
      int k = __builtin_ctz(mask);
      mask &= mask - 1;
      if (std::memcmp(data + i + k, needle.data(), static_cast<size_t>(n)) == 0) return i + k;
    }
  }
  return -1;
}
#endif

}  // namespace

NeedleSearcher::NeedleSearcher(std::string needle) : needle_(std::move(needle)) {
  auto pos = AsciiCaseFold::AnchorPositions(needle_);
  rare_ = pos.Rarest;
  second_ = pos.Second;
}

int64_t NeedleSearcher::IndexOf(const uint8_t* data, int64_t length, int64_t from) const {
  const int64_t n = static_cast<int64_t>(needle_.size());
  if (from < 0) from = 0;
  if (n == 0) return from <= length ? from : -1;
  if (length - from < n) return -1;
  if (n == 1) {
    const void* hit = std::memchr(data + from, needle_[0], static_cast<size_t>(length - from));
    return hit ? static_cast<const uint8_t*>(hit) - data : -1;
  }
  // Positions are relative to `from` from here on.
  const uint8_t* base = data + from;
  const int64_t len = length - from;
  int64_t i = 0;
#if defined(__x86_64__)
  if (HasAvx2() && len >= 64) {
    int64_t r = ScanAvx2(base, len, i, needle_, rare_, second_);
    if (r >= 0) return from + r;
  }
#endif
  if constexpr (kByteScanSimd) {
    const ByteSplat16 vp(static_cast<uint8_t>(needle_[rare_]));
    const ByteSplat16 vq(static_cast<uint8_t>(needle_[second_]));
    for (; i <= len - n - 15; i += 16) {
      uint32_t mask = PairMask16(base + i + rare_, vp, base + i + second_, vq);
      while (mask) {
        int k = __builtin_ctz(mask);
        mask &= mask - 1;
        if (std::memcmp(base + i + k, needle_.data(), static_cast<size_t>(n)) == 0) return from + i + k;
      }
    }
  }
  // Short data and the tail: jump between occurrences of the rarest byte.
  const uint8_t rare_byte = static_cast<uint8_t>(needle_[rare_]);
  while (i <= len - n) {
    // Looks only where the rare byte of a start that still fits can be, which is len - n - i + 1
    // places. Subtracting rare_ turns the hit back into a start.
    const void* hit = std::memchr(base + i + rare_, rare_byte, static_cast<size_t>(len - n - i + 1));
    if (!hit) return -1;
    int64_t s = static_cast<const uint8_t*>(hit) - base - rare_;
    if (std::memcmp(base + s, needle_.data(), static_cast<size_t>(n)) == 0) return from + s;
    i = s + 1;
  }
  return -1;
}

}  // namespace tarnik::core
