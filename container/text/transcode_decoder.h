// Decodes Shift_JIS, EUC-JP and UTF-16 straight into UTF-8 at memory speed,
// for the transcoder that feeds container builds. The legacy code pages are
// decoded through tables taken once from the platform codec (iconv), so the
// characters are exactly the codec's; only the per-call cost of the codec is
// avoided. Invalid bytes become U+FFFD the way TextEncoding::Decode does it:
// one replacement per byte that cannot start a character, one for a
// sequence cut by the end of the input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/text/code_page.h"

namespace tarnik::qor {

class TranscodeDecoder {
 public:
  // Shift_JIS, either EUC-JP or UTF-16; anything else raises UnsupportedError.
  static const TranscodeDecoder& For(core::CodePage code_page);
  static bool Handles(core::CodePage code_page);

  // UTF-8 bytes `Decode` may write for `n` input bytes, slack included.
  static size_t MaxOutput(size_t n) { return 3 * n + 16; }

  // Decodes `input` into `output`, which must hold MaxOutput(input.size())
  // bytes; returns the bytes written.
  size_t Decode(std::span<const std::byte> input, std::byte* output) const;

  core::CodePage CodePage() const { return code_page_; }

  // One table entry: the UTF-8 bytes of a character, or a marker.
  struct Entry {
    uint8_t Length;  // 1..7 UTF-8 bytes; 0 = invalid, 0xFE = lead of 2, 0xFF = lead of 3
    uint8_t Bytes[7];
  };

  explicit TranscodeDecoder(core::CodePage code_page);

 private:
  size_t DecodeTable(const uint8_t* p, size_t n, uint8_t* out) const;
  size_t DecodeUtf16(const uint8_t* p, size_t n, uint8_t* out) const;

  core::CodePage code_page_;
  bool ascii_identity_ = false;
  std::array<Entry, 256> single_{};
  // Pairs by lead byte (only lead bytes get a table), then triples by the
  // lead and second byte.
  std::array<std::unique_ptr<Entry[]>, 256> pairs_;
  std::array<std::unique_ptr<Entry[]>, 256> triples_;
};

}  // namespace tarnik::qor
