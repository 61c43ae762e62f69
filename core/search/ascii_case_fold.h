// Searches raw bytes for an ASCII needle regardless of ASCII letter case, in
// any encoding that stores ASCII as single bytes (US-ASCII, Latin-1, UTF-8).
// The rarest bytes of the needle are scanned for first, many starts at a time,
// and the whole needle is compared only where both anchors agree.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/text/code_page.h"

namespace tarnik::core {

class TextEncoding;

// The anchor byte of a folded needle: where it sits and the one or two byte
// values (lower and upper case) that match it.
struct FoldAnchor {
  uint8_t Lower = 0;
  uint8_t Upper = 0;
  int32_t Position = 0;
  bool operator==(const FoldAnchor&) const = default;
};

class AsciiCaseFold {
 public:
  // True for US-ASCII, Latin-1 and UTF-8 only.
  static bool IsAsciiCompatible(CodePage code_page);
  static bool IsAsciiCompatible(const TextEncoding& encoding);
  // Non-empty, ASCII only, and without "k" or "K": ignore-case matching of
  // "k" also accepts the Kelvin sign, which a byte search cannot see.
  static bool IsFoldable(std::string_view pattern);
  // The first longest run of ASCII characters other than "k" and "K".
  static std::string LongestFoldableRun(std::string_view text);
  // ASCII text lower-cased ("A" to "Z" only).
  static std::string ToLowerBytes(std::string_view text);

  // Lower is rarer: rare letters first, frequent text bytes last.
  static int Rank(uint8_t b);
  static int32_t PickRarestIndex(std::string_view needle);
  static int32_t SecondRarestIndex(std::string_view needle, int32_t rarest);
  struct Positions {
    int32_t Rarest;
    int32_t Second;
  };
  // Both equal the rarest for a one-byte needle.
  static Positions AnchorPositions(std::string_view needle);
  static FoldAnchor Anchor(std::string_view needle);
  static uint8_t UpperOf(uint8_t b) { return (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 0x20) : b; }
  // Every data byte, with "A" to "Z" folded, equals the needle byte.
  static bool EqualsFolded(const uint8_t* data, std::string_view needle);
  static bool EqualsFolded(std::string_view data, std::string_view needle) {
    return data.size() >= needle.size() && EqualsFolded(reinterpret_cast<const uint8_t*>(data.data()), needle);
  }

  // Leftmost place where the lower-case needle matches under ASCII folding, or -1.
  static int64_t IndexOf(std::span<const std::byte> data, std::string_view needle, const FoldAnchor& anchor);
  static int64_t IndexOf(std::string_view data, std::string_view needle, const FoldAnchor& anchor) {
    return IndexOf(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data.data()), data.size()),
                   needle, anchor);
  }
  // The text contains the lower-case needle with "A" to "Z" folded; an empty
  // needle is always contained.
  static bool Contains(std::string_view text, std::string_view needle);

  // Statistics for the raw grep's trace: while the flag is set, every anchor
  // candidate examined is counted. Shared by all scans of the process.
  static std::atomic<bool> TraceEnabled;
  static std::atomic<int64_t> AnchorHits;

 private:
  static int64_t IndexOfTwoAnchors(const uint8_t* data, int64_t length, std::string_view needle, int32_t p,
                                   int32_t q);
};

}  // namespace tarnik::core
