// How a scan cuts its text, or its ranges, into shards and chunks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnik::qor {

class ShardCuts {
 public:
  // start + span * i / n: where shard i of n nominally begins.
  static int64_t NominalCut(int64_t start, int64_t span, int64_t i, int64_t n) {
    return start + static_cast<int64_t>(static_cast<__int128>(span) * i / n);
  }

  // `n` groups of contiguous items of roughly equal weight, in order; some
  // groups may be empty.
  template <typename T, typename Weight>
  static std::vector<std::vector<T>> SplitContiguous(std::span<const T> items, int32_t n, Weight weight);

  // Groups of contiguous items, each holding items until their weight reaches
  // `chunk_bytes` (the item that crosses it stays in its group).
  template <typename T, typename Weight>
  static std::vector<std::vector<T>> ChunkContiguous(std::span<const T> items, int64_t chunk_bytes, Weight weight);
};

template <typename T, typename Weight>
std::vector<std::vector<T>> ShardCuts::SplitContiguous(std::span<const T> items, int32_t n, Weight weight) {
  std::vector<std::vector<T>> groups(static_cast<size_t>(n > 0 ? n : 0));
  if (groups.empty()) return groups;
  int64_t total = 0;
  for (const T& item : items) total += weight(item);
  const int64_t divisor = total > 1 ? total : 1;
  int64_t d = 0;
  for (const T& item : items) {
    // d < total, so d * n stays far from overflow for byte counts.
    const int64_t g = std::min<int64_t>(n - 1, static_cast<int64_t>(static_cast<__int128>(d) * n / divisor));
    groups[static_cast<size_t>(g)].push_back(item);
    d += weight(item);
  }
  return groups;
}

template <typename T, typename Weight>
std::vector<std::vector<T>> ShardCuts::ChunkContiguous(std::span<const T> items, int64_t chunk_bytes, Weight weight) {
  std::vector<std::vector<T>> groups;
  int64_t running = 0;
  for (const T& item : items) {
    if (groups.empty() || running >= chunk_bytes) {
      groups.emplace_back();
      running = 0;
    }
    groups.back().push_back(item);
    running += weight(item);
  }
  return groups;
}

}  // namespace tarnik::qor
