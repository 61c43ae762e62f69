/*
 * Checks how Take divides words into options, rest and error, and the exact text ToString gives.
 */
#include "core/files/ignore_options.h"

#include <gtest/gtest.h>

namespace tarnik::core {
namespace {

using Strings = std::vector<std::string>;

TEST(IgnoreOptions, TakesTheSwitchesOutWhereverTheyStand) {
  IgnoreTakeResult none = IgnoreOptions::Take({"ERROR", "*.log", "head", "10"});
  EXPECT_FALSE(none.Options);
  EXPECT_EQ(none.Rest, (Strings{"ERROR", "*.log", "head", "10"}));
  EXPECT_FALSE(none.Error);

  // Switches are matched with their case, so "--NO-IGNORE" is an ordinary word and stays in Rest.
  // The two files must come out in the order given.
  IgnoreTakeResult all =
      IgnoreOptions::Take({"--ignore-file", "a.rules", "x", "--no-ignore", "y", "--ignore-file", "b.rules",
                           "--no-ignore-files", "--NO-IGNORE"});
  ASSERT_TRUE(all.Options);
  EXPECT_EQ(*all.Options, (IgnoreOptions{false, Strings{"a.rules", "b.rules"}, false}));
  EXPECT_EQ(all.Rest, (Strings{"x", "y", "--NO-IGNORE"}));
  EXPECT_EQ(all.Options->ToString(),
            "IgnoreOptions { Enabled = False, ExtraFiles = [a.rules, b.rules], ExtraEnabled = False }");

  IgnoreTakeResult only = IgnoreOptions::Take({"--no-ignore"});
  // ExtraFiles must be absent here; an empty list would compare unequal to nullopt.
  EXPECT_EQ(only.Options, (IgnoreOptions{false, std::nullopt, true}));
  EXPECT_EQ(IgnoreOptions{}.ToString(), "IgnoreOptions { Enabled = True, ExtraFiles = , ExtraEnabled = True }");
}

TEST(IgnoreOptions, AMissingFileAfterIgnoreFileIsAnErrorPair) {
  // The switch is the last word, so no file can follow it. The earlier "--no-ignore" is lost to
  // the default options, yet "a" and "b" remain in Rest.
  IgnoreTakeResult r = IgnoreOptions::Take({"a", "--no-ignore", "b", "--ignore-file"});
  EXPECT_EQ(r.Options, IgnoreOptions{});
  EXPECT_EQ(r.Rest, (Strings{"a", "b"}));
  EXPECT_EQ(r.Error, (MessagePair{"--ignore-file には除外のファイルを付けてください", "--ignore-file needs a file"}));
}

}  // namespace
}  // namespace tarnik::core
