// The two walks over a region of complete lines that every line loop makes:
// every line in turn, or only the lines that hold a position a finder
// proposes (a literal, a clue). The line searcher walks the raw text of
// every scan with them, the replace its pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/text/line_separator.h"

namespace tarnik::core {

class LineWalk {
 public:
  using Bytes = std::span<const std::byte>;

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
