#include "core/text/newline_counter.h"

#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "runtime/cpu_features.h"

namespace tarnik::core {

namespace {

#if defined(__x86_64__)
// 128 bytes per step with per-byte counters, summed before a lane can
// overflow; returns where it stopped.
__attribute__((target("avx2"))) size_t CountAvx2(const uint8_t* p, size_t n, uint8_t value, int64_t& total) {
  const __m256i needle = _mm256_set1_epi8(static_cast<char>(value));
  const __m256i zero = _mm256_setzero_si256();
  size_t i = 0;
  while (i + 128 <= n) {
    __m256i acc = _mm256_setzero_si256();
    for (size_t strides = 0; i + 128 <= n && strides < 63; ++strides, i += 128) {
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
      __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64));
      __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96));
      __m256i s = _mm256_add_epi8(_mm256_cmpeq_epi8(a, needle), _mm256_cmpeq_epi8(b, needle));
      s = _mm256_add_epi8(s, _mm256_add_epi8(_mm256_cmpeq_epi8(c, needle), _mm256_cmpeq_epi8(d, needle)));
      acc = _mm256_sub_epi8(acc, s);
    }
    __m256i sums = _mm256_sad_epu8(acc, zero);
    total += _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) + _mm256_extract_epi64(sums, 2) +
             _mm256_extract_epi64(sums, 3);
  }
  return i;
}
#endif

}  // namespace

int64_t NewlineCounter::Count(std::span<const std::byte> span) { return CountByte(span, 10); }

int64_t NewlineCounter::CountByte(std::span<const std::byte> span, uint8_t value) {
  const auto* p = reinterpret_cast<const uint8_t*>(span.data());
  size_t n = span.size();
  int64_t total = 0;
  size_t i = 0;
#if defined(__x86_64__)
  if (n >= 128 && HasAvx2()) i = CountAvx2(p, n, value, total);
#endif
#if defined(__SSE2__)
  if (n - i >= 64) {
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
