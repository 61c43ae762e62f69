/*
 * Turns bytes pushed by one thread into a source another reads by offset. Pushed chunks pass
 * through a bounded queue, where a full queue blocks the pusher and an empty one the reader; Read
 * pulls them into a window that allows limited steps back. The mutex guards the queue, the spare
 * buffers and the abandoned flag, while Read uses the window without it, so reads must not run
 * concurrently. Abandon releases both sides.
 */
#include "opening/pushed_byte_source.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/errors.h"

namespace tarnik::qor {

void PushedByteSource::Push(std::span<const std::byte> bytes) {
  if (bytes.empty() || IsAbandoned()) return;
  Chunk chunk;
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty() && spare_.back().size() >= bytes.size()) {
      chunk.buffer = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!chunk.buffer) chunk.buffer = BufferPool::Shared().Rent(bytes.size());
  std::memcpy(chunk.buffer.data(), bytes.data(), bytes.size());
  chunk.data = chunk.buffer.data();
  chunk.length = static_cast<int32_t>(bytes.size());
  Enqueue(std::move(chunk));
}

void PushedByteSource::PushShared(std::shared_ptr<const void> owner, std::span<const std::byte> bytes) {
  if (bytes.empty() || IsAbandoned()) return;
  Chunk chunk;
  // Nothing is copied: the owner travels with the chunk and keeps the bytes alive until the chunk
  // leaves the window.
  chunk.shared = std::move(owner);
  chunk.data = bytes.data();
  chunk.length = static_cast<int32_t>(bytes.size());
  Enqueue(std::move(chunk));
}

void PushedByteSource::Complete(std::exception_ptr error) {
  // A chunk without data marks the end. It queues behind the bytes already pushed, so the reader
  // gets all of those before the end or the error.
  Chunk end;
  end.error = std::move(error);
  Enqueue(std::move(end));
}

void PushedByteSource::Enqueue(Chunk chunk) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return abandoned_ || queue_.size() < kQueueChunks; });
  if (abandoned_) return;  // the chunk's buffer goes back to the pool here
  queue_.push_back(std::move(chunk));
  changed_.notify_all();
}

void PushedByteSource::Abandon() {
  // Declared outside the lock's scope, so the buffers are released only after the mutex is.
  std::deque<Chunk> dropped;
  std::vector<PooledBuffer> spare;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
    abandoned_ = true;
    dropped.swap(queue_);
    spare.swap(spare_);
    changed_.notify_all();
  }
}

bool PushedByteSource::IsAbandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

int64_t PushedByteSource::Length() const {
  return completed_.load(std::memory_order_seq_cst) ? total_.load(std::memory_order_seq_cst)
                                                     : std::numeric_limits<int64_t>::max();
}

bool PushedByteSource::Pull() {
  Chunk chunk;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || !queue_.empty(); });
    if (queue_.empty()) {  // abandoned while waiting
      completed_.store(true, std::memory_order_seq_cst);
      return false;
    }
    chunk = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
  }
  if (!chunk.data) {
    // Set before the rethrow, so a later Read past the last byte stops instead of waiting for
    // another chunk.
    completed_.store(true, std::memory_order_seq_cst);
    if (chunk.error) std::rethrow_exception(chunk.error);
    return false;
  }
  const int64_t start = total_.load(std::memory_order_seq_cst);
  window_.push_back(Held{std::move(chunk.buffer), std::move(chunk.shared), chunk.data, start, chunk.length});
  window_bytes_ += chunk.length;
  total_.store(start + chunk.length, std::memory_order_seq_cst);
  // Keep at least 64 MiB behind the newest byte, dropping whole chunks.
  if (window_.size() > 1 && window_bytes_ - window_.front().length >= kWindowBytes) {
    std::lock_guard lock(mutex_);
    while (window_.size() > 1 && window_bytes_ - window_.front().length >= kWindowBytes) {
      window_bytes_ -= window_.front().length;
      // After Abandon nothing is pushed any more: the buffer goes back.
      PooledBuffer& copy = window_.front().buffer;
      if (copy && !abandoned_ && spare_.size() < kQueueChunks) spare_.push_back(std::move(copy));
      window_.pop_front();
    }
  }
  floor_.store(window_.front().start, std::memory_order_seq_cst);
  return true;
}

int32_t PushedByteSource::Read(int64_t offset, std::span<std::byte> destination) {
  if (offset < 0) throw ArgumentOutOfRangeError("offset");
  const size_t want = std::min<size_t>(destination.size(), static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  size_t copied = 0;
  while (copied < want) {
    const int64_t position = offset + static_cast<int64_t>(copied);
    // Can only strike on the first pass: Pull runs with the position at or past total_, and the
    // chunk it adds stays held.
    if (position < floor_.load(std::memory_order_seq_cst)) {
      throw InvalidDataError("cannot re-read data more than 64 MB back (a line may be too long)");
    }
    if (position < total_.load(std::memory_order_seq_cst)) {
      // The newest chunk that starts at or before the position.
      auto it = std::upper_bound(window_.begin(), window_.end(), position,
                                 [](int64_t p, const Held& held) { return p < held.start; });
      // With chunks starting at 0, 100 and 200, position 150 finds 200 and steps back to 100, 50
      // bytes in. The floor check guarantees a predecessor.
      const Held& held = *std::prev(it);
      const int64_t in_chunk = position - held.start;
      const size_t n = std::min<size_t>(want - copied, static_cast<size_t>(held.length - in_chunk));
      std::memcpy(destination.data() + copied, held.data + in_chunk, n);
      copied += n;
      continue;
    }
    if (completed_.load(std::memory_order_seq_cst)) break;
    if (!Pull()) break;
  }
  return static_cast<int32_t>(copied);
}

void PushedByteSource::DisposeAsync() {
  Abandon();
  window_.clear();
  window_bytes_ = 0;
}

}  // namespace tarnik::qor
