// A byte source fed from the front by one producer (the container builder's
// reader, through a tee) and read by one consumer (the first search), so
// the search runs over decoded text as the build produces it. The consumer
// can go back up to 64 MiB behind the newest byte it pulled, which covers
// the grep's re-reads of long lines and the detection of the text's head.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/text/byte_source.h"
#include "runtime/buffer_pool.h"

namespace tarnik::qor {

class PushedByteSource final : public core::IByteSource {
 public:
  static constexpr size_t kQueueChunks = 16;
  static constexpr int64_t kWindowBytes = 67'108'864;

  PushedByteSource() = default;
  ~PushedByteSource() override { DisposeAsync(); }
  PushedByteSource(const PushedByteSource&) = delete;
  PushedByteSource& operator=(const PushedByteSource&) = delete;

  // Producer side. Push copies the bytes into a chunk (one the window let go
  // of when there is one) and waits while 16 chunks are queued; after
  // Abandon it drops them quietly.
  void Push(std::span<const std::byte> bytes);
  // Push without the copy: the bytes stay valid while `owner` lives, and the
  // source holds on to it until the window lets the bytes go.
  void PushShared(std::shared_ptr<const void> owner, std::span<const std::byte> bytes);
  // The end of the data; `error`, when given, reaches the consumer instead
  // of the end. Ignored after Abandon.
  void Complete(std::exception_ptr error = nullptr);
  // Either side gives up: every wait ends, queued chunks go back to the
  // pool, pushes are dropped and reads end at what was pulled. Idempotent.
  void Abandon();

  // Consumer side. The total once the end was pulled, else the largest value.
  int64_t Length() const override;
  // Fills the destination unless the data ends first. A position more than
  // the window behind raises InvalidDataError; an error passed to Complete
  // is raised when the reader reaches it.
  int32_t Read(int64_t offset, std::span<std::byte> destination) override;
  void Dispose() override { DisposeAsync(); }
  void DisposeAsync();

  bool IsAbandoned() const;

 private:
  struct Chunk {
    PooledBuffer buffer;  // a copy of the pushed bytes, or none
    std::shared_ptr<const void> shared;  // or their owner
    const std::byte* data = nullptr;     // none: the end mark
    std::exception_ptr error;
    int32_t length = 0;
  };
  struct Held {
    PooledBuffer buffer;
    std::shared_ptr<const void> shared;
    const std::byte* data = nullptr;
    int64_t start = 0;
    int32_t length = 0;
  };
  void Enqueue(Chunk chunk);
  // Takes the next chunk into the window; false at the end.
  bool Pull();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;
  // Chunks the window let go of, for the next pushes: the window holds
  // 64 MiB, and renting that much afresh over and over costs a page fault
  // per page on the producer's thread.
  std::vector<PooledBuffer> spare_;
  bool abandoned_ = false;

  // Touched by the consumer only; floor and total are also read by Length.
  std::deque<Held> window_;
  int64_t window_bytes_ = 0;
  std::atomic<int64_t> floor_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<bool> completed_{false};
};

}  // namespace tarnik::qor
