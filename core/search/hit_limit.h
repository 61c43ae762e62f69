// The hit limit and the text budget one scan shares between the tasks that
// search its pieces; the line searcher counts its hits against the limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace tarnik::core {

// The hit limit of one scan, shared by all its shards. Workers report hits in
// batches so the shared counter is touched once per batch, and stop once
// Reached is set. The limit counts one hit past N: a scan stops only when an
// (N+1)-th hit exists, so a result of exactly N hits is complete and not
// reported as cut off.
class HitLimit {
 public:
  static constexpr int64_t kNoLimit = INT64_MAX;

  explicit HitLimit(int64_t limit);
  HitLimit(const HitLimit&) = delete;
  HitLimit& operator=(const HitLimit&) = delete;

  int64_t Limit() const { return limit_; }
  bool HasLimit() const { return limit_ != kNoLimit; }
  // Limit / 64 within 1 .. 1024: hits a worker gathers before reporting them.
  int32_t Batch() const { return batch_; }
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  // Set once the reported hits exceed the limit; never cleared.
  bool Reached() const { return reached_.load(std::memory_order_acquire); }

  // Reports n hits; returns Reached. Counts nothing without a limit.
  bool Add(int64_t n);
  // Cuts a merged offset list to the limit. Returns whether the result is
  // cut off: true when hits beyond the limit were found, else `truncated`
  // when Reached is also set (repeats dropped while merging).
  bool Trim(std::vector<int64_t>& offsets, bool truncated) const;

 private:
  std::atomic<int64_t> count_{0};
  int64_t limit_;
  int32_t batch_;
  std::atomic<bool> reached_{false};
};

// The bytes of hit text one scan may keep, shared by all its shards. Once a
// text cannot be taken the budget stays exhausted for every shard.
class TextBudget {
 public:
  // What one captured text costs beyond its bytes.
  static constexpr int64_t kPerText = 32;

  // Not enabled for bytes <= 0.
  explicit TextBudget(int64_t bytes);
  TextBudget(const TextBudget&) = delete;
  TextBudget& operator=(const TextBudget&) = delete;

  bool Enabled() const { return enabled_; }
  bool Exhausted() const { return exhausted_.load(std::memory_order_acquire); }
  int64_t Remaining() const { return remaining_.load(std::memory_order_relaxed); }
  // Takes n bytes; false (and exhausted from then on) when they are not there.
  bool TryTake(int64_t n);
  void MarkExhausted() { exhausted_.store(true, std::memory_order_release); }

 private:
  std::atomic<int64_t> remaining_;
  bool enabled_;
  std::atomic<bool> exhausted_{false};
};


}  // namespace tarnik::core
