/*
 * Checks the hit limit, the text budget, the scan result and the grouping of shard work on small
 * numbers, without scanning any text. Tables of cases cover results that depend on the inputs
 * alone, while other limit and budget checks rely on the order of calls, because those objects
 * carry their count from one call to the next.
 */
#include "engine/scan_hits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/parallel_search_service.h"
#include "engine/shard_cuts.h"

namespace tarnik::qor {
namespace {

std::vector<int64_t> Iota(int64_t n) {
  std::vector<int64_t> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(i * 10);
  return v;
}

TEST(HitLimit, BatchFollowsTheLimit) {
  struct Case {
    int64_t limit;
    int32_t batch;
  };
  // The cases fit limit / 64 held between 1 and 1024: 63 gives 0 and is raised to 1, 6400 gives
  // 100, and 1'000'000 gives 15625 and is cut to 1024.
  for (Case c : {Case{1, 1}, Case{63, 1}, Case{128, 2}, Case{6400, 100}, Case{1'000'000, 1024},
                 Case{HitLimit::kNoLimit, 1024}}) {
    EXPECT_EQ(HitLimit(c.limit).Batch(), c.batch) << c.limit;
  }
}

TEST(HitLimit, NoLimitCountsNothingAndNeverCuts) {
  HitLimit limit(HitLimit::kNoLimit);
  EXPECT_FALSE(limit.Add(1'000'000));
  EXPECT_EQ(limit.Count(), 0);
  auto list = Iota(5);
  // Without a limit, Trim hands back the flag it was given and leaves the list whole.
  EXPECT_FALSE(limit.Trim(list, false));
  EXPECT_TRUE(limit.Trim(list, true));
  EXPECT_EQ(list.size(), 5u);
  EXPECT_FALSE(HitLimit(0).HasLimit());
  EXPECT_FALSE(HitLimit(-3).HasLimit());
}

// A scan finds one hit past the limit before it stops, so a result of exactly
// N hits is complete.
TEST(HitLimit, ReachedOnlyPastTheLimit) {
  HitLimit limit(3);
  EXPECT_FALSE(limit.Add(3));
  EXPECT_FALSE(limit.Reached());
  EXPECT_TRUE(limit.Add(1));
  // The answer depends on the running total, already 4 against a limit of 3, so adding nothing
  // still reports true.
  EXPECT_TRUE(limit.Add(0));
  EXPECT_EQ(limit.Count(), 4);
}

TEST(HitLimit, TrimCutsToTheLimitAndSaysWhetherMoreExisted) {
  struct Case {
    int64_t hits;
    bool truncated_in;
    int64_t reported;
    size_t size_out;
    bool truncated_out;
  };
  // An incoming flag survives only when more than 3 hits were reported: with 3 reported it is
  // dropped, with 4 it stays even for a list of 2. A list longer than 3 is cut and flagged
  // whatever was reported.
  for (Case c : {Case{5, false, 0, 3, true}, Case{4, true, 4, 3, true}, Case{3, false, 3, 3, false},
                 Case{3, true, 3, 3, false}, Case{2, true, 4, 2, true}, Case{2, false, 4, 2, false},
                 Case{0, false, 0, 0, false}}) {
    HitLimit limit(3);
    limit.Add(c.reported);
    auto list = Iota(c.hits);
    EXPECT_EQ(limit.Trim(list, c.truncated_in), c.truncated_out) << c.hits << " " << c.reported;
    EXPECT_EQ(list.size(), c.size_out);
  }
}

TEST(TextBudget, TakesUntilShortThenStaysExhausted) {
  TextBudget budget(100);
  EXPECT_TRUE(budget.Enabled());
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_TRUE(budget.TryTake(40));
  EXPECT_FALSE(budget.TryTake(1));
  EXPECT_TRUE(budget.Exhausted());
  // Exhaustion is permanent, so even a request for zero is refused.
  EXPECT_FALSE(budget.TryTake(0));

  TextBudget none(0);
  EXPECT_FALSE(none.Enabled());
  EXPECT_FALSE(none.TryTake(0));
  EXPECT_FALSE(HitCapture(&none).Texts.has_value());
  TextBudget some(1);
  EXPECT_TRUE(HitCapture(&some).Texts.has_value());
}

TEST(ScanHits, EmptyAndText) {
  EXPECT_FALSE(ScanHits::Empty(false).Texts.has_value());
  EXPECT_TRUE(ScanHits::Empty(true).Texts->empty());
  ScanHits hits{{5}, {1}, std::vector<std::string>{"a"}, true};
  EXPECT_EQ(hits.ToString(), "ScanHits { Offsets = [5], Lines = [1], Texts = [a], Truncated = True, HeadOnlyLines = 0 }");
  EXPECT_EQ(ScanHits::Empty(false).ToString(),
            "ScanHits { Offsets = [], Lines = [], Texts = null, Truncated = False, HeadOnlyLines = 0 }");
}

TEST(SplitContiguous, GroupsByRunningWeight) {
  struct Case {
    std::vector<int64_t> weights;
    int32_t n;
    std::vector<std::vector<int64_t>> groups;
  };
  // An item's group is the weight before it * n / total: four tens in two groups give 0, 20 / 40,
  // 40 / 40 and 60 / 40, so groups 0, 0, 1, 1. Weights that sum to zero are divided by 1 instead.
  const Case cases[] = {
      // Running sums 0, 10, 20 of 100: every item lands in group 0.
      {{10, 10, 80}, 3, {{10, 10, 80}, {}, {}}},
      {{10, 10, 10, 10}, 2, {{10, 10}, {10, 10}}},
      {{5}, 4, {{5}, {}, {}, {}}},
      {{0, 0}, 2, {{0, 0}, {}}},
      {{}, 2, {{}, {}}},
  };
  for (const Case& c : cases) {
    auto groups = ShardCuts::SplitContiguous(std::span<const int64_t>(c.weights), c.n,
                                                         [](int64_t w) { return w; });
    EXPECT_EQ(groups, c.groups);
  }
}

TEST(ChunkContiguous, ItemThatCrossesTheSizeStays) {
  std::vector<int64_t> w{40, 40, 40, 10, 100, 5};
  // The first group closes at 80, the second at 150 after standing at 50, and 5 is left over.
  auto groups = ShardCuts::ChunkContiguous(std::span<const int64_t>(w), 64, [](int64_t x) { return x; });
  EXPECT_EQ(groups, (std::vector<std::vector<int64_t>>{{40, 40}, {40, 10, 100}, {5}}));
  EXPECT_TRUE(ShardCuts::ChunkContiguous(std::span<const int64_t>(), 64, [](int64_t x) { return x; })
                  .empty());
}

}  // namespace
}  // namespace tarnik::qor
