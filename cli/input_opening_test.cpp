#include "cli/input_opening.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnik::qor::cli {
namespace {

// The first search stage reaches the opening as the search a container build
// runs along: the stage's pattern prepared as every later search prepares
// it (whole words folded in), its inversion, and the run's hit limit.
TEST(InputOpening, TheFirstSearchOfAStage) {
  using Grep = qor::GrepStage;
  struct Case {
    std::string name;
    Grep stage;
    int32_t limit;
    FirstSearch want;
  };
  const std::vector<Case> cases = {
      {"plain", Grep("ERROR"), 0, {{"ERROR", false, false, 0}, false, 0}},
      {"limit", Grep("ERROR"), 20, {{"ERROR", false, false, 0}, false, 20}},
      {"case and inversion", Grep("error", {.IgnoreCase = true, .Invert = true}), 0,
       {{"error", false, true, 0}, true, 0}},
      {"expression", Grep("ERR(OR)?", {.Regex = true}), 0, {{"ERR(OR)?", true, false, 0}, false, 0}},
      {"word of a literal", Grep("a.b c", {.Word = true}), 0, {{"\\ba\\.b\\ c\\b", true, false, 0}, false, 0}},
      {"word of an expression", Grep("ERR(OR)?", {.Regex = true, .Word = true}), 0,
       {{"\\b(?:ERR(OR)?)\\b", true, false, 0}, false, 0}},
      {"word of nothing", Grep("", {.Word = true}), 0, {{"", false, false, 0}, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<FirstSearch> search = InputOpening::FirstSearchOf(&c.stage, c.limit, RunContext{});
    ASSERT_TRUE(search);
    EXPECT_EQ(search->Options.ToString(), c.want.Options.ToString());
    EXPECT_EQ(*search, c.want);
  }
  EXPECT_EQ(InputOpening::FirstSearchOf(nullptr, 20, RunContext{}), std::nullopt);
  // How the run searches reaches the search the opening runs.
  RunContext context;
  context.Search.GrepBlock = 65'536;
  context.Search.ShortClue = false;
  const std::optional<FirstSearch> steered = InputOpening::FirstSearchOf(&cases[0].stage, 0, context);
  ASSERT_TRUE(steered);
  EXPECT_EQ(steered->Options.Settings, context.Search);
}

}  // namespace
}  // namespace tarnik::qor::cli
