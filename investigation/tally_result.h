// The outcome of a tally: the values a key pattern captured, most frequent
// first, with the accounting of what the cap on distinct values left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnik::qor::investigation {

struct TallyEntry {
  std::string Value;
  int64_t Count = 0;

  bool operator==(const TallyEntry&) const = default;
  std::string ToString() const;
};

struct TallyResult {
  // Most frequent first; equal counts by value, ordinal.
  std::vector<TallyEntry> Top;
  // Sum of the counts of all admitted values, listed or not.
  int64_t TotalMatches = 0;
  // Lines handed in.
  int64_t ScannedLines = 0;
  // Distinct values admitted (at most the cap).
  int32_t UniqueValues = 0;
  // Sum of the counts of admitted values not in Top.
  int64_t OtherCount = 0;
  // The cap was reached and at least one new value was refused.
  bool Truncated = false;
  // Occurrences of refused new values; not part of TotalMatches.
  int64_t DroppedMatches = 0;

  bool operator==(const TallyResult&) const = default;
  std::string ToString() const;
};

}  // namespace tarnik::qor::investigation
