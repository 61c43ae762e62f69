/*
 * Drives a BlockFeed from both ends: one side adds blocks in order and completes or stops the
 * feed, the other takes block indices, reads their bytes by absolute position and marks them done.
 * Marking blocks done lets the feed release buffers and gives a waiting producer room, so tests
 * with long texts run the producer on its own thread. The remaining tests pin down the endings:
 * completion, failure, closing and cancellation, each of which has to wake a waiting consumer or
 * reader.
 */
#include "container/block_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/errors.h"

namespace tarnik::qor::skeleton {
namespace {

constexpr int32_t kBlock = 65'536;

std::string RandomText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

PooledBuffer BufferOf(std::string_view bytes) {
  // Rents at least one byte, so empty text still yields a buffer; the real length travels
  // separately in Add.
  PooledBuffer b = BufferPool::Shared().Rent(std::max<size_t>(bytes.size(), 1));
  std::memcpy(b.data(), bytes.data(), bytes.size());
  return b;
}

// The builder's side: the text cut into blocks, added in order, then Complete.
void Produce(BlockFeed& feed, const std::string& text) {
  // The last block may be short: 40 * 65'536 + 777 bytes give 40 full blocks and one of 777. Empty
  // text adds nothing and only completes the feed.
  for (size_t at = 0; at < text.size(); at += kBlock) {
    size_t n = std::min<size_t>(kBlock, text.size() - at);
    feed.Add(BufferOf(std::string_view(text).substr(at, n)), static_cast<int32_t>(n));
  }
  feed.Complete();
}

// Reads [from, from + n) through the byte-source interface, as the collection does.
std::string ReadRange(BlockFeed& feed, int64_t from, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  int64_t have = 0;
  while (have < n) {
    // A read may return fewer bytes than asked, so the loop continues from what it has. Zero means
    // the end of the text; the result is then cut, and callers can tell from its size.
    int32_t got = feed.Read(from + have, {reinterpret_cast<std::byte*>(out.data()) + have, static_cast<size_t>(n - have)});
    if (got <= 0) break;
    have += got;
  }
  out.resize(static_cast<size_t>(have));
  return out;
}

TEST(BlockFeed, CapacityFollowsBlockSizeAndProcessors) {
  EXPECT_EQ(BlockFeed::CapacityFor(65'536, 10), 25);
  EXPECT_EQ(BlockFeed::CapacityFor(262'144, 10), 24);
  EXPECT_EQ(BlockFeed::CapacityFor(262'144, 2), 16);
  // Only whole blocks count: ten blocks and 5 bytes give 10, and a negative value gives 0 instead
  // of an error.
  EXPECT_EQ(BlockFeed(kBlock, 10 * kBlock + 5).MinimumBlocks(), 10);
  EXPECT_EQ(BlockFeed(kBlock, -4).MinimumBlocks(), 0);
  EXPECT_THROW(BlockFeed(0, 0), ArgumentOutOfRangeError);
}

// Several consumers take blocks concurrently, each reading its block and the
// look-ahead after it, while the producer stays within the feed's capacity.
TEST(BlockFeed, ConsumersSeeEveryBlockOnceWithItsLookAhead) {
  for (size_t length : {size_t{0}, size_t{1000}, size_t{kBlock}, size_t{40 * kBlock + 777}}) {
    const std::string text = RandomText(length, static_cast<uint32_t>(length));
    BlockFeed feed(kBlock, 0);
    std::thread producer([&] { Produce(feed, text); });
    // Rounded up, so the four lengths give 0, 1, 1 and 41 blocks.
    const int32_t blocks = static_cast<int32_t>((length + kBlock - 1) / kBlock);
    std::vector<std::atomic<int>> seen(static_cast<size_t>(blocks) + 1);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        for (int32_t b : feed.Blocks(std::numeric_limits<int32_t>::max(), {})) {
          seen[static_cast<size_t>(b)]++;
          const int64_t from = static_cast<int64_t>(b) * kBlock;
          // The look-ahead is cut at the end of the text: the last block of the longest case
          // starts at 40 * 65'536 and has just 777 bytes left to read.
          const int64_t n = std::min<int64_t>(kBlock + BlockFeed::kLookAhead, static_cast<int64_t>(length) - from);
          // The comparison has to come before Done, since a block marked done may have its buffer
          // released.
          if (ReadRange(feed, from, n) != text.substr(static_cast<size_t>(from), static_cast<size_t>(n))) ++mismatches;
          feed.Done(b);
        }
      });
    }
    // The producer can finish only because the consumers keep marking blocks done; the consumers'
    // loops then end by themselves once the feed is complete and empty.
    producer.join();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(mismatches.load(), 0) << length;
    for (int32_t b = 0; b < blocks; ++b) EXPECT_EQ(seen[static_cast<size_t>(b)].load(), 1) << b;
    EXPECT_EQ(feed.BlockCount(), blocks);
    EXPECT_EQ(feed.Length(), static_cast<int64_t>(length));
  }
}

TEST(BlockFeed, ProducerWaitsWhenFullAndGoesOnAsBlocksAreDone) {
  const std::string text = RandomText(60 * kBlock, 3);
  BlockFeed feed(kBlock, 0);
  std::thread producer([&] { Produce(feed, text); });
  int32_t handed = 0;
  for (int32_t b : feed.Blocks(std::numeric_limits<int32_t>::max(), {})) {
    // Never more than the capacity held: the producer waited for Done.
    EXPECT_LE(feed.BlockCount() - b, feed.Capacity() + 1);
    // The blocks before b are done already, so the count checked above covers b and whatever was
    // added after it. Without this call a full feed would keep the producer waiting and the join
    // below would never return.
    feed.Done(b);
    ++handed;
  }
  producer.join();
  EXPECT_EQ(handed, 60);
}

TEST(BlockFeed, ShortTextIsHandedOutOnlyAfterCompletion) {
  BlockFeed feed(kBlock, 0);
  feed.Add(BufferOf("short"), 5);
  std::optional<int32_t> got;
  int64_t length_seen = 0;
  std::thread consumer([&] {
    // The length is read straight after the hand-out and on the same thread, so it shows whether
    // the feed was complete by then. The join makes both results visible to the test's thread.
    got = feed.Next(100, {});
    length_seen = feed.Length();
  });
  feed.Complete();
  consumer.join();
  ASSERT_EQ(got, 0);
  EXPECT_EQ(length_seen, 5);  // completion came before the hand-out
  EXPECT_EQ(feed.Next(100, {}), std::nullopt);
  // Block 0 was never marked done, so it is still readable. The request for 100 bytes ends after
  // 5, at the end of the text.
  EXPECT_EQ(ReadRange(feed, 0, 100), "short");
  char one;
  // Position 5 is exactly the end and 500 lies far past it: both read nothing, while a negative
  // position is an error.
  EXPECT_EQ(feed.Read(5, {reinterpret_cast<std::byte*>(&one), 1}), 0);
  EXPECT_EQ(feed.Read(500, {reinterpret_cast<std::byte*>(&one), 1}), 0);
  EXPECT_THROW(feed.Read(-1, {reinterpret_cast<std::byte*>(&one), 1}), ArgumentOutOfRangeError);
}

TEST(BlockFeed, SequencesShareTheirPosition) {
  const std::string text = RandomText(20 * kBlock, 5);
  BlockFeed feed(kBlock, 0);
  std::thread producer([&] { Produce(feed, text); });
  std::vector<int32_t> first, second;
  // The first sequence stops after block 15 with the text unfinished. The second picks up at 16
  // instead of starting again at 0, because the position belongs to the feed and not to the
  // sequence.
  for (int32_t b : feed.Blocks(16, {})) {
    first.push_back(b);
    feed.Done(b);
  }
  for (int32_t b : feed.Blocks(std::numeric_limits<int32_t>::max(), {})) {
    second.push_back(b);
    feed.Done(b);
  }
  producer.join();
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first.back(), 15);
  EXPECT_EQ(second, (std::vector<int32_t>{16, 17, 18, 19}));
}

TEST(BlockFeed, ReleasesOnlyBehindTheLeadingRunOfDoneBlocks) {
  BlockFeed feed(kBlock, 0);
  // Runs on the test's own thread with no consumer, which works only while the five blocks fit
  // into the feed's capacity; more would wait for ever.
  Produce(feed, RandomText(5 * kBlock, 9));
  // Probes a block by reading its first 10 bytes. A released block raises an error that names it,
  // and the text is checked here too.
  auto readable = [&](int32_t block) {
    try {
      return ReadRange(feed, static_cast<int64_t>(block) * kBlock, 10).size() == 10;
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(std::string(e.what()), "block " + std::to_string(block) + " was already released");
      return false;
    }
  };
  // With block 0 still open there is no leading run, so finishing 3 and 1 releases nothing.
  feed.Done(3);
  feed.Done(1);
  for (int32_t b = 0; b < 5; ++b) EXPECT_TRUE(readable(b)) << b;
  feed.Done(0);
  EXPECT_FALSE(readable(0));  // 0 and 1 are done: 0 goes, 1 stays as the run's last
  EXPECT_TRUE(readable(1));
  // Block 2 closes the gap: the run now reaches from 0 to 3, so 0, 1 and 2 go and 3 stays as its
  // last.
  feed.Done(2);
  for (int32_t b = 0; b < 3; ++b) EXPECT_FALSE(readable(b)) << b;
  EXPECT_TRUE(readable(3));
  EXPECT_TRUE(readable(4));
  feed.Done(99);  // beyond the blocks added: ignored
  EXPECT_TRUE(readable(4));
}

TEST(BlockFeed, FailureAndClosingStopConsumersAndReturnBuffers) {
  for (bool fail : {true, false}) {
    BlockFeed feed(kBlock, 0);
    feed.Add(BufferOf(RandomText(kBlock, 1)), kBlock);
    std::string message;
    std::thread consumer([&] {
      try {
        feed.Next(100, {});  // waits: block 0 lacks its look-ahead
      } catch (const CancelledError& e) {
        message = e.what();
      }
    });
    // Either call may come before the consumer has begun to wait or after; the message must be the
    // same in both orders.
    if (fail) feed.Fail();
    else feed.Close();
    consumer.join();
    EXPECT_EQ(message, "the .tnkz build stopped");
    feed.Add(BufferOf("late"), 4);  // returned at once, never waits
    // The late block is not counted, and from here on even block 0, which did arrive, can no
    // longer be read.
    EXPECT_EQ(feed.BlockCount(), 1);
    char one;
    EXPECT_THROW(feed.Read(0, {reinterpret_cast<std::byte*>(&one), 1}), CancelledError);
    EXPECT_THROW(feed.AtLeast(1, {}), CancelledError);
  }
}

TEST(BlockFeed, MismatchedBlockSizesAndCancellationFailConsumers) {
  BlockFeed feed(kBlock, 0);
  feed.Add(BufferOf("short"), 5);
  // Only the last block may be short. A full block after one of 5 bytes breaks this, and the error
  // reaches the consumer in Next, not the producer in Add or Complete.
  feed.Add(BufferOf(RandomText(kBlock, 2)), kBlock);
  feed.Complete();
  try {
    feed.Next(100, {});
    FAIL() << "expected a failure";
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(std::string(e.what()), "block sizes do not match");
  }

  BlockFeed other(kBlock, 0);
  CancellationSource cancel;
  std::thread canceller([&] { cancel.Cancel(); });
  EXPECT_THROW(other.AtLeast(3, cancel.Token()), CancelledError);
  canceller.join();
  // The cancellation ended that one wait and not the feed, which still accepts blocks and can be
  // completed.
  other.Add(BufferOf(RandomText(kBlock, 4)), kBlock);
  other.Complete();
  EXPECT_EQ(other.AtLeast(3, {}), 1);  // completion ends the wait early
}

// A reader waiting for bytes that nobody adds (the build was cancelled before
// its first block) ends with the cancellation instead of waiting for ever.
TEST(BlockFeed, CancellationEndsAReadWaitingForBytes) {
  BlockFeed feed(kBlock, 0);
  CancellationSource cancel;
  std::thread canceller([&] { cancel.Cancel(); });
  std::vector<std::byte> head(4'096);
  // The error comes out of the call itself, with nothing to await. The same read succeeds below
  // once there are bytes, returning 3 although 4'096 were asked for.
  EXPECT_THROW(feed.ReadAsync(0, head, cancel.Token()), CancelledError);
  canceller.join();
  feed.Add(BufferOf("abc"), 3);
  feed.Complete();
  EXPECT_EQ(feed.ReadAsync(0, head, {}), 3);
}

}  // namespace
}  // namespace tarnik::qor::skeleton
