// The small value every search starts from, and the result record of the
// parallel engine's searches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace tarnik::core {

// How a search runs, as the run's configuration says: none of it changes
// which lines match (a deadline only ends a match that runs too long).
struct SearchSettings {
  static constexpr int32_t kDefaultGrepBlock = 4'194'304;
  // The short clue may prefilter lines (off with ZK_NOSHORTCLUE=1).
  bool ShortClue = true;
  // Read size of the first search (ZK_BLOCK), and whether it counts line
  // numbers on the clue path (off with ZK_NOCOUNT=1, for measurement only).
  int32_t GrepBlock = kDefaultGrepBlock;
  bool CountLines = true;
  // Timings of the first search on standard error (ZK_TRACE=1).
  bool Trace = false;
  // The deadline of each expression match; zero: the expression's default.
  std::chrono::milliseconds RegexTimeout{0};
  // A container's extra sections may decide which blocks are read (off when
  // ZKQ_EXTRA or ZKQ_SKELETON is "0"), its block marks among them (off with
  // ZKQ_MARKS=0); timings of that decision on standard error
  // (ZKQ_SKELETON_TRACE=1).
  bool Extras = true;
  bool Marks = true;
  bool SkeletonTrace = false;
  bool operator==(const SearchSettings&) const = default;
};

struct SearchOptions {
  std::string Pattern;           // an expression when UseRegex, else a plain string
  bool UseRegex = false;
  bool IgnoreCase = false;
  std::optional<int32_t> MaxHits;  // absent, 0 or negative: no limit
  SearchSettings Settings{};

  static constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
  int64_t HitLimit() const { return MaxHits && *MaxHits > 0 ? *MaxHits : kNoLimit; }

  bool operator==(const SearchOptions& o) const {
    return Pattern == o.Pattern && UseRegex == o.UseRegex && IgnoreCase == o.IgnoreCase && MaxHits == o.MaxHits &&
           Settings == o.Settings;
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
