#include "investigation/range_blocks.h"

#include <algorithm>

namespace tarnik::qor::investigation {

RangeBlocks::Result RangeBlocks::Build(const std::vector<std::vector<int64_t>>& word_lines, int32_t max_lines,
                                       const PartOf& part_of) {
  Result result;
  const size_t n = word_lines.size();
  if (n < 2) return result;
  struct Event {
    int64_t line;
    uint32_t word;
  };
  std::vector<Event> events;
  size_t total = 0;
  for (const auto& list : word_lines) total += list.size();
  events.reserve(total);
  for (size_t w = 0; w < n; ++w)
    for (int64_t line : word_lines[w]) events.push_back({line, static_cast<uint32_t>(w)});
  // On one line the start word comes before the middle words and the end.
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.line != b.line ? a.line < b.line : a.word < b.word; });

  bool open = false;
  int64_t start = 0;
  size_t due = 0;
  int32_t part = 0;
  for (const Event& e : events) {
    if (open) {
      if (max_lines > 0 && e.line - start + 1 > max_lines) {
        open = false;
        ++result.TooLong;
      } else if (part_of && part_of(e.line) != part) {
        open = false;
        ++result.Unclosed;
      }
    }
    if (e.word == 0) {
      // A new start replaces one still open, which is not counted.
      open = true;
      start = e.line;
      due = 1;
      part = part_of ? part_of(e.line) : 0;
    } else if (open) {
      if (e.word == n - 1) {
        if (due == n - 1) result.Blocks.push_back({start, e.line});
        open = false;
      } else if (e.word == due) {
        ++due;
      } else if (e.word < due) {
        due = e.word + 1;  // its later words must occur again
      }
    }
  }
  if (open) ++result.Unclosed;
  return result;
}

}  // namespace tarnik::qor::investigation
