/*
 * Runs the pipeline with real zstd frames and checks that blocks come back complete and in index
 * order, however many threads there are. Blocks carry a pattern derived from their index, and each
 * frame is expanded again and compared with the raw bytes kept beside it. The other tests cover
 * how the pipeline ends: a producer's failure, a stop while the producer is blocked, a cancelled
 * consumer and input closed twice.
 */
#include "container/block_pipeline.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "runtime/errors.h"
#include "runtime/thread_refusal_test_support.h"

namespace tarnik::qor {
namespace {

RawBlock MakeBlock(int32_t index, int32_t length) {
  PooledBuffer b = BufferPool::Shared().Rent(static_cast<size_t>(std::max(length, 1)));
  // The content depends on the index, so most mix-ups between neighbouring blocks change the
  // bytes. A length of 0 is allowed and still rents a buffer.
  for (int32_t i = 0; i < length; ++i) b.bytes()[i] = static_cast<uint8_t>(index * 31 + i % 7);
  return RawBlock{std::move(b), index, length};
}

TEST(BlockPipelineTest, BlocksComeOutInIndexOrderWithTheirFrames) {
  // Six workers on blocks of very different sizes can finish out of order, and the first index of
  // 10 shows that counting need not start at 0.
  BlockPipeline pipeline(6, 4, 4, 10);
  std::mt19937 rng(5);
  std::vector<int32_t> lengths;
  for (int i = 0; i < 300; ++i) lengths.push_back(static_cast<int32_t>(rng() % 200000));
  pipeline.StartProducer([&](BlockPipeline& p) {
    for (int i = 0; i < 300; ++i) p.Push(MakeBlock(10 + i, lengths[i]));
  });
  int32_t expected = 10;
  while (auto b = pipeline.NextInOrder()) {
    ASSERT_EQ(b->index, expected);
    ASSERT_EQ(b->raw_length, lengths[expected - 10]);
    // The spare byte gives an empty block a real buffer and lets a frame that expands too far show
    // up as a wrong size.
    std::string out(static_cast<size_t>(b->raw_length) + 1, '\0');
    size_t n = ZSTD_decompress(out.data(), out.size(), b->compressed.data(), static_cast<size_t>(b->compressed_length));
    ASSERT_EQ(n, static_cast<size_t>(b->raw_length));
    ASSERT_EQ(std::memcmp(out.data(), b->raw.data(), n), 0);
    ++expected;
  }
  EXPECT_EQ(expected, 310);
  pipeline.Join();
}

TEST(BlockPipelineTest, ProducerFailureReachesTheConsumer) {
  BlockPipeline pipeline(2, 2, 2);
  pipeline.StartProducer([](BlockPipeline& p) {
    for (int i = 0; i < 5; ++i) p.Push(MakeBlock(i, 1000));
    throw EndOfStreamError();
  });
  int seen = 0;
  try {
    while (pipeline.NextInOrder()) ++seen;
    // Reached only if the loop ended normally, as if the input had been complete.
    ADD_FAILURE() << "the failure was lost";
  } catch (const EndOfStreamError&) {
  }
  // How many blocks get through is a matter of timing, since the failure closes both queues and
  // may overtake blocks still on their way.
  EXPECT_LE(seen, 5);
}

TEST(BlockPipelineTest, StopReleasesAProducerBlockedOnFullQueues) {
  BlockPipeline pipeline(1, 1, 1);
  pipeline.StartProducer([](BlockPipeline& p) {
    // A thousand blocks cannot fit into two queues of one, so after the single block taken below
    // the producer ends up waiting in Push.
    for (int i = 0; i < 1000; ++i) p.Push(MakeBlock(i, 5000), p.StopToken());
  });
  ASSERT_TRUE(pipeline.NextInOrder());
  pipeline.Stop();  // returns: the producer and the worker are released
  EXPECT_THROW(pipeline.NextInOrder(), CancelledError);
}

TEST(BlockPipelineTest, ConsumerCancellationAndDoubleClose) {
  BlockPipeline pipeline(2, 2, 2);
  CancellationSource cancel;
  cancel.Cancel();
  EXPECT_THROW(pipeline.NextInOrder(cancel.Token()), CancelledError);
  // The cancelled token ended only that one call. The pipeline still works, so closing the empty
  // input leads to a normal end.
  pipeline.CompleteInput();
  EXPECT_THROW(pipeline.CompleteInput(), InvalidOperationError);
  EXPECT_FALSE(pipeline.NextInOrder().has_value());
}

// Under a limit on threads the pipeline runs on what it gets: fewer
// workers, no worker (the consumer compresses), no producer thread (the
// caller produces and hands each block on at once). The blocks come out the
// same, in order, on the caller's thread.
TEST(BlockPipelineTest, RunsOnTheThreadsItCanStart) {
  // The constructor starts its two workers first and the producer comes last, so two allowed
  // threads still leave the caller to produce, and it takes three to have a producer thread.
  struct Case {
    int allowed;
    bool producer_here;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("threads allowed: " + std::to_string(c.allowed));
    std::vector<int32_t> lengths;
    for (int i = 0; i < 60; ++i) lengths.push_back(1000 + i * 977);
    std::set<std::thread::id> producers;
    int32_t expected = 5;
    {
      // Declared before the pipeline so that the limit holds for its whole life, from the workers'
      // start to the destructor.
      testing::RefusedThreads refused(c.allowed);
      BlockPipeline pipeline(2, 4, 4, 5);
      pipeline.Run(
          [&](BlockPipeline& p) {
            // Written on whichever thread produces; Run joins that thread before it returns, so
            // the check below can read the set without a lock.
            producers.insert(std::this_thread::get_id());
            for (int i = 0; i < 60; ++i) p.Push(MakeBlock(5 + i, lengths[static_cast<size_t>(i)]));
          },
          [&](CompressedBlock& b) {
            EXPECT_EQ(b.index, expected);
            ASSERT_EQ(b.raw_length, lengths[static_cast<size_t>(expected - 5)]);
            std::string out(static_cast<size_t>(b.raw_length) + 1, '\0');
            const size_t n = ZSTD_decompress(out.data(), out.size(), b.compressed.data(),
                                             static_cast<size_t>(b.compressed_length));
            ASSERT_EQ(n, static_cast<size_t>(b.raw_length));
            EXPECT_EQ(std::memcmp(out.data(), b.raw.data(), n), 0);
            ++expected;
          });
    }
    // Sixty blocks from index 5 end at 65; a block lost or rejected in the consumer would leave
    // the count short.
    EXPECT_EQ(expected, 65);
    EXPECT_EQ(producers.count(std::this_thread::get_id()), c.producer_here ? 1u : 0u);
  }
}

TEST(BlockPipelineTest, AFailureOfAProducerOnTheCallersThreadComesOut) {
  testing::RefusedThreads refused(0);
  BlockPipeline pipeline(2, 2, 2);
  int consumed = 0;
  EXPECT_THROW(pipeline.Run(
                   [](BlockPipeline& p) {
                     for (int i = 0; i < 3; ++i) p.Push(MakeBlock(i, 1000));
                     throw EndOfStreamError();
                   },
                   [&](CompressedBlock&) { ++consumed; }),
               EndOfStreamError);
  // Exactly 3, not at most 3: without threads each Push compresses its block and hands it to the
  // consumer before returning, so all were consumed when the failure was raised.
  EXPECT_EQ(consumed, 3);
}

}  // namespace
}  // namespace tarnik::qor
