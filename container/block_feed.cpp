/*
 * Passes text blocks from a producer to consumers under one mutex and one condition variable. Add
 * appends a block and waits while the feed is full; Next gives out block numbers once the bytes
 * behind them are present; ReadWaiting copies bytes across block borders; Done moves the release
 * point forward, which makes room for Add. Consumers must therefore report blocks done, or the
 * producer stalls. Fail and Close release what is held and wake both sides, and Complete lifts the
 * lookahead condition for the last blocks.
 */
#include "container/block_feed.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "core/text/thread_budget.h"
#include "runtime/errors.h"

namespace tarnik::qor::skeleton {

namespace {

// Waits are bounded so that stop conditions and cancellation are seen even
// when nobody signals.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

int32_t CheckedBlockSize(int32_t block_size) {
  if (block_size < 1) throw ArgumentOutOfRangeError("blockSize");
  return block_size;
}

}  // namespace

// The first term leaves room for the lookahead, without which Next and Add could wait for each
// other. With 65,536-byte blocks and 8 processors this is 1 + 16 + 4 = 21; with 1 MiB blocks and 4
// processors it is 0 + 8 + 4, raised to 16.
int32_t BlockFeed::CapacityFor(int32_t block_size, int processors) {
  return std::max(16, kLookAhead / block_size + 2 * processors + 4);
}

// The block size is checked in the first initialiser, before the other two divide by it. The
// minimum counts whole blocks: 10,000 bytes in blocks of 4,096 give 2, and a negative minimum
// gives 0.
BlockFeed::BlockFeed(int32_t block_size, int64_t minimum_bytes)
    : block_size_(CheckedBlockSize(block_size)),
      capacity_(CapacityFor(block_size, core::ThreadBudget::ProcessorCount())),
      minimum_blocks_(static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(minimum_bytes, 0) / block_size,
                                                             std::numeric_limits<int32_t>::max()))) {}

BlockFeed::~BlockFeed() { Close(); }

// Call with the mutex held. A stopped feed is reported ahead of a size mismatch, and that ahead of
// the caller's own cancellation.
void BlockFeed::StopCheck(const CancellationToken* cancellation) const {
  if (failed_ || closed_) throw CancelledError("the .tnkz build stopped");
  if (size_mismatch_) throw InvalidDataError("block sizes do not match");
  if (cancellation) cancellation->ThrowIfCancelled();
}

// May return with nothing changed, so callers test their condition again in a loop.
void BlockFeed::Wait(std::unique_lock<std::mutex>& lock) { changed_.wait_for(lock, kWaitSlice); }

void BlockFeed::Add(PooledBuffer buffer, int32_t length) {
  std::unique_lock lock(mutex_);
  if (failed_ || closed_) return;  // the buffer goes back to the pool on return
  // A short block is legal as the last one, so the mismatch shows only when another block follows
  // it.
  if (!lengths_.empty() && lengths_.back() != block_size_) size_mismatch_ = true;
  while (!failed_ && !closed_ && static_cast<int32_t>(blocks_.size()) - released_ >= capacity_) Wait(lock);
  // The feed may have been stopped during the wait; the buffer is then dropped and not stored.
  if (failed_ || closed_) return;
  blocks_.push_back(std::move(buffer));
  lengths_.push_back(length);
  done_.push_back(0);
  total_ += length;
  changed_.notify_all();
}

void BlockFeed::Complete() {
  std::lock_guard lock(mutex_);
  completed_ = true;
  changed_.notify_all();
}

// Call with the mutex held. The emptied slots stay in the vector, so block numbers keep their
// meaning, and a second call finds nothing left to return.
void BlockFeed::ReleaseAll() {
  for (size_t i = static_cast<size_t>(released_); i < blocks_.size(); ++i) blocks_[i].Return();
  released_ = static_cast<int32_t>(blocks_.size());
  changed_.notify_all();
}

void BlockFeed::Fail() {
  std::lock_guard lock(mutex_);
  failed_ = true;
  ReleaseAll();
}

void BlockFeed::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ReleaseAll();
}

std::optional<int32_t> BlockFeed::Next(int32_t limit, const CancellationToken& cancellation) {
  std::unique_lock lock(mutex_);
  for (;;) {
    StopCheck(&cancellation);
    const auto added = static_cast<int32_t>(blocks_.size());
    // The limit is compared with the shared counter, so it bounds the blocks given out to all
    // callers together.
    if (next_ >= limit) return std::nullopt;
    if (completed_ && next_ >= added) return std::nullopt;
    // With 65,536-byte blocks, block 0 needs 65,536 + 65,538 = 131,074 bytes. Two blocks hold
    // 131,072, so it goes out when the third arrives or the feed completes.
    if (next_ < added &&
        (completed_ || total_ >= (static_cast<int64_t>(next_) + 1) * block_size_ + kLookAhead))
      return next_++;
    Wait(lock);
  }
}

BlockFeed::Sequence BlockFeed::Blocks(int32_t limit, CancellationToken cancellation) {
  return Sequence(this, limit, std::move(cancellation));
}

int32_t BlockFeed::AtLeast(int32_t count, const CancellationToken& cancellation) {
  std::unique_lock lock(mutex_);
  while (!completed_ && static_cast<int32_t>(blocks_.size()) < count) {
    StopCheck(&cancellation);
    Wait(lock);
  }
  // Checked again because the loop may not have run: a closed feed fails even when enough blocks
  // were added.
  StopCheck(&cancellation);
  return static_cast<int32_t>(blocks_.size());
}

void BlockFeed::Done(int32_t block) {
  std::lock_guard lock(mutex_);
  const auto added = static_cast<int32_t>(blocks_.size());
  // Blocks may finish out of order. If 1 is done before 0, nothing is released; once 0 is done the
  // run reaches 1, block 0 goes back and block 1 stays.
  if (block >= 0 && block < added) done_[block] = 1;
  while (contiguous_done_ + 1 < added && done_[contiguous_done_ + 1]) ++contiguous_done_;
  // The last block of the done run stays: the next block's reader may still
  // look back into it.
  for (int32_t i = released_; i < contiguous_done_; ++i) blocks_[i].Return();
  // After Close the release point is already at the end and must not move back.
  released_ = std::max(released_, contiguous_done_);
  changed_.notify_all();
}

int64_t BlockFeed::Length() const {
  std::lock_guard lock(mutex_);
  return completed_ ? total_ : std::numeric_limits<int64_t>::max();
}

int32_t BlockFeed::BlockCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(blocks_.size());
}

int32_t BlockFeed::Read(int64_t offset, std::span<std::byte> destination) {
  return ReadWaiting(offset, destination, nullptr);
}

int32_t BlockFeed::ReadAsync(int64_t offset, std::span<std::byte> destination,
                             const CancellationToken& cancellation) {
  return ReadWaiting(offset, destination, &cancellation);
}

int32_t BlockFeed::ReadWaiting(int64_t offset, std::span<std::byte> destination,
                               const CancellationToken* cancellation) {
  if (offset < 0) throw ArgumentOutOfRangeError("offset");
  std::unique_lock lock(mutex_);
  const auto wanted = static_cast<int64_t>(destination.size());
  for (;;) {
    StopCheck(cancellation);
    // Waits for the full amount, so a short count comes back only at the end of a completed feed.
    if (completed_ || total_ >= offset + wanted) break;
    Wait(lock);
  }
  if (offset >= total_ || destination.empty()) return 0;
  const int64_t count = std::min(total_ - offset, wanted);
  int64_t copied = 0;
  while (copied < count) {
    const int64_t position = offset + copied;
    const auto block = static_cast<int32_t>(position / block_size_);
    const int64_t within = position - static_cast<int64_t>(block) * block_size_;
    // The mutex is held during the copy, so a block that passes this test cannot be released
    // halfway through.
    if (block < released_ || !blocks_[block])
      throw InvalidOperationError("block " + std::to_string(block) + " was already released");
    // Reading 1,000 bytes at offset 65,000 with 65,536-byte blocks takes 536 from block 0 and 464
    // from block 1.
    const int64_t take = std::min<int64_t>(lengths_[block] - within, count - copied);
    // A position beyond the end of a short block would otherwise make no progress and loop
    // forever.
    if (take <= 0) throw InvalidDataError("block sizes do not match");
    std::memcpy(destination.data() + copied, blocks_[block].data() + within, static_cast<size_t>(take));
    copied += take;
  }
  return static_cast<int32_t>(copied);
}

}  // namespace tarnik::qor::skeleton
