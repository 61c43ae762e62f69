// What the line searcher reports for every hit line, and the sink of callers
// that take hits through one call each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace tarnik::core {

// One hit line: its zero-based number (0 when the scan numbers no lines), the
// offset of its first byte, its bytes in the source's encoding without line
// end and without a CR before it (valid only during the call), and whether
// they are the whole line (false for the head of a line too long to hold).
struct LineHit {
  int64_t Line = 0;
  int64_t Offset = 0;
  std::span<const std::byte> Text;
  bool Complete = true;
};

// The sink of callers that cannot be a template: one call per hit.
using HitSink = std::function<void(int64_t line, int64_t offset, std::span<const std::byte> text, bool complete)>;

}  // namespace tarnik::core
