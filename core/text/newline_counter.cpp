/*
 * Counts the bytes equal to one value, giving long spans to the block helpers and the remaining
 * tail to a plain loop.
 */
#include "core/text/newline_counter.h"

#include <cstring>

#include "runtime/byte_scan.h"
#include "runtime/cpu_features.h"

namespace tarnik::core {

int64_t NewlineCounter::Count(std::span<const std::byte> span) { return CountByte(span, 10); }

int64_t NewlineCounter::CountByte(std::span<const std::byte> span, uint8_t value) {
  const auto* p = reinterpret_cast<const uint8_t*>(span.data());
  size_t n = span.size();
  int64_t total = 0;
  size_t i = 0;
#if defined(__x86_64__)
  // The helper returns how many bytes it covered; the later stages go on from i.
  if (n >= 128 && HasAvx2()) i = CountEqualIn128s(p, n, value, total);
#endif
  if (n - i >= 64) i += CountEqualIn64s(p + i, n - i, value, total);
  for (; i < n; ++i) total += p[i] == value;
  return total;
}

}  // namespace tarnik::core
