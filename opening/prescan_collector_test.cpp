#include "opening/prescan_collector.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/memory_starvation_test_support.h"

namespace tarnik::qor {
namespace {

// Whether the collector still keeps texts after `lines` hits of 100 bytes.
bool KeepsTextsAfter(int lines) {
  PrescanCollector collector(0, core::TextEncoding::Utf8());
  const std::string line(100, 'x');
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(line.data()), line.size());
  for (int i = 0; i < lines; ++i) collector.Hit(core::LineHit{i, static_cast<int64_t>(i) * 101, bytes});
  return collector.KeepsTexts();
}

// Hit texts can be read again later, so a run under an address-space
// limit keeps no more of them than a quarter of the room the limit leaves:
// here 10 MiB of 40, where 12 MiB of texts would be let go.
TEST(PrescanCollector, KeepsTextsWithinAQuarterOfTheRoomALimitLeaves) {
  if (!tarnik::testing::kStarvingWorks) GTEST_SKIP() << "no address-space limit under a sanitizer";
  constexpr int64_t MiB = int64_t{1} << 20;
  EXPECT_EQ(tarnik::testing::AskWithRoom(40 * MiB, [] { return int64_t{KeepsTextsAfter(60'000)}; }), 1);
  EXPECT_EQ(tarnik::testing::AskWithRoom(40 * MiB, [] { return int64_t{KeepsTextsAfter(95'000)}; }), 0);
  EXPECT_TRUE(KeepsTextsAfter(95'000));
}

}  // namespace
}  // namespace tarnik::qor
