/*
 * Counts hits and bytes in atomics shared by parallel tasks, each with a flag that stays set once
 * its limit is passed.
 */
#include "core/search/hit_limit.h"

#include <algorithm>

namespace tarnik::core {

HitLimit::HitLimit(int64_t limit) : limit_(limit > 0 ? limit : kNoLimit) {
  // A limit of 1000 gives 15, and any below 128 gives 1.
  batch_ = static_cast<int32_t>(std::clamp<int64_t>(limit_ / 64, 1, 1024));
}

bool HitLimit::Add(int64_t n) {
  if (!HasLimit()) return false;
  if (n > 0) {
    const int64_t total = count_.fetch_add(n, std::memory_order_relaxed) + n;
    if (total > limit_) reached_.store(true, std::memory_order_release);
  }
  return Reached();
}

bool HitLimit::Trim(std::vector<int64_t>& offsets, bool truncated) const {
  if (!HasLimit()) return truncated;
  if (static_cast<int64_t>(offsets.size()) <= limit_) return truncated && Reached();
  offsets.resize(static_cast<size_t>(limit_));
  return true;
}

TextBudget::TextBudget(int64_t bytes) : remaining_(bytes > 0 ? bytes : 0), enabled_(bytes > 0) {}

bool TextBudget::TryTake(int64_t n) {
  if (!enabled_ || Exhausted()) return false;
  // A failed take is not given back, so the remainder can go below zero; the flag then refuses
  // later takes.
  if (remaining_.fetch_sub(n, std::memory_order_relaxed) - n >= 0) return true;
  MarkExhausted();
  return false;
}

}  // namespace tarnik::core
