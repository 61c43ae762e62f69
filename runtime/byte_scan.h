// The byte scans the hot loops are built from: which of 16 (or 32, or 64)
// bytes equal a byte, one of two bytes, or have the high bit set, and how
// many bytes equal one. SSE2 on x86_64 (AVX2 forms for callers that checked
// HasAvx2), plain loops elsewhere, so a NEON form is added here once.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tarnik {

// True where the block scans below are vector instructions; where they are
// plain loops, a caller may do better with memchr.
#if defined(__SSE2__)
inline constexpr bool kByteScanSimd = true;
#else
inline constexpr bool kByteScanSimd = false;
#endif

// One byte repeated over a 16-byte block. Masks below have bit k set for
// byte k of the block.
#if defined(__SSE2__)
struct ByteSplat16 {
  explicit ByteSplat16(uint8_t byte) : v(_mm_set1_epi8(static_cast<char>(byte))) {}
  __m128i v;
};

inline __m128i ScanLoad16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline uint32_t ScanBits16(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }

// Bytes of p[0..16) equal to `a`.
inline uint32_t EqualMask16(const uint8_t* p, const ByteSplat16& a) {
  return ScanBits16(_mm_cmpeq_epi8(ScanLoad16(p), a.v));
}
// Bytes of p[0..16) equal to `a` or `b`.
inline uint32_t EitherMask16(const uint8_t* p, const ByteSplat16& a, const ByteSplat16& b) {
  const __m128i d = ScanLoad16(p);
  return ScanBits16(_mm_or_si128(_mm_cmpeq_epi8(d, a.v), _mm_cmpeq_epi8(d, b.v)));
}
// Positions k where p[k] == a and q[k] == b.
inline uint32_t PairMask16(const uint8_t* p, const ByteSplat16& a, const uint8_t* q, const ByteSplat16& b) {
  return ScanBits16(_mm_and_si128(_mm_cmpeq_epi8(ScanLoad16(p), a.v), _mm_cmpeq_epi8(ScanLoad16(q), b.v)));
}
// Positions k where p[k] is a1 or a2 and q[k] is b1 or b2.
inline uint32_t PairEitherMask16(const uint8_t* p, const ByteSplat16& a1, const ByteSplat16& a2, const uint8_t* q,
                                 const ByteSplat16& b1, const ByteSplat16& b2) {
  const __m128i dp = ScanLoad16(p), dq = ScanLoad16(q);
  const __m128i mp = _mm_or_si128(_mm_cmpeq_epi8(dp, a1.v), _mm_cmpeq_epi8(dp, a2.v));
  const __m128i mq = _mm_or_si128(_mm_cmpeq_epi8(dq, b1.v), _mm_cmpeq_epi8(dq, b2.v));
  return ScanBits16(_mm_and_si128(mp, mq));
}
// True when a byte of p[0..16) has its high bit set.
inline bool HasHighBit16(const uint8_t* p) { return ScanBits16(ScanLoad16(p)) != 0; }
// True when a byte of p[0..64) has its high bit set.
inline bool HasHighBit64(const uint8_t* p) {
  const __m128i any = _mm_or_si128(_mm_or_si128(ScanLoad16(p), ScanLoad16(p + 16)),
                                   _mm_or_si128(ScanLoad16(p + 32), ScanLoad16(p + 48)));
  return ScanBits16(any) != 0;
}
#else
struct ByteSplat16 {
  explicit ByteSplat16(uint8_t byte) : v(byte) {}
  uint8_t v;
};

inline uint32_t EqualMask16(const uint8_t* p, const ByteSplat16& a) {
  uint32_t mask = 0;
  for (int k = 0; k < 16; ++k) mask |= static_cast<uint32_t>(p[k] == a.v) << k;
  return mask;
}
inline uint32_t EitherMask16(const uint8_t* p, const ByteSplat16& a, const ByteSplat16& b) {
  uint32_t mask = 0;
  for (int k = 0; k < 16; ++k) mask |= static_cast<uint32_t>(p[k] == a.v || p[k] == b.v) << k;
  return mask;
}
inline uint32_t PairMask16(const uint8_t* p, const ByteSplat16& a, const uint8_t* q, const ByteSplat16& b) {
  uint32_t mask = 0;
  for (int k = 0; k < 16; ++k) mask |= static_cast<uint32_t>(p[k] == a.v && q[k] == b.v) << k;
  return mask;
}
inline uint32_t PairEitherMask16(const uint8_t* p, const ByteSplat16& a1, const ByteSplat16& a2, const uint8_t* q,
                                 const ByteSplat16& b1, const ByteSplat16& b2) {
  uint32_t mask = 0;
  for (int k = 0; k < 16; ++k)
    mask |= static_cast<uint32_t>((p[k] == a1.v || p[k] == a2.v) && (q[k] == b1.v || q[k] == b2.v)) << k;
  return mask;
}
inline bool HasHighBit16(const uint8_t* p) {
  uint8_t bits = 0;
  for (int k = 0; k < 16; ++k) bits |= p[k];
  return bits >= 0x80;
}
inline bool HasHighBit64(const uint8_t* p) {
  uint8_t bits = 0;
  for (int k = 0; k < 64; ++k) bits |= p[k];
  return bits >= 0x80;
}
#endif

// Bytes of p[0..16) that break the lead and continuation ranges of UTF-8,
// the three bytes before p (which must be readable) included as leads: a
// byte 80..BF that no lead before it asks for, any other byte where one
// does (C0..DF asks for one, E0..EF for two, F0..FF for three), and the
// bytes C0, C1 and F5..FF wherever they stand. Code points are not judged.
#if defined(__SSE2__)
inline uint32_t Utf8RangeErrors16(const uint8_t* p) {
  // x >= c unsigned, bytewise.
  auto at_least = [](__m128i x, __m128i c) { return _mm_cmpeq_epi8(_mm_max_epu8(x, c), x); };
  const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i cur = ScanLoad16(p);
  const __m128i asked = _mm_or_si128(
      _mm_or_si128(at_least(ScanLoad16(p - 1), c0), at_least(ScanLoad16(p - 2), _mm_set1_epi8(static_cast<char>(0xE0)))),
      at_least(ScanLoad16(p - 3), _mm_set1_epi8(static_cast<char>(0xF0))));
  // 80..BF are the signed bytes below C0 (-64) and above nothing else.
  const __m128i trail = _mm_cmplt_epi8(cur, c0);
  const __m128i never = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(cur, c0), _mm_cmpeq_epi8(cur, _mm_set1_epi8(static_cast<char>(0xC1)))),
      at_least(cur, _mm_set1_epi8(static_cast<char>(0xF5))));
  return ScanBits16(_mm_or_si128(_mm_xor_si128(asked, trail), never));
}
#else
inline uint32_t Utf8RangeErrors16(const uint8_t* p) {
  uint32_t mask = 0;
  for (int k = 0; k < 16; ++k) {
    const uint8_t b = p[k];
    const bool asked = p[k - 1] >= 0xC0 || p[k - 2] >= 0xE0 || p[k - 3] >= 0xF0;
    const bool trail = b >= 0x80 && b <= 0xBF;
    const bool never = b == 0xC0 || b == 0xC1 || b >= 0xF5;
    mask |= static_cast<uint32_t>(asked != trail || never) << k;
  }
  return mask;
}
#endif

// Bytes of p[0..64) equal to `a`.
inline uint64_t EqualMask64(const uint8_t* p, const ByteSplat16& a) {
  return static_cast<uint64_t>(EqualMask16(p, a)) | (static_cast<uint64_t>(EqualMask16(p + 16, a)) << 16) |
         (static_cast<uint64_t>(EqualMask16(p + 32, a)) << 32) | (static_cast<uint64_t>(EqualMask16(p + 48, a)) << 48);
}

// Adds to `total` the bytes equal to `value` in whole 64-byte strides of
// p[0..n); returns where it stopped (the tail is the caller's).
inline size_t CountEqualIn64s(const uint8_t* p, size_t n, uint8_t value, int64_t& total) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(static_cast<char>(value));
  const __m128i zero = _mm_setzero_si128();
  while (i + 64 <= n) {
    // Per-byte counters: compare results are -1, so subtracting counts up;
    // summed before any 8-bit lane can overflow.
    __m128i acc = _mm_setzero_si128();
    size_t strides = 0;
    while (i + 64 <= n && strides < 63) {  // 63 * 4 = 252 fits an unsigned byte
      __m128i s = _mm_add_epi8(_mm_cmpeq_epi8(ScanLoad16(p + i), needle), _mm_cmpeq_epi8(ScanLoad16(p + i + 16), needle));
      s = _mm_add_epi8(s, _mm_add_epi8(_mm_cmpeq_epi8(ScanLoad16(p + i + 32), needle),
                                       _mm_cmpeq_epi8(ScanLoad16(p + i + 48), needle)));
      acc = _mm_sub_epi8(acc, s);
      i += 64;
      ++strides;
    }
    __m128i sums = _mm_sad_epu8(acc, zero);
    total += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  }
#else
  for (; i + 64 <= n; i += 64)
    for (int k = 0; k < 64; ++k) total += p[i + k] == value;
#endif
  return i;
}

#if defined(__x86_64__)
// AVX2 forms over 32 bytes, for functions built with target("avx2") that
// run only where HasAvx2() is true.
struct ByteSplat32 {
  __attribute__((target("avx2"))) explicit ByteSplat32(uint8_t byte) : v(_mm256_set1_epi8(static_cast<char>(byte))) {}
  __m256i v;
};

__attribute__((target("avx2"))) inline __m256i ScanLoad32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline uint32_t PairMask32(const uint8_t* p, const ByteSplat32& a, const uint8_t* q,
                                                           const ByteSplat32& b) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(
      _mm256_and_si256(_mm256_cmpeq_epi8(ScanLoad32(p), a.v), _mm256_cmpeq_epi8(ScanLoad32(q), b.v))));
}

__attribute__((target("avx2"))) inline uint32_t PairEitherMask32(const uint8_t* p, const ByteSplat32& a1,
                                                                 const ByteSplat32& a2, const uint8_t* q,
                                                                 const ByteSplat32& b1, const ByteSplat32& b2) {
  const __m256i dp = ScanLoad32(p), dq = ScanLoad32(q);
  const __m256i mp = _mm256_or_si256(_mm256_cmpeq_epi8(dp, a1.v), _mm256_cmpeq_epi8(dp, a2.v));
  const __m256i mq = _mm256_or_si256(_mm256_cmpeq_epi8(dq, b1.v), _mm256_cmpeq_epi8(dq, b2.v));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(mp, mq)));
}

// As CountEqualIn64s over whole 128-byte strides.
__attribute__((target("avx2"))) inline size_t CountEqualIn128s(const uint8_t* p, size_t n, uint8_t value,
                                                               int64_t& total) {
  const __m256i needle = _mm256_set1_epi8(static_cast<char>(value));
  const __m256i zero = _mm256_setzero_si256();
  size_t i = 0;
  while (i + 128 <= n) {
    __m256i acc = _mm256_setzero_si256();
    for (size_t strides = 0; i + 128 <= n && strides < 63; ++strides, i += 128) {
      __m256i s = _mm256_add_epi8(_mm256_cmpeq_epi8(ScanLoad32(p + i), needle),
                                  _mm256_cmpeq_epi8(ScanLoad32(p + i + 32), needle));
      s = _mm256_add_epi8(s, _mm256_add_epi8(_mm256_cmpeq_epi8(ScanLoad32(p + i + 64), needle),
                                             _mm256_cmpeq_epi8(ScanLoad32(p + i + 96), needle)));
      acc = _mm256_sub_epi8(acc, s);
    }
    __m256i sums = _mm256_sad_epu8(acc, zero);
    total += _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) + _mm256_extract_epi64(sums, 2) +
             _mm256_extract_epi64(sums, 3);
  }
  return i;
}
#endif

}  // namespace tarnik
