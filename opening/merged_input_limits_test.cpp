// How much merged input reads ahead and maps at a time when the process is
// held to less memory than the machine has.
#include <gtest/gtest.h>

#include "opening/concat_text_source.h"
#include "opening/piece_mapping.h"
#include "runtime/memory_starvation_test_support.h"
#include "runtime/system_info.h"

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

// Windows of a plain piece's map are a sixty-fourth of the room a limit
// leaves, in whole MiB between 1 and 64: which windows the chunks in flight
// keep alive then moves a run's need by little.
TEST(PieceMappingLimits, WindowsShrinkWithTheRoomALimitLeaves) {
  constexpr int64_t MiB = int64_t{1} << 20;
  struct Case {
    int64_t room;
    int64_t want;
  } cases[] = {{0, MiB},           {-1, MiB},          {100 * MiB, MiB},       {240 * MiB, 3 * MiB},
               {1024 * MiB, 16 * MiB}, {4096 * MiB, 64 * MiB}, {int64_t{1} << 40, 64 * MiB}};
  for (const Case& c : cases) EXPECT_EQ(PieceMapping::WindowBytesFor(c.room), c.want) << c.room;
  if (!MappingLimitBinds()) {
    EXPECT_EQ(PieceMapping::WindowBytes(), PieceMapping::kWindowBytes);
  }
}

}  // namespace
}  // namespace tarnik::qor
