// The read-ahead of one merged piece: a job, run by one of the source's
// reading threads, that reads, checks and (when the piece needs it)
// transcodes the piece into chunks for the consuming thread, taking a permit of the shared memory budget for every chunk read
// before the piece is being consumed and one of its own window of eight
// afterwards, so the piece being consumed always moves even when the pieces
// ahead of it hold the whole budget.
#pragma once

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "container/format/sidecar_source.h"
#include "opening/concat_text_source.h"
#include "opening/piece_mapping.h"

namespace tarnik::qor {

// A counting semaphore whose waits also end when a condition the waiter
// names comes true; whoever makes such a condition true calls Wake.
class PermitCounter {
 public:
  explicit PermitCounter(int64_t permits) : permits_(permits) {}
  // Takes a permit: true. False when `give_up` answers true first (it is
  // asked under the counter's lock, after every Wake).
  template <typename GiveUp>
  bool Acquire(GiveUp give_up) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return permits_ > 0 || give_up(); });
    if (permits_ <= 0) return false;
    --permits_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      ++permits_;
    }
    changed_.notify_one();
  }
  void Wake() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  int64_t Available() const {
    std::lock_guard lock(mutex_);
    return permits_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int64_t permits_;
};

// The read buffers of one source, kept for its next reads: the pieces in
// flight need more of them than the shared pool keeps, and a fresh buffer
// costs a page fault per page on its first use. Everything goes back to the
// shared pool with the cache.
class ChunkCache {
 public:
  PooledBuffer Rent() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        PooledBuffer buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    return BufferPool::Shared().Rent(ConcatTextSource::kChunkBytes);
  }
  // Keeps buffers of the read size; others go back to the shared pool.
  void Give(PooledBuffer buffer) {
    if (buffer.size() != std::bit_ceil(static_cast<size_t>(ConcatTextSource::kChunkBytes))) {
      buffer.Return();
      return;
    }
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }
  // Everything back to the shared pool.
  void Clear() {
    std::vector<PooledBuffer> all;
    std::lock_guard lock(mutex_);
    all.swap(free_);
  }

 private:
  std::mutex mutex_;
  std::vector<PooledBuffer> free_;
};

class ConcatTextSource::Prefetch {
 public:
  // A prefetcher whose Run has not started yet.
  static std::shared_ptr<Prefetch> Create(const MergedPiece& piece, PermitCounter& budget, ChunkCache& buffers,
                                          const std::atomic<bool>& stop_all);
  ~Prefetch();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // The piece is being consumed now: later chunks take window permits.
  void MakeCurrent();
  // The next chunk, waiting for one; false once the piece is done.
  bool Next(Chunk& chunk);
  // Gives back the window permit of a chunk that did not hold a budget permit.
  void ReleaseWindow() { window_.Release(); }
  // Ends every wait of the reading thread (the source's stop flag is set).
  void Wake();
  // Reads the piece to its end, a failure or the source's stop; once.
  void Run(int32_t decode_threads, const core::CodecLibraries& libraries);
  // Waits until Run has completed and returns every buffer still queued.
  // The source's stop flag must be set first unless the piece is done.
  void Dispose();

  // Once Next answered false: what failed, or null.
  std::exception_ptr Failure() const { return failure_; }
  // Once Next answered false: the piece's encoding when it was transcoded.
  const std::optional<SourceEncoding>& Encoding() const { return encoding_; }
  // Once Next answered false: whether the piece's file was mapped and has
  // changed under its maps since (see PieceMapping).
  bool Changed() const { return mapping_ && mapping_->Changed(); }
  // Once Next answered false: the mapped file's fault flag, or null.
  std::shared_ptr<const std::atomic<bool>> Faulted() const { return mapping_ ? mapping_->Faulted() : nullptr; }
  // Bytes of the piece's file read so far.
  int64_t CompressedPosition() const { return compressed_position_.load(std::memory_order_acquire); }

 private:
  Prefetch(const MergedPiece& piece, PermitCounter& budget, ChunkCache& buffers, const std::atomic<bool>& stop_all)
      : piece_(piece), budget_(budget), buffers_(buffers), stop_all_(stop_all), window_(kWindow) {}
  void Send(Chunk chunk);
  void Complete();
  // A permit for the next chunk: (taken, budgeted). Not taken only when the
  // source is stopping.
  std::pair<bool, bool> TakePermit();
  void GiveBack(bool budgeted);

  const MergedPiece piece_;
  PermitCounter& budget_;
  ChunkCache& buffers_;
  const std::atomic<bool>& stop_all_;
  std::atomic<bool> current_{false};
  PermitCounter window_;
  std::mutex queue_lock_;
  std::condition_variable queue_changed_;
  std::deque<Chunk> queue_;
  bool completed_ = false;
  std::exception_ptr failure_;
  std::optional<SourceEncoding> encoding_;
  std::shared_ptr<PieceMapping> mapping_;
  std::atomic<int64_t> compressed_position_{0};
};

}  // namespace tarnik::qor
