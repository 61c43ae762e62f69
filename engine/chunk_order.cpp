#include "engine/chunk_order.h"

#include "runtime/errors.h"

namespace tarnik::qor {

ChunkOrder::ChunkOrder(core::OutputStream& output, int32_t chunks, int32_t spare, CancellationToken cancel)
    : output_(output),
      cancel_(std::move(cancel)),
      parked_(static_cast<size_t>(chunks > 0 ? chunks : 0)),
      spare_limit_(static_cast<size_t>(spare > 0 ? spare : 0)) {}

std::string ChunkOrder::NewBuffer() {
  {
    std::lock_guard lock(lock_);
    if (!spare_.empty()) {
      std::string buffer = std::move(spare_.back());
      spare_.pop_back();
      return buffer;
    }
  }
  std::string buffer;
  buffer.reserve(kInitialBuffer);
  return buffer;
}

// Under the lock. Reusing written buffers spares every chunk the growth of a
// fresh one and the page faults of memory handed back to the system.
void ChunkOrder::Recycle(std::string& buffer) {
  if (spare_.size() >= spare_limit_ || buffer.capacity() > kRecycleBytes) return;
  buffer.clear();
  spare_.push_back(std::move(buffer));
}

void ChunkOrder::WaitForRoom(int32_t i) {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [&] { return failed_ || i == current_ || parked_bytes_ < kParkLimit; });
  if (failed_) throw CancelledError();
}

void ChunkOrder::WaitTurn(int32_t i) {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [&] { return failed_ || i == current_; });
  if (failed_) throw CancelledError();
}

void ChunkOrder::Complete(int32_t i, std::string buffer) {
  std::unique_lock lock(lock_);
  if (failed_) return;
  if (i != current_) {
    parked_bytes_ += static_cast<int64_t>(buffer.size());
    parked_[static_cast<size_t>(i)] = std::move(buffer);
    return;
  }
  ThrowIfCancelled(lock);
  if (!buffer.empty()) output_.Write(buffer);
  Recycle(buffer);
  for (++current_; static_cast<size_t>(current_) < parked_.size() && parked_[static_cast<size_t>(current_)];
       ++current_) {
    // Parked chunks can hold a long stretch of output (the scan may be far
    // ahead of a slow compressor): a cancelled run stops between them.
    ThrowIfCancelled(lock);
    auto& slot = parked_[static_cast<size_t>(current_)];
    if (!slot->empty()) output_.Write(*slot);
    parked_bytes_ -= static_cast<int64_t>(slot->size());
    Recycle(*slot);
    slot.reset();
  }
  lock.unlock();
  changed_.notify_all();
}

void ChunkOrder::ThrowIfCancelled(std::unique_lock<std::mutex>& lock) {
  if (!cancel_.IsCancellationRequested()) return;
  failed_ = true;
  lock.unlock();
  changed_.notify_all();
  throw CancelledError();
}

void ChunkOrder::Fail() {
  {
    std::lock_guard lock(lock_);
    failed_ = true;
  }
  changed_.notify_all();
}

bool ChunkOrder::Failed() {
  std::lock_guard lock(lock_);
  return failed_;
}

void ChunkOrder::WriteDirect(std::string_view bytes) {
  if (!bytes.empty()) output_.Write(bytes);
}

}  // namespace tarnik::qor
