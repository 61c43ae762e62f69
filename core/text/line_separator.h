// Which code unit ends a line, and how to find such units in raw bytes
// without decoding. For units wider than one byte, a `phase` says where the
// span starts on the unit grid: (absolute offset - BOM length) mod UnitSize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/text/encoding_detector.h"

namespace tarnik::core {

struct LineSeparator {
  uint8_t Value = 10;      // 10 (LF) or 13 (CR)
  int32_t UnitSize = 1;    // 1, 2 or 4
  int32_t ByteInUnit = 0;  // the byte of the unit that holds Value

  bool IsSingleByteLf() const { return UnitSize == 1 && Value == 10; }
  bool operator==(const LineSeparator&) const = default;
  std::string ToString() const;

  static LineSeparator For(const TextEncoding& encoding, NewlineStyle newline);

  bool IsSeparatorUnit(std::span<const std::byte> span, int64_t index) const;
  // The last unit is a CR unit of this width, whatever Value is.
  bool EndsWithCarriageReturn(std::span<const std::byte> span) const;
  // Position just after the next whole separator unit at or after pos, or -1.
  int64_t NextLineStart(std::span<const std::byte> span, int64_t pos, int phase = 0) const;
  // Position of the next separator unit at or after pos, or -1.
  int64_t IndexOfSeparator(std::span<const std::byte> span, int64_t pos, int phase = 0) const;
  // Start of the line that holds position pos (0 when no separator precedes it).
  int64_t LineStartBefore(std::span<const std::byte> span, int64_t pos, int phase = 0) const;
  int64_t CountSeparators(std::span<const std::byte> span, int phase = 0) const;
};

}  // namespace tarnik::core
