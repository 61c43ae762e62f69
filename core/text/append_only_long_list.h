// A list of 64-bit values with one writer and any number of concurrent
// readers. Items live in segments that never move (segment k holds 1024 << k
// items), so a reader that saw Count() can read every item below it while the
// writer keeps appending; nothing a reader may hold is ever freed early.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace tarnik::core {

class AppendOnlyLongList {
 public:
  AppendOnlyLongList() = default;
  ~AppendOnlyLongList();
  AppendOnlyLongList(const AppendOnlyLongList&) = delete;
  AppendOnlyLongList& operator=(const AppendOnlyLongList&) = delete;

  int32_t Count() const { return count_.load(std::memory_order_acquire); }
  // The item at index (below Count()).
  int64_t operator[](int32_t index) const {
    auto [segment, slot] = Locate(index);
    return segments_[segment].load(std::memory_order_acquire)[slot];
  }
  // The single writer appends.
  void Add(int64_t value);

 private:
  static constexpr int kBaseBits = 10;
  static constexpr int kSegments = 32 - kBaseBits;
  static std::pair<int, int64_t> Locate(int32_t index) {
    uint64_t j = static_cast<uint64_t>(index) + (uint64_t{1} << kBaseBits);
    int top = 63 - __builtin_clzll(j);
    return {top - kBaseBits, static_cast<int64_t>(j - (uint64_t{1} << top))};
  }
  std::array<std::atomic<int64_t*>, kSegments> segments_{};
  std::atomic<int32_t> count_{0};
};

}  // namespace tarnik::core
