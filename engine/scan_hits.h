// The bookkeeping one parallel scan shares between its shard tasks: the merged
// result, the hit limit and the text budget every shard draws on, and the
// per-shard capture of line numbers and hit texts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnik::qor {

// The hits of one scan, in file order.
struct ScanHits {
  std::vector<int64_t> Offsets;  // first byte of each hit line
  std::vector<int64_t> Lines;    // line number of each hit, parallel to Offsets
  // The decoded text of each hit line without its line end; absent when no
  // budget was given, the budget ran out, or a hit line was only partly read.
  std::optional<std::vector<std::string>> Texts;
  bool Truncated = false;  // more hits than the limit exist
  // Lines longer than 64 KiB that the expression tested on their first
  // 64 KiB only (always 0 for a literal search).
  int64_t HeadOnlyLines = 0;

  // No hits: Texts empty when a budget was given, absent otherwise.
  static ScanHits Empty(bool with_texts);
  bool operator==(const ScanHits&) const = default;
  std::string ToString() const;
};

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

// Receives each hit of a streamed scan: zero-based line number, offset of the
// line's first byte, the line's bytes in the source's encoding without line
// end and trailing CR (valid only during the call), and whether they are the
// whole line (false for the head of a line of 1 MiB or more).
using HitSink = std::function<void(int64_t line, int64_t offset, std::span<const std::byte> text, bool complete)>;

// What one shard or range group records besides hit offsets. It belongs to one
// task; only the budget is shared.
struct HitCapture {
  // Texts are kept only when the budget is enabled; null means none.
  explicit HitCapture(TextBudget* budget);

  std::vector<int64_t> Lines;
  // Dropped for good the first time a text cannot be taken.
  std::optional<std::vector<std::string>> Texts;
  TextBudget* Budget;
  // Set only by the streaming scan: hits go here instead of the lists.
  HitSink Sink;
  // Hits on the lines it names are left out before they count against the
  // scan's hit limit.
  std::function<bool(int64_t line)> Skip;
};

}  // namespace tarnik::qor
