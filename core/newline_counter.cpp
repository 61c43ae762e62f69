#include "core/newline_counter.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnik::core {

int64_t NewlineCounter::Count(std::span<const std::byte> span) { return CountByte(span, 10); }

int64_t NewlineCounter::CountByte(std::span<const std::byte> span, uint8_t value) {
  const auto* p = reinterpret_cast<const uint8_t*>(span.data());
  size_t n = span.size();
  int64_t total = 0;
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 64) {
    const __m128i needle = _mm_set1_epi8(static_cast<char>(value));
    const __m128i zero = _mm_setzero_si128();
    while (i + 64 <= n) {
      // Per-byte counters: compare results are -1, so subtracting counts up;
      // summed before any 8-bit lane can overflow.
      __m128i acc = _mm_setzero_si128();
      size_t strides = 0;
      while (i + 64 <= n && strides < 63) {  // 63 * 4 = 252 fits an unsigned byte
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
        __m128i s = _mm_add_epi8(_mm_cmpeq_epi8(a, needle), _mm_cmpeq_epi8(b, needle));
        s = _mm_add_epi8(s, _mm_add_epi8(_mm_cmpeq_epi8(c, needle), _mm_cmpeq_epi8(d, needle)));
        // s lanes are in -4..0; subtract to count up (max 4 per stride).
        acc = _mm_sub_epi8(acc, s);
        i += 64;
        ++strides;
      }
      __m128i sums = _mm_sad_epu8(acc, zero);
      total += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
    }
  }
#endif
  for (; i < n; ++i) total += p[i] == value;
  return total;
}

}  // namespace tarnik::core
