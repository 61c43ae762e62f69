#include <gtest/gtest.h>

#include "opening/merged_source_map.h"
#include "opening/opened_input.h"

namespace tarnik::qor {
namespace {

TEST(OpenedInputMap, PartsAndSkippedLinesFollowTheMap) {
  OpenedInput input;
  EXPECT_FALSE(input.PartOf());
  EXPECT_FALSE(input.SkipLine());
  input.Map = std::make_shared<const MergedSourceMap>(std::vector<std::string>{"a.log", "b.log", "c.log"},
                                                      std::vector<int64_t>{0, 10, 20});
  EXPECT_FALSE(input.SkipLine());  // nothing to leave out: nothing tested per line
  input.Skip = std::vector<std::string>{};
  EXPECT_FALSE(input.SkipLine());
  const auto part = input.PartOf();
  ASSERT_TRUE(part);
  EXPECT_EQ(part(0), 0);
  EXPECT_EQ(part(15), 1);
  EXPECT_EQ(part(99), 2);

  // Names are matched exactly, so "B.LOG" and the unknown "gone.log" skip nothing. The flags are
  // first made by the call below, as the earlier ones returned before that step.
  input.Skip = std::vector<std::string>{"b.log", "B.LOG", "gone.log"};
  const auto skip = input.SkipLine();
  ASSERT_TRUE(skip);
  for (int64_t line : {0, 9, 20, 25}) EXPECT_FALSE(skip(line)) << line;
  for (int64_t line : {10, 19}) EXPECT_TRUE(skip(line)) << line;
}

}  // namespace
}  // namespace tarnik::qor
