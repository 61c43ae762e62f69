// How much a merged source reads ahead when the process is held to less
// memory than the machine has.
#include <gtest/gtest.h>

#include "engine/concat_text_source.h"
#include "runtime/memory_starvation_test_support.h"

namespace tarnik::qor {
namespace {

// Under an address-space limit the read-ahead takes an eighth of the room
// the limit leaves, below the floor meant for machines: 64 MiB of chunks
// would crowd out a run that fits into 100.
TEST(ConcatTextSourceLimits, ReadsAheadAnEighthOfTheRoomALimitLeaves) {
  if (!tarnik::testing::kStarvingWorks) GTEST_SKIP() << "no address-space limit under a sanitizer";
  constexpr int64_t MiB = int64_t{1} << 20;
  const int64_t budget = tarnik::testing::AskWithRoom(100 * MiB, [] { return ConcatTextSource::DefaultBudget(); });
  EXPECT_GE(budget, 11 * MiB);
  EXPECT_LE(budget, 13 * MiB);
  EXPECT_GE(ConcatTextSource::DefaultBudget(), ConcatTextSource::kMinBudget);
}

}  // namespace
}  // namespace tarnik::qor
