/*
 * Classifies a file's head by comparing its first bytes with byte-order marks and by searching for
 * NUL. Each size check comes before the bytes it guards, so a short or empty head answers false.
 */
#include "core/text/text_probe.h"

#include <cstdint>
#include <cstring>

namespace tarnik::core {

namespace {
inline uint8_t B(std::span<const std::byte> s, size_t i) { return static_cast<uint8_t>(s[i]); }
}  // namespace

bool TextProbe::HasUnicodeBom(std::span<const std::byte> h) {
  size_t n = h.size();
  if (n >= 3 && B(h, 0) == 0xEF && B(h, 1) == 0xBB && B(h, 2) == 0xBF) return true;
  if (n >= 2 && ((B(h, 0) == 0xFF && B(h, 1) == 0xFE) || (B(h, 0) == 0xFE && B(h, 1) == 0xFF))) return true;
  return n >= 4 && B(h, 0) == 0 && B(h, 1) == 0 && B(h, 2) == 0xFE && B(h, 3) == 0xFF;
}

bool TextProbe::LooksBinary(std::span<const std::byte> h) {
  if (h.empty() || HasUnicodeBom(h)) return false;
  // The mark is ruled out first because UTF-16 text is full of NULs: "a" is 61 00.
  return std::memchr(h.data(), 0, h.size()) != nullptr;
}

bool TextProbe::IsWideUnicode(std::span<const std::byte> h) {
  size_t n = h.size();
  // FF FE also begins the UTF-32 LE mark FF FE 00 00.
  if (n >= 2 && ((B(h, 0) == 0xFF && B(h, 1) == 0xFE) || (B(h, 0) == 0xFE && B(h, 1) == 0xFF))) return true;
  return n >= 4 && B(h, 0) == 0 && B(h, 1) == 0 && B(h, 2) == 0xFE && B(h, 3) == 0xFF;
}

}  // namespace tarnik::core
