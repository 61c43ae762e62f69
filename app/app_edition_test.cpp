/*
 * Runs VersionTextOf through a table of recorded and numeric versions, then checks the printed
 * line with and without a build tag.
 */
#include "app/app_edition.h"

#include <gtest/gtest.h>

namespace tarnik::qor::app {
namespace {

TEST(AppEdition, VersionText) {
  struct Case {
    const char* informational;
    const char* numeric;
    const char* text;
  };
  const Case cases[] = {
      {"1.2.3.4+abcdef", "9.9.9.9", "1.2.3.4"},
      {"1.2.3.4.5", "", "1.2.3.4.5"},
      {"1.2.3+abcdef", "1.2.3.0", "1.2.3"},
      {"1.2.3-beta", "1.2.3.7", "1.2.3.7"},
      {"", "2.0.1.0", "2.0.1"},
      {"", "2.0", "2.0.0"},
      {"", "", "0.0.0"},
      {"x", "not a version", "0.0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppEdition::VersionTextOf(c.informational, c.numeric), c.text) << c.informational << " " << c.numeric;
  }
}

TEST(AppEdition, VersionLineNamesTheBuildOnlyWhenThereIsOne) {
  EXPECT_EQ(AppEdition::VersionLine("zkt", "1.2.3", ""), "zkt 1.2.3");
  EXPECT_EQ(AppEdition::VersionLine("zkt", "1.2.3", "417"), "zkt 1.2.3 (build 417)");
}

TEST(AppEdition, ThisBuildHasAVersion) { EXPECT_FALSE(AppEdition::VersionText().empty()); }

}  // namespace
}  // namespace tarnik::qor::app
