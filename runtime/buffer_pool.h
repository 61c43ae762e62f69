// A process-wide pool of large transient byte buffers. Rented buffers come
// back through RAII on every path, so a 4 MiB scan buffer is allocated once
// per thread of work rather than once per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnik {

class BufferPool;

class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept { *this = std::move(other); }
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { Return(); }

  std::byte* data() const { return data_; }
  char* chars() const { return reinterpret_cast<char*>(data_); }
  uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(data_); }
  size_t size() const { return size_; }
  std::span<std::byte> span() const { return {data_, size_}; }
  explicit operator bool() const { return data_ != nullptr; }
  // Gives the buffer back early; the handle becomes empty.
  void Return();

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* pool, std::byte* data, size_t size) : pool_(pool), data_(data), size_(size) {}
  BufferPool* pool_ = nullptr;
  std::byte* data_ = nullptr;
  size_t size_ = 0;
};

class BufferPool {
 public:
  static BufferPool& Shared();
  // A buffer of at least min_size bytes (rounded up to a power of two).
  PooledBuffer Rent(size_t min_size);
  // Buffers rented and not yet given back; lets tests see that work returns
  // what it took.
  int64_t Outstanding() const;
  ~BufferPool();

 private:
  friend class PooledBuffer;
  void Give(std::byte* data, size_t size);
  struct Impl;
  Impl* impl_ = nullptr;
  BufferPool();
};

}  // namespace tarnik
