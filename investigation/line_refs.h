// Small position records the investigation stages pass around: a line with
// the byte offset where it starts, a block of lines, and a byte range.
#pragma once

#include <cstdint>
#include <string>

namespace tarnik::qor::investigation {

// A line by the byte offset of its start and its zero-based number.
struct OffsetLine {
  int64_t Offset = 0;
  int64_t Line = 0;
  bool operator==(const OffsetLine&) const = default;
};

// Lines First to Last, both included, zero-based.
struct LineBlock {
  int64_t First = 0;
  int64_t Last = 0;
  bool operator==(const LineBlock&) const = default;
};

// Bytes Start up to End, End excluded.
struct ByteRange {
  int64_t Start = 0;
  int64_t End = 0;
  bool operator==(const ByteRange&) const = default;
};

}  // namespace tarnik::qor::investigation
