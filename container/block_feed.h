// Hands the expanded text of a container that is being built to the section
// collection running beside the build: the builder adds blocks in order, the
// collection takes them in order, reads them (and a little beyond) as a byte
// source and reports them done so their memory goes back to the pool. The feed
// holds a bounded number of blocks; the builder waits when it is full.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/text/byte_source.h"
#include "runtime/buffer_pool.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::skeleton {

class BlockFeed final : public core::IByteSource {
 public:
  // A block is handed out only once this many bytes after its end are
  // present (or no more will come), so a line running past the block's end
  // can be read from the feed.
  static constexpr int32_t kLookAhead = 65'538;

  // max(16, lookahead / block size + 2 * processors + 4)
  static int32_t CapacityFor(int32_t block_size, int processors);

  // `minimum_bytes`: a lower bound of the text length the caller knows of.
  // A block size below 1 raises ArgumentOutOfRangeError("blockSize").
  BlockFeed(int32_t block_size, int64_t minimum_bytes);
  ~BlockFeed() override;
  BlockFeed(const BlockFeed&) = delete;
  BlockFeed& operator=(const BlockFeed&) = delete;

  // Builder side. Add takes over one block (every block but the last must be
  // exactly one block size long) and may wait for room; after Close or Fail
  // it hands the buffer straight back to the pool. The builder is never
  // failed by the feed.
  void Add(PooledBuffer buffer, int32_t length);
  void Complete();
  // The build failed: no more blocks are taken, held buffers go back, waiting
  // and later consumers fail.
  void Fail();

  // Stops the feed from either side: held buffers go back, waiting readers fail.
  void Close();
  void Dispose() override { Close(); }

  // Collection side. The next block number to work on, each handed out once
  // across all callers and sequences, in order; nothing at the end or once
  // `limit` blocks have been handed out. Waits while the next block or the
  // bytes after it are still to come. Fails with CancelledError("the .tnkz
  // build stopped") once the feed failed or closed, with InvalidDataError
  // ("block sizes do not match") after a short block in the middle, and with
  // CancelledError when the token is cancelled.
  std::optional<int32_t> Next(int32_t limit, const CancellationToken& cancellation);

  class Sequence;
  // Next() as a range: `for (int32_t block : feed.Blocks(limit, token))`.
  Sequence Blocks(int32_t limit, CancellationToken cancellation);

  // Waits until `count` blocks were added or the feed completed; returns the
  // number added.
  int32_t AtLeast(int32_t count, const CancellationToken& cancellation);
  // The collection finished with a block. Blocks before the last of the
  // leading run of done blocks go back to the pool.
  void Done(int32_t block);

  // The text length once complete, else the largest 64-bit value.
  int64_t Length() const override;
  int32_t BlockCount() const;
  int32_t BlockSize() const { return block_size_; }
  int32_t Capacity() const { return capacity_; }
  int32_t MinimumBlocks() const { return minimum_blocks_; }
  // Waits until the bytes asked for are present or the feed completed. A
  // block already released raises InvalidOperationError.
  int32_t Read(int64_t offset, std::span<std::byte> destination) override;
  // Read that also stops with CancelledError once the token is cancelled, so
  // a reader waiting for bytes nobody will add is not stuck.
  int32_t ReadAsync(int64_t offset, std::span<std::byte> destination,
                    const CancellationToken& cancellation) override;

  class Sequence {
   public:
    class Iterator {
     public:
      using value_type = int32_t;
      using difference_type = std::ptrdiff_t;
      Iterator() = default;
      int32_t operator*() const { return *current_; }
      Iterator& operator++() {
        current_ = owner_->feed_->Next(owner_->limit_, owner_->cancellation_);
        return *this;
      }
      void operator++(int) { ++*this; }
      bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

     private:
      friend class Sequence;
      Iterator(Sequence* owner, std::optional<int32_t> current) : owner_(owner), current_(current) {}
      Sequence* owner_ = nullptr;
      std::optional<int32_t> current_;
    };
    Iterator begin() { return Iterator(this, feed_->Next(limit_, cancellation_)); }
    std::default_sentinel_t end() const { return {}; }

   private:
    friend class BlockFeed;
    Sequence(BlockFeed* feed, int32_t limit, CancellationToken cancellation)
        : feed_(feed), limit_(limit), cancellation_(std::move(cancellation)) {}
    BlockFeed* feed_;
    int32_t limit_;
    CancellationToken cancellation_;
  };

 private:
  void StopCheck(const CancellationToken* cancellation) const;
  void Wait(std::unique_lock<std::mutex>& lock);
  int32_t ReadWaiting(int64_t offset, std::span<std::byte> destination, const CancellationToken* cancellation);
  void ReleaseAll();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PooledBuffer> blocks_;
  std::vector<int32_t> lengths_;
  std::vector<char> done_;
  int64_t total_ = 0;
  const int32_t block_size_;
  const int32_t capacity_;
  const int32_t minimum_blocks_;
  int32_t next_ = 0;
  int32_t contiguous_done_ = -1;
  int32_t released_ = 0;
  bool completed_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool size_mismatch_ = false;
};

}  // namespace tarnik::qor::skeleton
