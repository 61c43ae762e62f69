#include "core/compression/crc32.h"

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZKT_CRC32_CLMUL 1
#endif

namespace tarnik::core {

namespace {

// zlib's crc32 complements on the way in and out; undoing both gives the raw
// register update. Its table code is the portable path and does the tails.
uint32_t UpdateTable(uint32_t crc, const uint8_t* data, size_t size) {
  return ~static_cast<uint32_t>(::crc32_z(~crc & 0xFFFFFFFFul, data, size));
}

#ifdef ZKT_CRC32_CLMUL
// Carry-less multiplication folding (four 128-bit lanes, then one, then a
// Barrett reduction) with the reflected constants of the gzip polynomial:
// several times faster than any table. `size` is at least 64 and a multiple
// of 16; the register goes in and comes out without complement.
#define ZKT_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

ZKT_CLMUL_TARGET inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// x * k (both halves) + next: advances a lane by the distance k stands for.
ZKT_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

ZKT_CLMUL_TARGET uint32_t UpdateClmul(uint32_t crc, const uint8_t* buf, size_t size) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);

  __m128i x1 = _mm_xor_si128(Load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(buf + 16), x3 = Load(buf + 32), x4 = Load(buf + 48);
  buf += 64;
  size -= 64;
  while (size >= 64) {
    x1 = Fold(x1, k1k2, Load(buf));
    x2 = Fold(x2, k1k2, Load(buf + 16));
    x3 = Fold(x3, k1k2, Load(buf + 32));
    x4 = Fold(x4, k1k2, Load(buf + 48));
    buf += 64;
    size -= 64;
  }
  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  while (size >= 16) {
    x1 = Fold(x1, k3k4, Load(buf));
    buf += 16;
    size -= 16;
  }
  // 128 -> 64 bits.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
  x2b = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5k0, 0x00), x2b);
  // Barrett reduction to 32 bits.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool HasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

uint32_t Crc32::Update(uint32_t crc, std::span<const std::byte> bytes) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t size = bytes.size();
#ifdef ZKT_CRC32_CLMUL
  if (size >= 64 && HasClmul()) {
    size_t folded = size & ~size_t{15};
    crc = UpdateClmul(crc, data, folded);
    data += folded;
    size -= folded;
  }
#endif
  if (size == 0) return crc;
  return UpdateTable(crc, data, size);
}

}  // namespace tarnik::core
