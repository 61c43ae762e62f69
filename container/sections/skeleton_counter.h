// Counts line shapes over a whole text and chooses the dictionary: at most
// 65,534 shapes that must cover a given share of the lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "container/format/skeleton_dictionary.h"

namespace tarnik::qor::skeleton {

// Hash map keyed by std::string that can be probed with a string_view.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct KeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
template <typename V>
using KeyMap = std::unordered_map<std::string, V, KeyHash, KeyEqual>;

class SkeletonCounter {
 public:
  // Distinct keys all counters of one collection may hold together. A
  // text with more shapes than this gets no line-shape index anyway, and one
  // shared budget keeps memory bounded however many workers count.
  static constexpr int64_t kMaxDistinct = 8'000'000;

  class Budget {
   public:
    explicit Budget(int64_t keys = kMaxDistinct) : left_(keys) {}
    bool TryTake() {
      int64_t v = left_.load(std::memory_order_relaxed);
      while (v > 0)
        if (left_.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return true;
      return false;
    }
    void Give(int64_t n) { left_.fetch_add(n, std::memory_order_relaxed); }
    int64_t Left() const { return left_.load(std::memory_order_relaxed); }

   private:
    std::atomic<int64_t> left_;
  };

  // A counter drawing on `budget`; without one it has a budget of its own.
  explicit SkeletonCounter(std::shared_ptr<Budget> budget = nullptr);
  // A copy is a snapshot with a budget of its own (it never grows the shared one).
  SkeletonCounter(const SkeletonCounter& other);
  SkeletonCounter& operator=(const SkeletonCounter&) = delete;
  ~SkeletonCounter();

  // Writes the key of `line` (class bytes, then an LF when truncated) into
  // key_chars (kMaxKeyLength characters) and returns its length.
  static int32_t KeyOf(std::string_view line, char* key_chars);

  void AddCounted(std::string_view key, int64_t n);
  void Merge(const SkeletonCounter& other);
  // Merge of a counter that is discarded afterwards: keys drawn from the same
  // budget move over with their share of it, so merging never needs room for
  // a second copy of the keys.
  void Absorb(SkeletonCounter&& other);
  // Adds lines that have no key (too long for a shape).
  void AddUncounted(int64_t n) { total_ += n; }

  // The dictionary of the most frequent keys (and heads), or nothing when the
  // counter overflowed, counted nothing, or the best maxKeys keys cover less
  // than minCoverage of the lines.
  std::optional<SkeletonDictionary> BuildDictionary(int32_t max_keys, double min_coverage);

  int64_t Total() const { return total_; }
  bool Overflow() const { return overflow_; }
  int32_t Distinct() const { return static_cast<int32_t>(counts_.size()); }
  double Coverage() const;
  double CoverageWithHeads() const;

 private:
  bool Insert(std::string_view key, int64_t n);
  void AddHead(std::string_view key, int64_t n);

  std::shared_ptr<Budget> budget_;
  int64_t held_ = 0;  // keys taken from the budget
  KeyMap<int64_t> counts_;
  KeyMap<int64_t> heads_;
  int64_t total_ = 0;
  bool overflow_ = false;
  int64_t covered_ = -1;
  int64_t covered_with_heads_ = -1;
};

}  // namespace tarnik::qor::skeleton
