#include "runtime/buffer_pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace tarnik {

namespace {
constexpr int kBuckets = 40;
// Enough to serve every shard of a wide machine without hoarding memory.
constexpr size_t kKeepPerBucket = 32;
// Block-sized buffers are live by the dozen in a container build (queues,
// compressors, the section feed); keeping up to this many bytes of them
// spares a page fault per page of every block that would come fresh.
constexpr size_t kKeepBytesPerBucket = 32 << 20;

size_t KeepFor(size_t size) { return std::clamp<size_t>(kKeepBytesPerBucket / size, kKeepPerBucket, 256); }
}  // namespace

struct BufferPool::Impl {
  std::mutex mutex;
  std::vector<std::byte*> free[kBuckets];
  std::atomic<int64_t> outstanding{0};
};

BufferPool::BufferPool() : impl_(new Impl) {}

BufferPool::~BufferPool() {
  for (auto& bucket : impl_->free)
    for (auto* p : bucket) ::operator delete[](p, std::align_val_t{64});
  delete impl_;
}

BufferPool& BufferPool::Shared() {
  // Never destroyed: buffers may be returned by threads that outlive main.
  static BufferPool* pool = new BufferPool();
  return *pool;
}

int64_t BufferPool::Outstanding() const { return impl_->outstanding.load(std::memory_order_relaxed); }

PooledBuffer BufferPool::Rent(size_t min_size) {
  impl_->outstanding.fetch_add(1, std::memory_order_relaxed);
  size_t size = std::bit_ceil(std::max<size_t>(min_size, 16));
  int bucket = std::countr_zero(size);
  {
    std::lock_guard lock(impl_->mutex);
    auto& list = impl_->free[bucket];
    if (!list.empty()) {
      std::byte* p = list.back();
      list.pop_back();
      return PooledBuffer(this, p, size);
    }
  }
  auto* p = static_cast<std::byte*>(::operator new[](size, std::align_val_t{64}));
  return PooledBuffer(this, p, size);
}

void BufferPool::Give(std::byte* data, size_t size) {
  impl_->outstanding.fetch_sub(1, std::memory_order_relaxed);
  int bucket = std::countr_zero(size);
  {
    std::lock_guard lock(impl_->mutex);
    auto& list = impl_->free[bucket];
    if (list.size() < KeepFor(size)) {
      list.push_back(data);
      return;
    }
  }
  ::operator delete[](data, std::align_val_t{64});
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = other.pool_;
    data_ = other.data_;
    size_ = other.size_;
    other.pool_ = nullptr;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void PooledBuffer::Return() {
  if (data_ && pool_) pool_->Give(data_, size_);
  pool_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tarnik
