// The block pipeline every container writer shares: expanded blocks go in in
// index order, several workers compress each into one zstd frame (level 1,
// one context per worker), and the consumer takes them back strictly in index
// order, whatever order the workers finished in. Two bounded queues keep the
// memory in flight fixed and let a slow stage slow the others down.
//
// Who produces is up to the user: a producer thread of the pipeline's own
// (StartProducer, Run: the builds) or the caller's thread (Push: the
// appender fed by a search). Who consumes likewise (NextInOrder on any one
// thread). Threads the process may not start are done without: with no
// worker the consumer compresses each block itself, and Run without a
// producer thread produces on the caller's thread, handing each block to
// the consumer as soon as it was pushed.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "runtime/bounded_queue.h"
#include "runtime/buffer_pool.h"
#include "runtime/cancellation.h"

namespace tarnik::qor {

class ZstdBlockCompressor;

struct RawBlock {
  PooledBuffer buffer;
  int32_t index = 0;
  int32_t length = 0;
  std::span<const std::byte> Bytes() const { return {buffer.data(), static_cast<size_t>(length)}; }
};

struct CompressedBlock {
  PooledBuffer raw;
  PooledBuffer compressed;
  int32_t index = 0;
  int32_t raw_length = 0;
  int32_t compressed_length = 0;
  std::span<const std::byte> RawBytes() const { return {raw.data(), static_cast<size_t>(raw_length)}; }
  std::span<const std::byte> CompressedBytes() const {
    return {compressed.data(), static_cast<size_t>(compressed_length)};
  }
};

class BlockPipeline {
 public:
  // Queue capacities: 16 raw and 32 compressed for plain builds and the
  // appender, 16 and 16 for builds from a text source. `first_index` is the
  // index of the first block that will be pushed.
  BlockPipeline(int32_t workers, size_t raw_capacity, size_t compressed_capacity, int32_t first_index = 0,
                int32_t level = 1);
  // Stops and joins everything; see Stop.
  ~BlockPipeline();
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // Producer side. Push waits while the raw queue is full and raises the
  // pipeline's failure once it has one.
  void Push(RawBlock block, const CancellationToken& token = {});
  // No more blocks; InvalidOperationError when the input was closed already.
  void CompleteInput();
  // Runs `body` on a producer thread: a failure it raises fails the
  // pipeline, its normal end completes the input. A thread the process may
  // not start is raised (std::system_error); Run goes on without one.
  void StartProducer(std::function<void(BlockPipeline&)> body);
  // Producer and consumer in one: `produce` pushes every block (on a
  // producer thread, else on this one) and `consume` takes each in index
  // order on this thread; returns once every block was consumed and every
  // stage has ended. Raises the first failure of any stage.
  void Run(std::function<void(BlockPipeline&)> produce, const std::function<void(CompressedBlock&)>& consume,
           const CancellationToken& token = {});

  // Consumer side: the next block in index order, nothing after the last
  // one. Raises the first failure of any stage, or the token's cancellation.
  // Without workers it compresses the next raw block itself.
  std::optional<CompressedBlock> NextInOrder(const CancellationToken& token = {});

  // Closes both queues with this failure: every stage stops at its next step.
  void Fail(std::exception_ptr failure);
  // Fails the pipeline with a cancellation unless it has ended, and waits
  // for the producer and the workers, ignoring their failures. Safe twice.
  void Stop();
  // Waits for the producer and the workers without stopping them.
  void Join();
  // A token that is cancelled when the pipeline stops; producers check it.
  CancellationToken StopToken() const { return stop_.Token(); }

 private:
  void Work();
  CompressedBlock Compress(ZstdBlockCompressor& compressor, RawBlock raw);

  BoundedQueue<RawBlock> raw_;
  BoundedQueue<CompressedBlock> compressed_;
  int32_t level_;
  std::vector<std::jthread> workers_;
  // Compresses on the consumer's thread when no worker could be started.
  std::unique_ptr<ZstdBlockCompressor> own_compressor_;
  // Set while Run produces on the caller's thread: Push hands each block on.
  const std::function<void(CompressedBlock&)>* consume_here_ = nullptr;
  const CancellationToken* consume_token_ = nullptr;
  std::jthread producer_;
  std::atomic<int32_t> workers_left_;
  CancellationSource stop_;
  std::map<int32_t, CompressedBlock> pending_;
  int32_t next_index_;
};

}  // namespace tarnik::qor
