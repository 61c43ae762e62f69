/*
 * Appends bytes to a pool-rented buffer, moving the contents to a larger rental when room runs
 * out.
 */
#include "investigation/pooled_bytes.h"

#include <algorithm>
#include <cstring>

namespace tarnik::qor::investigation {

void PooledBytes::Reserve(size_t capacity) {
  if (capacity <= buffer_.size()) return;
  // At least doubling keeps the total copying of many small appends linear.
  PooledBuffer bigger = BufferPool::Shared().Rent(std::max(capacity, buffer_.size() * 2));
  if (size_ > 0) std::memcpy(bigger.data(), buffer_.data(), size_);
  buffer_ = std::move(bigger);
}

void PooledBytes::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  Reserve(size_ + bytes.size());
  std::memcpy(buffer_.data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

}  // namespace tarnik::qor::investigation
