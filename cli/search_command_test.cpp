#include "cli/search_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli_command_line.h"

namespace tarnik::qor::cli {
namespace {

CliInvocation InvocationOf(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  CliParseResult result = CliCommandLine::Parse(words);
  EXPECT_TRUE(result.Ok()) << result.ToString();
  return result.Invocation.value_or(CliInvocation{});
}

// The one rule for when a search streams, and the opening's choice that
// follows from it: a first search collects its hits while the container is
// built unless stages follow it and the run streams, which then reads the
// built container rather than keep hits it would not use.
TEST(SearchCommand, OneRuleDecidesWhetherASearchStreamsAndWhatTheOpeningCollects) {
  struct Case {
    const char* line;
    int32_t limit;
    bool streams;
    bool collects;
  };
  const Case cases[] = {
      {"app.log ERROR", 0, true, true},
      {"app.log ERROR -i -w -v", 0, true, true},
      {"app.log ERROR -mask \\d #", 0, true, false},
      {"app.log (\\d+) -E -format $1", 0, true, false},
      {"app.log (\\d+) -E -format $1 --csv", 0, true, false},
      {"app.log (\\d+) -E -format $1 --json", 0, true, false},
      {"app.log (\\d+) -E -mask 1 # -format $1", 0, true, false},
      // Context lines, a hit limit and stages that gather keep the pipeline.
      {"app.log ERROR -C 2", 0, false, true},
      {"app.log ERROR", 10, false, true},
      {"app.log ERROR -head 5", 0, false, true},
      {"app.log (\\d+) -E -uniq (\\d+)", 0, false, true},
      {"app.log (\\d+) -E -sort (\\d+)", 0, false, true},
      // CSV hit lines have no streamed form; JSON hit lines stream alone.
      {"app.log ERROR --csv", 0, false, true},
      {"app.log ERROR --json", 0, true, true},
      {"app.log ERROR -mask \\d # --json", 0, false, true},
      // A search handed to the viewer afterwards is collected.
      {"app.log ERROR -open", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " -limit " + std::to_string(c.limit));
    const CliInvocation invocation = InvocationOf(c.line);
    const qor::GrepStage* streamed = SearchCommand::StreamedSearch(invocation, c.limit, true);
    EXPECT_EQ(streamed != nullptr, c.streams);
    if (streamed != nullptr) {
      EXPECT_EQ(streamed, invocation.Spec.Stages.front()->As<qor::GrepStage>());
    }
    const qor::GrepStage* collected = SearchCommand::CollectedWhileBuilding(invocation, c.limit, true);
    EXPECT_EQ(collected != nullptr, c.collects);
  }
}

// Commands other than a search collect nothing while they build.
TEST(SearchCommand, OnlyASearchCollectsWhileBuilding) {
  for (const char* line : {"cat app.log", "convert app.log", "app.log ERROR -replace FAULT -out fixed.log"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(SearchCommand::CollectedWhileBuilding(InvocationOf(line), 0, true), nullptr);
  }
}

TEST(SearchCommand, StreamChunksAreManyPerWorkerAndAtLeastFourMiB) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  EXPECT_EQ(SearchCommand::StreamChunkBytesFor(0, 8), 4 * kMiB);
  EXPECT_EQ(SearchCommand::StreamChunkBytesFor(100 * kMiB, 8), 4 * kMiB);
  EXPECT_EQ(SearchCommand::StreamChunkBytesFor(1024 * kMiB, 8), 8 * kMiB);
  EXPECT_EQ(SearchCommand::StreamChunkBytesFor(1024 * kMiB + 1, 8), 8 * kMiB + 1);
  EXPECT_EQ(SearchCommand::StreamChunkBytesFor(1024 * kMiB, 0), 64 * kMiB);
}

}  // namespace
}  // namespace tarnik::qor::cli
