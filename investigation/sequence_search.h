// Finds words occurring in a given order: chains of positions, one per word,
// taken from ascending position lists by a k-way merge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnik::qor::investigation {

struct SequenceMatch {
  // One position per word, in word order (line numbers or byte offsets,
  // whichever the lists held).
  std::vector<int64_t> Positions;

  int64_t Start() const { return Positions.front(); }
  int64_t End() const { return Positions.back(); }
  bool operator==(const SequenceMatch&) const = default;
  std::string ToString() const;
};

class SequenceSearch {
 public:
  // Every list ascending; list k holds word k. A chain always holds the
  // latest start before the words that follow it; positions are used once.
  // A positive max_span discards chains whose last position lies more than
  // max_span after the first.
  static std::vector<SequenceMatch> Run(const std::vector<std::vector<int64_t>>& lists, int64_t max_span);
};

}  // namespace tarnik::qor::investigation
