// Puts the output of a streamed scan's chunks into input order: a chunk that
// finishes in turn is written at once (with every parked chunk that follows
// it), one that finishes early is parked, and workers wait before starting
// out-of-turn chunks while too much output is parked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/byte_stream.h"
#include "runtime/cancellation.h"

namespace tarnik::qor {

class ChunkOrder {
 public:
  // Parked bytes at which workers stop starting chunks out of turn; also the
  // buffer size at which a chunk stops waiting and writes directly.
  static constexpr int64_t kParkLimit = 67'108'864;

  // Written buffers of up to this capacity are kept for later chunks.
  static constexpr size_t kRecycleBytes = 16'777'216;
  static constexpr size_t kInitialBuffer = 65'536;

  // `spare` written buffers are kept for reuse (one per worker does). Once
  // `cancel` is cancelled no further chunk is written.
  ChunkOrder(core::OutputStream& output, int32_t chunks, int32_t spare = 0, CancellationToken cancel = {});
  ChunkOrder(const ChunkOrder&) = delete;
  ChunkOrder& operator=(const ChunkOrder&) = delete;

  // Returns once chunk i may start: it is the current chunk, or the parked
  // output is below the limit. Raises CancelledError once the stream failed.
  void WaitForRoom(int32_t i);
  // Returns once every chunk before i is written. Raises CancelledError once
  // the stream failed.
  void WaitTurn(int32_t i);
  // Writes chunk i's output (and the parked chunks after it) when it is its
  // turn, else parks it. Nothing more is written once the stream failed.
  // Raises CancelledError, and fails the stream, when the run is cancelled
  // before a chunk is written.
  void Complete(int32_t i, std::string buffer);
  // Marks the stream failed and wakes every waiter.
  void Fail();
  bool Failed();

  // Writes bytes of the chunk that holds the turn, without the lock: every
  // earlier chunk is written and every later one only parks until it is done.
  void WriteDirect(std::string_view bytes);

  // An empty buffer for a chunk's output: a written one when there is one
  // (its memory already in place), else a new one of kInitialBuffer bytes.
  std::string NewBuffer();

 private:
  core::OutputStream& output_;
  CancellationToken cancel_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::optional<std::string>> parked_;
  // 64-bit: (workers + 1) x 64 MiB can be parked before back-pressure holds.
  int64_t parked_bytes_ = 0;
  int32_t current_ = 0;
  bool failed_ = false;
  std::vector<std::string> spare_;
  size_t spare_limit_;

  void Recycle(std::string& buffer);
  // Under the lock, before each chunk is written.
  void ThrowIfCancelled(std::unique_lock<std::mutex>& lock);
};

}  // namespace tarnik::qor
