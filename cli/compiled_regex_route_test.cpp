#include "cli/compiled_regex_route.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/whole_run_route.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/sidecar_source.h"
#include "container/sections/extra_sections.h"
#include "container/sidecar_builder.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::cli {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;

// A file of that apparent length whose tail is a hole: large inputs for the
// decision without writing them.
std::string Sparse(const ScratchDir& dir, const std::string& name, int64_t length, const std::string& head = {}) {
  const std::string path = dir.Write(name, head);
  fs::resize_file(path, static_cast<uintmax_t>(length));
  return path;
}

// A real gzip member followed by a hole; the probe sees only its head.
std::string Gzip(const ScratchDir& dir, const std::string& name, std::string text, int64_t length) {
  while (text.size() < 65536) text += text;
  const std::string path = dir / name;
  gzFile out = gzopen(path.c_str(), "wb");
  gzwrite(out, text.data(), static_cast<unsigned>(text.size()));
  gzclose(out);
  fs::resize_file(path, static_cast<uintmax_t>(length));
  return path;
}

// Lines of 20 bytes; every `clue_every`-th (from the first) holds the clue
// "user=" twice.
std::string Head(int lines, int clue_lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    std::string line = i < clue_lines ? "user=a user=b" : "plain line x";
    line += std::string(19 - line.size(), '.');
    text += line + "\n";
  }
  return text;
}

// Runs the test from inside a scratch folder outside any repository, as
// file specifications are read from the current folder.
class InScratch : public ::testing::Test {
 protected:
  InScratch() : dir_(ScratchDir::Placement::OutsideRepositories), old_(fs::current_path()) {
    fs::current_path(dir_.Path());
  }
  ~InScratch() override { fs::current_path(old_); }
  ScratchDir dir_;
  fs::path old_;
};

using CompiledRegexRouteTest = InScratch;
using WholeRunRouteTest = InScratch;

TEST(CompiledRegexRoute, PlanModes) {
  struct Case {
    std::string pattern;
    bool ignore_case;
    int32_t mode;
  };
  const Case cases[] = {
      // An expression's literal becomes its clue.
      {"ERROR", false, core::SearchPlan::kCluePrefilter},
      {"error", true, core::SearchPlan::kCluePrefilter},
      {"ERROR \\d+", false, core::SearchPlan::kCluePrefilter},
      {"^(?=.*user=)\\w+", false, core::SearchPlan::kCluePrefilter},
      {"^\\w+ \\w+$", false, core::SearchPlan::kExpressionOnly},
      {"\\d+", true, core::SearchPlan::kExpressionOnly},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompiledRegexRoute::PlanOf(c.pattern, c.ignore_case)->Mode(), c.mode) << c.pattern;
  }
}

TEST_F(CompiledRegexRouteTest, EstimatesFromFileSizes) {
  dir_.Write("small.log", std::string(1000, 'x'));
  dir_.Mkdir("folder");
  Gzip(dir_, "text.gz", "hello\nworld\n", 5000);
  EXPECT_EQ(CompiledRegexRoute::Estimate("small.log"), 1000);
  EXPECT_EQ(CompiledRegexRoute::Estimate("missing.log"), 0);
  EXPECT_EQ(CompiledRegexRoute::Estimate("folder"), 0);
  EXPECT_EQ(CompiledRegexRoute::Estimate("text.gz"), 40000);

  // Summing stops as soon as the threshold is passed.
  std::vector<std::string> asked;
  const auto sizes = [&](const std::string& path) -> std::pair<bool, int64_t> {
    asked.push_back(path);
    if (path == "unknown" || path == "small.log") return {false, 0};
    return {true, 200 * kMiB};
  };
  EXPECT_EQ(CompiledRegexRoute::TextBytes({"a", "b", "c"}, sizes), 400 * kMiB);
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
  asked.clear();
  EXPECT_EQ(CompiledRegexRoute::TextBytes({"unknown", "small.log", "a"}, sizes), 1000 + 200 * kMiB);
}

TEST_F(CompiledRegexRouteTest, ClueDensityOfTheHead) {
  const std::string pattern = "^(?=.*user=)\\w+";
  // 1,200 lines of 20 bytes: 24,000 sampled bytes. 30 clue lines over a file
  // of 250,000,000 bytes make 312,500 estimated lines; 20 make 208,333.
  const int32_t sample = 24000;
  Sparse(dir_, "dense.log", 250'000'000, Head(1200, 30));
  Sparse(dir_, "sparse.log", 250'000'000, Head(1200, 20));
  Sparse(dir_, "short.log", 250'000'000, Head(999, 999));
  Sparse(dir_, "no-lf.log", 250'000'000, std::string(sample, 'u'));

  const auto plan = CompiledRegexRoute::PlanOf(pattern, false);
  EXPECT_EQ(CompiledRegexRoute::SampleClues("dense.log", *plan, sample),
            (CompiledRegexRoute::Sample{true, 1200, 30, 24000, 250'000'000}));
  // A sample cut inside a line ends at its last complete line.
  EXPECT_EQ(CompiledRegexRoute::SampleClues("dense.log", *plan, sample - 5),
            (CompiledRegexRoute::Sample{true, 1199, 30, 23980, 250'000'000}));
  EXPECT_FALSE(CompiledRegexRoute::SampleClues("short.log", *plan, sample).Ok);
  EXPECT_FALSE(CompiledRegexRoute::SampleClues("no-lf.log", *plan, sample).Ok);
  EXPECT_FALSE(CompiledRegexRoute::SampleClues("missing.log", *plan, sample).Ok);
  EXPECT_FALSE(CompiledRegexRoute::SampleClues("dense.log", *CompiledRegexRoute::PlanOf("\\d{3}", false), sample).Ok);
  Gzip(dir_, "dense.gz", Head(1200, 1200), 250'000'000);
  EXPECT_FALSE(CompiledRegexRoute::SampleClues("dense.gz", *plan, sample).Ok);

  EXPECT_TRUE(CompiledRegexRoute::LookaheadCluesAreDense("dense.log", pattern, false, sample));
  EXPECT_FALSE(CompiledRegexRoute::LookaheadCluesAreDense("sparse.log", pattern, false, sample));
  EXPECT_FALSE(CompiledRegexRoute::LookaheadCluesAreDense("short.log", pattern, false, sample));
  // Without a lookahead, or with one the plan draws no clue from, no.
  EXPECT_FALSE(CompiledRegexRoute::LookaheadCluesAreDense("dense.log", "user=\\w+", false, sample));
  EXPECT_FALSE(CompiledRegexRoute::LookaheadCluesAreDense("dense.log", "^(?=\\w)\\d", false, sample));
}

TEST(CompiledRegexRoute, MarkSpawnHandsTheViewerItsStart) {
  StartInfo start;
  CompiledRegexRoute::MarkSpawn(start);
  ASSERT_NE(start.EnvironmentValue("ZK_TRACE_SPAWN_AT"), nullptr);
  // Ticks since 0001-01-01: after 2020-01-01 (637,134,336,000,000,000).
  EXPECT_GT(std::stoll(*start.EnvironmentValue("ZK_TRACE_SPAWN_AT")), 637134336000000000LL);
}

TEST_F(WholeRunRouteTest, HeavyExpressionsOverLargeInputsAreHandedOver) {
  Sparse(dir_, "300.log", 300 * 1000 * 1000);
  Sparse(dir_, "200.log", 200 * 1000 * 1000);
  Sparse(dir_, "1g.log", 1000 * 1000 * 1000);
  Sparse(dir_, "part1.log", 150 * 1000 * 1000);
  Sparse(dir_, "part2.log", 150 * 1000 * 1000);
  Gzip(dir_, "40.gz", "hello\nworld\n", 40 * 1000 * 1000);
  Gzip(dir_, "30.gz", "hello\nworld\n", 30 * 1000 * 1000);
  const std::string heavy = "^\\w+ \\w+$";
  struct Case {
    std::vector<std::string> args;
    bool wanted;
  };
  const Case cases[] = {
      {{"300.log", heavy, "-E"}, true},
      {{"200.log", heavy, "-E"}, false},
      {{"40.gz", heavy, "-E"}, true},
      {{"30.gz", heavy, "-E"}, false},
      {{"part1.log,part2.log", heavy, "-E"}, true},
      {{"part1.log", heavy, "-E"}, false},
      {{"300.log", "ERROR", "-head", "3", heavy, "-E"}, true},
      {{"300.log", "ERROR \\d+", "-E"}, false},
      // No expression, or one with a literal: the tool's own engine.
      {{"1g.log", "ERROR"}, false},
      {{"1g.log", "error", "-i"}, false},
      {{"1g.log", "\\d{3}"}, false},
      // Only a search is handed over.
      {{"300.log", heavy, "-E", "-replace", "x", "-out", "out.log"}, false},
      {{"convert", "300.log"}, false},
      {{"300.log", "-extract", "-out", "x.log"}, false},
      {{"300.log", "--info"}, false},
      // Nothing to decide on.
      {{"--version"}, false},
      {{"-open"}, false},
      {{"300.log", heavy, "-E", "-head"}, false},
      {{"missing.log", heavy, "-E"}, false},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(WholeRunRoute::Wants(c.args), c.wanted) << line;
    EXPECT_EQ(WholeRunRoute::ShouldHandOff(c.args, {}), c.wanted) << line;
  }
  // A configuration that keeps every run here (ZKQ_NO_HANDOFF=1).
  app::RunConfiguration here;
  here.Handoff = false;
  EXPECT_FALSE(WholeRunRoute::ShouldHandOff({"300.log", heavy, "-E"}, here));
  EXPECT_TRUE(WholeRunRoute::Wants({"300.log", heavy, "-E"}, here));
}

TEST_F(WholeRunRouteTest, AContainerWhoseShapesSettleTheExpressionKeepsTheRun) {
  Sparse(dir_, "300.log", 300 * 1000 * 1000);
  // The decision reads only the container beside the input: one made from
  // lines of a single shape stands in for the real one.
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "a b c\n";
  const std::string shapes = dir_.Write("shapes.log", text);
  const std::string container = dir_ / "300.log.tnkz";
  SidecarBuilder::BuildAsync(shapes, 0, core::NewlineStyle::Lf, 256, container, 4096, {});
  const std::string settled = "^\\d+$";
  EXPECT_TRUE(WholeRunRoute::Wants({"300.log", settled, "-E"})) << "no shape index yet";
  ASSERT_TRUE(ExtraSections::Build(container, std::nullopt, {}).Written);
  const qor::GrepStage search(settled, {.Regex = true});
  EXPECT_TRUE(WholeRunRoute::DecidedBySkeleton("300.log", {search}));
  EXPECT_FALSE(WholeRunRoute::Wants({"300.log", settled, "-E"}));
  EXPECT_FALSE(WholeRunRoute::DecidedBySkeleton("missing.log", {search}));
}

TEST_F(WholeRunRouteTest, DenseLookaheadCluesOnlyForOnePlainFile) {
  // The whole 8 MiB head of a plain file is sampled: one clue line in
  // twenty over 1 GB is far beyond 300,000 lines.
  std::string head;
  while (head.size() < static_cast<size_t>(CompiledRegexRoute::kHeadSample)) head += Head(20, 1);
  Sparse(dir_, "dense.log", 1000 * 1000 * 1000, head);
  Sparse(dir_, "other.log", 1000 * 1000 * 1000, head);
  Gzip(dir_, "dense.gz", head, 100 * 1000 * 1000);
  const std::string lookahead = "^(?=.*user=)\\w+";
  EXPECT_TRUE(WholeRunRoute::ShouldHandOff({"dense.log", lookahead, "-E"}, {}));
  EXPECT_FALSE(WholeRunRoute::ShouldHandOff({"dense.log", "user=\\w+", "-E"}, {}));
  EXPECT_FALSE(WholeRunRoute::ShouldHandOff({"dense.log,other.log", lookahead, "-E"}, {}));
  EXPECT_FALSE(WholeRunRoute::ShouldHandOff({"dense.gz", lookahead, "-E"}, {}));
}

TEST_F(WholeRunRouteTest, SizesOfContainersAndArchiveEntries) {
  // A container's recorded text length counts, whatever its file size.
  const std::string container = dir_.Write("big.tnkz", "not much of a container");
  SidecarSource first = SidecarSource::FromFile("plain", container, std::string("a.log"));
  first.LogicalLength = 200 * 1000 * 1000;
  SidecarSource second = first;
  second.Name = "b.log";
  second.LogicalLength = 100 * 1000 * 1000;
  SidecarMetadata::Create({first, second}, "0.0.0", "test", std::nullopt).AppendTo(container);
  EXPECT_EQ(WholeRunRoute::SizeOf("big.tnkz"), (std::pair<bool, int64_t>{true, 300 * 1000 * 1000}));
  dir_.Write("plain.TNKZ", "no metadata");
  EXPECT_EQ(WholeRunRoute::SizeOf("plain.TNKZ"), (std::pair<bool, int64_t>{false, 0}));
  EXPECT_EQ(WholeRunRoute::SizeOf("a.log"), (std::pair<bool, int64_t>{false, 0}));
  EXPECT_TRUE(WholeRunRoute::Wants({"big.tnkz", "^\\w+ \\w+$", "-E"}));
  EXPECT_EQ(WholeRunRoute::TextBytesOf("big.tnkz", std::nullopt), 300 * 1000 * 1000);
}

}  // namespace
}  // namespace tarnik::qor::cli
