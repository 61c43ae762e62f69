// What the line searcher reports for every hit line, and the sink of callers
// that cannot be a template. Every sink takes the same LineHit: a template
// sink has `void Hit(const LineHit&)`, any other is a HitSink.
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
using HitSink = std::function<void(const LineHit& hit)>;

// A HitSink behind the searcher's template sink: one indirect call per hit.
struct CallSink {
  const HitSink& Sink;
  void Hit(const LineHit& hit) { Sink(hit); }
};

}  // namespace tarnik::core
