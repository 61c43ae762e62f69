// A growable byte buffer over the shared pool: the output of one replaced
// piece. Rented buffers are kept by the pool, so a run does not fault in
// fresh pages for every piece it writes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "runtime/buffer_pool.h"

namespace tarnik::qor::investigation {

class PooledBytes {
 public:
  PooledBytes() = default;
  PooledBytes(PooledBytes&&) noexcept = default;
  PooledBytes& operator=(PooledBytes&&) noexcept = default;

  // Makes room for at least `capacity` bytes in all.
  void Reserve(size_t capacity);
  void Append(std::string_view bytes);
  void Append(std::span<const std::byte> bytes) {
    Append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  size_t size() const { return size_; }
  std::string_view View() const { return {buffer_.chars(), size_}; }
  std::span<const std::byte> Bytes() const { return {buffer_.data(), size_}; }

 private:
  PooledBuffer buffer_;
  size_t size_ = 0;
};

}  // namespace tarnik::qor::investigation
