/*
 * Finds line ends in raw bytes by searching for the one byte that carries the separator value and
 * then, for units wider than one byte, checking that the hit lies on the unit grid and that the
 * unit's other bytes are zero. For derives the layout from the code page; the search methods read
 * it and keep no state between calls. NextLineStart does the forward search that IndexOfSeparator
 * and CountSeparators use for wide units, and LineStartBefore mirrors it backwards.
 */
#include "core/text/line_separator.h"

#include <cstring>

#include "core/text/newline_counter.h"

namespace tarnik::core {

namespace {
inline const uint8_t* P(std::span<const std::byte> s) { return reinterpret_cast<const uint8_t*>(s.data()); }

inline int64_t FindByte(std::span<const std::byte> s, int64_t from, uint8_t value) {
  // Without this return a start past the end would make the unsigned length below wrap around.
  if (from >= static_cast<int64_t>(s.size())) return -1;
  const void* hit = std::memchr(P(s) + from, value, s.size() - static_cast<size_t>(from));
  return hit ? static_cast<const uint8_t*>(hit) - P(s) : -1;
}

inline int64_t FindByteBack(std::span<const std::byte> s, int64_t before, uint8_t value) {
  if (before <= 0) return -1;
  const void* hit = memrchr(P(s), value, static_cast<size_t>(before));
  return hit ? static_cast<const uint8_t*>(hit) - P(s) : -1;
}
}  // namespace

std::string LineSeparator::ToString() const {
  return "LineSeparator { Value = " + std::to_string(Value) + ", UnitSize = " + std::to_string(UnitSize) +
         ", ByteInUnit = " + std::to_string(ByteInUnit) + ", IsSingleByteLf = " +
         (IsSingleByteLf() ? "True" : "False") + " }";
}

LineSeparator LineSeparator::For(const TextEncoding& encoding, NewlineStyle newline) {
  LineSeparator s;
  // Every style other than Cr is searched by its LF, so a CR standing before the LF remains part
  // of the line's bytes.
  s.Value = newline == NewlineStyle::Cr ? 13 : 10;
  switch (encoding.CodePage()) {
    case CodePage::Utf16Le:
      s.UnitSize = 2;
      s.ByteInUnit = 0;
      break;
    case CodePage::Utf16Be:
      s.UnitSize = 2;
      s.ByteInUnit = 1;
      break;
    case CodePage::Utf32Le:
      s.UnitSize = 4;
      s.ByteInUnit = 0;
      break;
    case CodePage::Utf32Be:
      s.UnitSize = 4;
      s.ByteInUnit = 3;
      break;
    // Other code pages keep the defaults: one-byte units with the value in byte 0.
    default:
      break;
  }
  return s;
}

bool LineSeparator::IsSeparatorUnit(std::span<const std::byte> span, int64_t index) const {
  // A unit cut off by the end of the span is no separator, so a caller that scans in chunks must
  // pass whole units.
  if (index < 0 || index + UnitSize > static_cast<int64_t>(span.size())) return false;
  const uint8_t* u = P(span) + index;
  for (int k = 0; k < UnitSize; ++k) {
    if (k == ByteInUnit) {
      if (u[k] != Value) return false;
    } else if (u[k] != 0) {
      return false;
    }
  }
  return true;
}

bool LineSeparator::EndsWithCarriageReturn(std::span<const std::byte> span) const {
  if (static_cast<int64_t>(span.size()) < UnitSize) return false;
  // Looks at the last UnitSize bytes as they stand, so the span has to end on a unit boundary for
  // the answer to mean anything.
  const uint8_t* u = P(span) + span.size() - UnitSize;
  for (int k = 0; k < UnitSize; ++k) {
    if (k == ByteInUnit) {
      if (u[k] != 13) return false;
    } else if (u[k] != 0) {
      return false;
    }
  }
  return true;
}

int64_t LineSeparator::NextLineStart(std::span<const std::byte> span, int64_t pos, int phase) const {
  if (pos < 0) pos = 0;
  int64_t b = FindByte(span, pos, Value);
  if (UnitSize == 1) return b < 0 ? -1 : b + 1;
  while (b >= 0) {
    int64_t u = b - ByteInUnit;
    // In UTF-16 LE the units 0x0A41 0x4E00 are the bytes 41 0A 00 4E: the 0A at 1 followed by 00
    // looks like an LF, but (1 + 0) % 2 is 1, so it is rejected. In big-endian text a hit at byte
    // 0 gives a negative u, a unit that began before the span.
    if (u >= 0 && (u + phase) % UnitSize == 0 && IsSeparatorUnit(span, u)) return u + UnitSize;
    b = FindByte(span, b + 1, Value);
  }
  return -1;
}

int64_t LineSeparator::IndexOfSeparator(std::span<const std::byte> span, int64_t pos, int phase) const {
  if (UnitSize == 1) return FindByte(span, pos < 0 ? 0 : pos, Value);
  int64_t next = NextLineStart(span, pos, phase);
  return next < 0 ? -1 : next - UnitSize;
}

int64_t LineSeparator::LineStartBefore(std::span<const std::byte> span, int64_t pos, int phase) const {
  if (pos > static_cast<int64_t>(span.size())) pos = static_cast<int64_t>(span.size());
  int64_t b = FindByteBack(span, pos, Value);
  if (UnitSize == 1) return b < 0 ? 0 : b + 1;
  while (b >= 0) {
    int64_t u = b - ByteInUnit;
    if (u >= 0 && (u + phase) % UnitSize == 0 && IsSeparatorUnit(span, u)) return u + UnitSize;
    // The bound is exclusive, so passing b leaves the rejected hit out and the search moves left.
    b = FindByteBack(span, b, Value);
  }
  return 0;
}

int64_t LineSeparator::CountSeparators(std::span<const std::byte> span, int phase) const {
  if (UnitSize == 1) return NewlineCounter::CountByte(span, Value);
  // Each search starts just after the separator found before it, so no unit is counted twice.
  int64_t count = 0, pos = 0;
  while ((pos = NextLineStart(span, pos, phase)) >= 0) ++count;
  return count;
}

}  // namespace tarnik::core
