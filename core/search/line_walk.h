// The walks every line loop makes: a stretch of text read in large pieces
// and handed on as regions of complete lines, and over such a region every
// line in turn, or only the lines that hold a position a finder proposes (a
// literal, a clue). The line searcher reads and walks the raw text of every
// scan with them, the words scan reads its pieces, the replace walks its
// pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/text/line_separator.h"
#include "runtime/cancellation.h"

namespace tarnik::core {

// The buffer a stretch is read into and how: `Capacity` bytes at `Data`, at
// most `Piece` bytes read at once, and a line without a separator in
// `LongBytes` bytes (at most Capacity) is long.
struct StretchBuffer {
  std::byte* Data = nullptr;
  int64_t Capacity = 0;
  int64_t Piece = 0;
  int64_t LongBytes = 0;
};

class LineWalk {
 public:
  using Bytes = std::span<const std::byte>;

  // Reads [start, end), which begins at a line start, into the buffer and
  // hands its lines on, front to back:
  // - region(bytes, offset, tail) for each run of complete lines at
  //   `offset`; `tail` marks the stretch's last line when no separator ends
  //   it, after which nothing more comes. Returns true to stop.
  // - long_line(head, offset) for a line with no separator in LongBytes
  //   bytes, whose first bytes fill `head`: it reads the rest itself and
  //   returns the next line start, or -1 to stop.
  // read(at, room) reads as a source does (fewer bytes than asked for are
  // fine, 0 at the source's end). The token is checked before every read.
  template <typename Read, typename Region, typename LongLine>
  static void Stretch(int64_t start, int64_t end, const StretchBuffer& buffer, const LineSeparator& separator,
                      const CancellationToken& cancel, Read&& read, Region&& region, LongLine&& long_line) {
    std::byte* const buf = buffer.Data;
    int64_t region_start = start, carry = 0, read_pos = start;
    for (;;) {
      cancel.ThrowIfCancelled();
      // Never more than the room left: the carried bytes of a long partial
      // line can exceed one read.
      const int64_t want = std::clamp<int64_t>(std::min(end - read_pos, buffer.Capacity - carry), 0, buffer.Piece);
      const int64_t got = want > 0 ? read(read_pos, std::span(buf + carry, static_cast<size_t>(want))) : 0;
      read_pos += got;
      const int64_t filled = carry + got;
      if (filled == 0) return;
      const bool final = read_pos >= end || (want > 0 && got == 0);
      const Bytes all(buf, static_cast<size_t>(filled));
      const int64_t cut = LastLineStart(all, separator);
      if (cut <= 0) {
        if (!final && filled < buffer.LongBytes) {
          carry = filled;
          continue;
        }
        if (!final) {
          const int64_t next = long_line(all, region_start);
          if (next < 0 || next >= end) return;
          region_start = read_pos = next;
          carry = 0;
          continue;
        }
        // The whole buffer is the last line.
        region(all, region_start, true);
        return;
      }
      if (region(all.first(static_cast<size_t>(cut)), region_start, false)) return;
      carry = filled - cut;
      if (carry > 0) std::memmove(buf, buf + cut, static_cast<size_t>(carry));
      region_start += cut;
      if (!final) continue;
      if (carry > 0) region(Bytes(buf, static_cast<size_t>(carry)), region_start, true);
      return;
    }
  }

  // Just after the last separator of the bytes, or 0.
  static int64_t LastLineStart(Bytes all, const LineSeparator& separator) {
    if (separator.UnitSize == 1) {
      const void* hit = ::memrchr(all.data(), separator.Value, all.size());
      return hit ? static_cast<const std::byte*>(hit) - all.data() + 1 : 0;
    }
    return separator.LineStartBefore(all, static_cast<int64_t>(all.size()));
  }

  // Calls line(start, end, last) for every line of the region in turn:
  // [start, end) up to its separator unit, or up to the region's end for a
  // last line without one (`last` true). Stops when line() returns true.
  template <typename Line>
  [[gnu::always_inline]] static void Every(Bytes region, const LineSeparator& separator, Line&& line) {
    const int64_t length = static_cast<int64_t>(region.size());
    const std::byte* const data = region.data();
    const int64_t unit = separator.UnitSize;
    const int value = separator.Value;
    int64_t s = 0;
    while (s < length) {
      int64_t e;
      if (unit == 1) {
        const void* hit = std::memchr(data + s, value, static_cast<size_t>(length - s));
        e = hit ? static_cast<const std::byte*>(hit) - data : -1;
      } else {
        e = separator.IndexOfSeparator(region, s);
      }
      const bool last = e < 0;
      if (last) e = length;
      if (line(s, e, last) || last) return;
      s = e + unit;
    }
  }

  // Calls line(start, end, last) for every line of the region that holds the
  // position find(from) proposes, `from` being where the previous proposed
  // line ended (find returns the next position at or after `from`, or -1
  // when there is none). The separator is one byte. [start, end) and `last`
  // are as Every gives them. Stops when line() returns true, or when find
  // proposes nothing more.
  template <typename Find, typename Line>
  [[gnu::always_inline]] static void Proposed(Bytes region, uint8_t separator, Find&& find, Line&& line) {
    const int64_t length = static_cast<int64_t>(region.size());
    const std::byte* const data = region.data();
    int64_t p = 0;
    while (p < length) {
      const int64_t at = find(p);
      if (at < 0) return;
      const void* before = at > p ? ::memrchr(data + p, separator, static_cast<size_t>(at - p)) : nullptr;
      const int64_t s = before ? static_cast<const std::byte*>(before) - data + 1 : p;
      const void* after = std::memchr(data + at, separator, static_cast<size_t>(length - at));
      const bool last = after == nullptr;
      const int64_t e = last ? length : static_cast<const std::byte*>(after) - data;
      if (line(s, e, last) || last) return;
      p = e + 1;
    }
  }
};

}  // namespace tarnik::core
