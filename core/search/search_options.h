// The small value every search starts from, and the result record of the
// parallel engine's searches.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace tarnik::core {

struct SearchOptions {
  std::string Pattern;           // an expression when UseRegex, else a plain string
  bool UseRegex = false;
  bool IgnoreCase = false;
  std::optional<int32_t> MaxHits;  // absent, 0 or negative: no limit

  static constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
  int64_t HitLimit() const { return MaxHits && *MaxHits > 0 ? *MaxHits : kNoLimit; }

  bool operator==(const SearchOptions& o) const {
    return Pattern == o.Pattern && UseRegex == o.UseRegex && IgnoreCase == o.IgnoreCase && MaxHits == o.MaxHits;
  }
  size_t Hash() const;
  std::string ToString() const;
};

struct SearchOutcome {
  int64_t TotalHits = 0;
  bool Truncated = false;  // the hit limit stopped the search
  bool Completed = false;  // the search ran to its end
  bool operator==(const SearchOutcome&) const = default;
  std::string ToString() const;
};

}  // namespace tarnik::core

template <>
struct std::hash<tarnik::core::SearchOptions> {
  size_t operator()(const tarnik::core::SearchOptions& o) const { return o.Hash(); }
};
