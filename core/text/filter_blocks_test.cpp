/*
 * Checks the merging of hit lines into blocks, then how a requested thread count is resolved
 * against a processor count set by the test.
 */
#include "core/text/filter_blocks.h"

#include <gtest/gtest.h>

#include "core/text/thread_budget.h"
#include "runtime/errors.h"

namespace tarnik::core {
namespace {

TEST(FilterBlocks, MergesOverlappingAndTouchingBlocks) {
  struct Case {
    std::vector<int64_t> hits;
    int context;
    int64_t total;
    std::vector<FilterBlock> want;
  } cases[] = {
      {{5, 7}, 1, 100, {{4, 8, {5, 7}}}},
      {{5, 8}, 1, 100, {{4, 9, {5, 8}}}},  // touching
      {{5, 9}, 1, 100, {{4, 6, {5}}, {8, 10, {9}}}},
      {{3, 3, 4}, 0, 100, {{3, 4, {3, 4}}}},
      {{150}, 0, 100, {{99, 99, {99}}}},
      {{-3}, 1, 100, {{0, 1, {0}}}},
      {{0}, 2, 100, {{0, 2, {0}}}},
      {{}, 2, 100, {}},
      {{1}, 2, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterBlocks::Build(c.hits, c.context, c.total), c.want);
  std::vector<int64_t> one{1};
  EXPECT_THROW(FilterBlocks::Build(one, -1, 10), ArgumentOutOfRangeError);
}

TEST(ThreadBudget, ResolveAndClampOnEightProcessors) {
  // The override is shared by the whole process, so the test sets it back to 0 at its end.
  ThreadBudget::OverrideProcessorCountForTesting(8);
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& w) { warnings.push_back(w); };
  EXPECT_EQ(ThreadBudget::Resolve("4", 2, warn), 4);
  EXPECT_TRUE(warnings.empty());
  // Surrounding spaces are accepted, and a request above the processor count is lowered with one
  // warning.
  EXPECT_EQ(ThreadBudget::Resolve(" 12 ", 2, warn), 8);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "スレッド数 12 はこの機械の論理プロセッサ数 8 を超えるので 8 にします");
  warnings.clear();
  // Unreadable text and zero both fall back to the second argument, each with its own warning.
  EXPECT_EQ(ThreadBudget::Resolve("abc", 3, warn), 3);
  EXPECT_EQ(ThreadBudget::Resolve("0", 3, warn), 3);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "スレッド数の指定が読めません: abc（1 以上の数を指定してください）");
  warnings.clear();
  EXPECT_EQ(ThreadBudget::Resolve("", 5, warn), 5);
  EXPECT_EQ(ThreadBudget::Resolve(std::nullopt, 0, warn), 8);
  EXPECT_EQ(ThreadBudget::Resolve("+3", 1, warn), 3);
  EXPECT_TRUE(warnings.empty());
  ThreadBudget::OverrideProcessorCountForTesting(2);
  EXPECT_EQ(ThreadBudget::Resolve(std::nullopt, 0, warn), 2);  // the default 8 is lowered silently
  EXPECT_TRUE(warnings.empty());
  // With 0 set, the count must still be at least 1.
  ThreadBudget::OverrideProcessorCountForTesting(0);
  EXPECT_GE(ThreadBudget::ProcessorCount(), 1);
}

}  // namespace
}  // namespace tarnik::core
