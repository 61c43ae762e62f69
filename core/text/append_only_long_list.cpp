/*
 * Appends by filling the next slot and only then raising the count, allocating a segment when its
 * first item arrives.
 */
#include "core/text/append_only_long_list.h"

#include <stdexcept>

#include "runtime/errors.h"

namespace tarnik::core {

AppendOnlyLongList::~AppendOnlyLongList() {
  for (auto& s : segments_) delete[] s.load();
}

void AppendOnlyLongList::Add(int64_t value) {
  int32_t n = count_.load(std::memory_order_relaxed);
  if (n == INT32_MAX) throw InvalidOperationError("too many items");
  // Item 1023 is the last slot of segment 0; item 1024 becomes segment 1, slot 0.
  auto [segment, slot] = Locate(n);
  int64_t* items = segments_[segment].load(std::memory_order_relaxed);
  if (items == nullptr) {
    items = new int64_t[size_t{1} << (segment + kBaseBits)];
    segments_[segment].store(items, std::memory_order_release);
  }
  items[slot] = value;
  count_.store(n + 1, std::memory_order_seq_cst);
}

}  // namespace tarnik::core
