/*
 * Checks that scans which skip blocks find the same hits as scans which read everything, and that
 * they read few blocks. Build turns generated text into a container, with or without marks and
 * line shapes, and pairs it with a plain reference over the same text. The tests ask BlockSkipping
 * for a plan, scan through ParallelSearchService and compare offsets, line numbers and streamed
 * text; the reader's count of decompressed blocks shows what a scan cost. The last test checks
 * line skipping on text in memory alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "container/compressed_byte_source.h"
#include "container/format/block_marks.h"
#include "container/format/block_marks_index.h"
#include "container/format/skeleton_index.h"
#include "container/format/skeleton_pattern.h"
#include "container/sections/extra_sections.h"
#include "container/sections/section_mode.h"
#include "container/sidecar_builder.h"
#include "core/search/prepared_search.h"
#include "core/search/regex_dialect.h"
#include "core/text/text_encoding.h"
#include "engine/engine_test_support.h"
#include "engine/block_skipping.h"
#include "engine/parallel_search_service.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor {
namespace {

using core::SearchOptions;
using core::TextEncoding;

// Small blocks let short texts fill many of them: the 70,000 letters of one long line alone need
// more than 17.
constexpr int32_t kBlock = 4'096;

// A machine-written log of few shapes, with symbol-only fragments, a rare
// token and CRLF lines here and there.
std::string FewShapes(int lines, uint32_t seed) {
  // The standard fixes this generator's output, so a seed gives the same text everywhere. One draw
  // per line feeds all fields through shifts, and the 10 + x % 50 parts keep minutes and seconds
  // at two digits, so the shape hardly varies.
  std::mt19937 rng(seed);
  const char* levels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
  std::string text;
  for (int i = 0; i < lines; ++i) {
    const uint32_t r = rng();
    text += "2024-05-01 12:" + std::to_string(10 + r % 50) + ":" + std::to_string(10 + (r >> 6) % 50) + " " +
            levels[(r >> 12) % 4] + " worker-" + std::to_string((r >> 14) % 9) + " took " +
            std::to_string((r >> 18) % 900) + " ms";
    if (r % 13 == 0) text += " -> retry";
    if (r % 29 == 0) text += " [rare=" + std::to_string(r % 100'000) + "]";
    // Depends on the line number, not on the draw, so tests can count on it: 12,000 lines hold the
    // token seven times, at 500, 2,277 and so on up to 11,162.
    if (i % 1'777 == 500) text += " QXZRARE";
    text += i % 7 == 0 ? "\r\n" : "\n";
  }
  return text;
}

// FewShapes with lines longer than 64 KiB among them: one holding the rare
// token past its first 64 KiB, one of more than 2 MiB.
std::string FewShapesAndLongLines(int lines, uint32_t seed) {
  std::string text = FewShapes(lines, seed);
  // The position after a line feed, so the insertion adds a whole line and splits none. The second
  // position is worked out on the text that has already grown.
  const size_t third = text.find('\n', text.size() / 3) + 1;
  text.insert(third, "2024-05-01 12:10:10 INFO " + std::string(70'000, 'y') + " QXZRARE took 5 ms\n");
  const size_t two_thirds = text.find('\n', 2 * text.size() / 3) + 1;
  text.insert(two_thirds, std::string(2'200'000, 'z') + " -> retry QXZRARE\n");
  return text;
}

// Lines of ever new shapes: no dictionary covers them, marks still apply.
std::string ManyShapes(int lines) {
  std::string text;
  const char symbols[] = ",;:.!#%&=+-_/<>()[]{}";
  for (int i = 0; i < lines; ++i) {
    for (int v = i; v > 0; v /= 21) text += symbols[v % 21];
    text += i % 3 == 0 ? " took " + std::to_string(i % 977) + " ms" : " -> ok";
    if (i % 2'003 == 7) text += " QXZRARE";
    text += "\n";
  }
  return text;
}

// The text stays unchanged after Build, as the container and the reference both come from it.
struct Container {
  std::string text;
  std::string path;
  std::unique_ptr<CompressedByteSource> reader;
  std::unique_ptr<test::Reference> reference;
};

// The order matters: the source is written, the container built from it, the sections added to the
// container's file, and only then is the reader opened, so that it can find them. Passing false
// for sections gives a container on which no shortcut can apply.
std::unique_ptr<Container> Build(const ScratchDir& dir, const std::string& name, std::string text,
                                 bool sections = true) {
  auto c = std::make_unique<Container>();
  c->text = std::move(text);
  const std::string source = dir.Write(name, c->text);
  SidecarBuilder::BuildAsync(source, 0, core::NewlineStyle::Lf, 256, std::nullopt, kBlock, {});
  c->path = source + ".tnkz";
  if (sections) {
    const auto result = ExtraSections::Build(c->path, std::nullopt, {});
    EXPECT_TRUE(result.Written) << result.Reason;
  }
  c->reader = CompressedByteSource::TryOpen(c->path);
  // GoogleTest's ASSERT macros need a function that returns void, so a failure here is recorded
  // and Build goes on.
  EXPECT_TRUE(c->reader);
  c->reference = std::make_unique<test::Reference>(c->text, 0, TextEncoding::Utf8(), core::LineSeparator{});
  return c;
}

class ParallelSearchSkip : public ::testing::Test {};

std::vector<SearchOptions> Patterns() {
  return {
      {"QXZRARE", false, false, {}},      {"qxzrare", false, true, {}},       {" -> ", false, false, {}},
      {"->", false, false, {}},           {"rare=\\d+\\]", true, false, {}},  {"^\\d{4}-\\d\\d", true, false, {}},
      {":\\d\\d:\\d\\d ", true, false, {}}, {"took \\d{3} ms", true, false, {}}, {"ERROR", false, false, {}},
  };
}

// Keeps what a stream writes.
class StringSink final : public core::OutputStream {
 public:
  // Keeps a reference, so the string must outlive the sink.
  explicit StringSink(std::string& out) : out_(out) {}
  void Write(std::span<const std::byte> b) override { out_.append(reinterpret_cast<const char*>(b.data()), b.size()); }

 private:
  std::string& out_;
};

std::vector<int64_t> Offsets(const std::vector<test::RefHit>& hits) {
  std::vector<int64_t> v;
  for (const auto& h : hits) v.push_back(h.Offset);
  return v;
}

// With and without marks and line shapes the hits are identical: the
// container's planned scans against the plain reference and a scan of the
// same text without any section.
TEST_F(ParallelSearchSkip, SkippingNeverChangesTheHits) {
  ScratchDir dir;
  std::vector<std::unique_ptr<Container>> logs;
  logs.push_back(Build(dir, "few.log", FewShapes(12'000, 3)));
  logs.push_back(Build(dir, "many.log", ManyShapes(9'000)));
  logs.push_back(Build(dir, "long.log", FewShapesAndLongLines(12'000, 4)));
  int shape_plans = 0, marks_plans = 0;
  for (const auto& log : logs) {
    // Not a container, so ExtraRanges gives no plan for it and the scan reads all the text.
    core::MemoryByteSource plain(log->text);
    const LineOf line_of = [&](int64_t o) { return log->reference->LineOf(o); };
    for (const SearchOptions& options : Patterns()) {
      for (bool invert : {false, true}) {
        SCOPED_TRACE(log->path + " / " + options.Pattern + (invert ? " / invert" : ""));
        auto plan = BlockSkipping::ExtraRanges(*log->reader, 0, TextEncoding::Utf8(), options,
                                                       core::LineSeparator{}, invert, {});
        // A plan without a skeleton came from the marks alone. Cases with no plan count for
        // neither.
        if (plan) (plan->Skeleton ? shape_plans : marks_plans)++;
        const auto expected = log->reference->Hits(options, invert);
        for (int32_t shards : {1, 3}) {
          const ScanHits planned = ParallelSearchService::ScanAsync(
              test::Utf8Scan(*log->reader, options, shards, line_of, invert), int64_t{1} << 30);
          const ScanHits unplanned = ParallelSearchService::ScanAsync(
              test::Utf8Scan(plain, options, shards, line_of, invert), int64_t{1} << 30);
          // The reference catches an error that both scans share; the comparison of whole ScanHits
          // values covers the fields that the offsets leave out.
          EXPECT_EQ(planned.Offsets, Offsets(expected));
          EXPECT_EQ(planned, unplanned);
          EXPECT_EQ(planned.HeadOnlyLines, log->reference->HeadOnlyLines(options));
        }
        // Streaming follows the same plan; a line of a megabyte or more
        // arrives as its head only.
        std::string streamed, collected;
        // Builds the expected stream in the format the writer below uses, so one string comparison
        // checks content and order together.
        for (const auto& hit : expected)
          collected += std::to_string(hit.Line) + " " + (hit.Long ? "[head]" : hit.Text) + "\n";
        StringSink sink(streamed);
        const int64_t head_only =
            ParallelSearchService::StreamAsync(
                test::Utf8Scan(*log->reader, options, 3, line_of, invert), 20'000,
                [] {
                  return HitWriter([](std::string& out, const core::LineHit& hit) {
                    out += std::to_string(hit.Line) + " " +
                           (hit.Complete ? std::string(reinterpret_cast<const char*>(hit.Text.data()), hit.Text.size())
                                     : std::string("[head]")) +
                           "\n";
                  });
                },
                sink)
                .HeadOnlyLines;
        EXPECT_EQ(streamed, collected);
        EXPECT_EQ(head_only, log->reference->HeadOnlyLines(options));
      }
    }
  }
  // The table really exercised both shortcuts.
  EXPECT_GT(shape_plans, 4);
  // Without plans the comparisons above would still pass, so the counts prove that plans were
  // made. There are 54 cases: three logs, nine patterns, each plain and inverted.
  EXPECT_GT(marks_plans, 2);
}

TEST_F(ParallelSearchSkip, RareTokenReadsFewBlocks) {
  ScratchDir dir;
  auto log = Build(dir, "few.log", FewShapes(12'000, 5));
  const SearchOptions options{"QXZRARE", false, false, {}};
  auto plan = BlockSkipping::ExtraRanges(*log->reader, 0, TextEncoding::Utf8(), options,
                                                 core::LineSeparator{}, false, {});
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->Skeleton);
  // Allows two ranges for each of the seven lines that hold the token.
  EXPECT_LE(plan->Ranges.size(), 14u);
  const int64_t before = log->reader->BlocksDecompressed();
  const ScanHits hits = ParallelSearchService::ScanRangesAsync(*log->reader, plan->Ranges, TextEncoding::Utf8(),
                                                               options, 4, 0, {});
  EXPECT_EQ(hits.Offsets.size(), 7u);
  // A range may run into the next block, never further; the scan also reads
  // the text's head once to learn its line ends.
  EXPECT_LE(log->reader->BlocksDecompressed() - before,
            2 * static_cast<int64_t>(plan->Ranges.size()) + 65'536 / kBlock);
  // Shows that the bound above means something: two blocks per range are still fewer than the
  // container has.
  EXPECT_LT(2 * static_cast<int64_t>(plan->Ranges.size()), log->reader->BlockCount());
  const auto coverage = BlockSkipping::ExtraCoverage(*log->reader, 0, TextEncoding::Utf8(), options, false, {});
  ASSERT_TRUE(coverage);
  EXPECT_GT(*coverage, 0.0);
  EXPECT_LT(*coverage, 0.05);
}

TEST_F(ParallelSearchSkip, MarksThatExcludeEveryBlockReadNothing) {
  ScratchDir dir;
  auto log = Build(dir, "few.log", FewShapes(3'000, 9));
  const SearchOptions options{"NOWHERE-TO-BE-FOUND", false, false, {}};
  auto plan = BlockSkipping::ExtraRanges(*log->reader, 0, TextEncoding::Utf8(), options,
                                                 core::LineSeparator{}, false, {});
  ASSERT_TRUE(plan);
  // A plan without ranges is not the same as no plan: it states that nothing needs to be read.
  EXPECT_TRUE(plan->Ranges.empty());
  core::PreparedSearch prepared(options);
  const int64_t before = log->reader->BlocksDecompressed();
  const CancellationToken none;
  const core::LineScan scan = ParallelSearchService::Describe(*log->reader, TextEncoding::Utf8(), prepared,
                                                              core::LineSeparator{}, false, none);
  EXPECT_EQ(BlockSkipping::ScanBySkeletonAsync(scan, 4, 10, nullptr, plan->Ranges), ScanHits::Empty(true));
  // Checked before the ordinary scan below, which is not held to zero reads.
  EXPECT_EQ(log->reader->BlocksDecompressed(), before);
  EXPECT_EQ(ParallelSearchService::ScanAsync({.Source = *log->reader,
                                              .Encoding = TextEncoding::Utf8(),
                                              .Options = options,
                                              .Shards = 4,
                                              .Lines = [](int64_t) { return int64_t{0}; }}),
            ScanHits::Empty(false));
  // The value comes from a plan that covers no bytes; an absent result would not equal 0.0.
  EXPECT_EQ(BlockSkipping::ExtraCoverage(*log->reader, 0, TextEncoding::Utf8(), options, false, {}), 0.0);
}

// A match across a block end inside one line is found through the bytes kept
// around the end; one across two block ends through the union of the tables.
TEST_F(ParallelSearchSkip, MatchesAcrossBlockEnds) {
  ScratchDir dir;
  std::string text;
  auto fill_to = [&](size_t end) {
    while (text.size() + 40 < end) text += "filler line " + std::to_string(text.size()) + "\n";
    // Closes the gap with one line that ends exactly at the wanted offset. The loop stops within
    // 40 bytes of it, and its lines are at most 18 bytes long here, so the length can't go below
    // zero.
    text += std::string(end - text.size() - 1, 'f') + "\n";
  };
  // Ends at 12,258. The 27 letters that follow put the literal at 12,285, so QXZ closes block 2
  // and RARE opens block 3 at 12,288.
  fill_to(3 * kBlock - 30);
  // The literal straddles the end of block 2.
  text += std::string(30 - 3, 'a') + "QXZRARE tail\n";
  fill_to(6 * kBlock + 100);
  // A line from block 6 to block 8 with the literal across the end of block 7.
  const int64_t spanning = static_cast<int64_t>(text.size());
  // The 9 is "start " plus the three letters before the block end. The line begins at 24,676 and
  // takes 8,083 letters, so the literal starts at 32,765, three bytes before block 8. It ends in
  // block 8, two blocks after its start, which leads TestMarks to the united tables.
  text += "start " + std::string(8 * kBlock - spanning - 9, 'b') + "QXZRARE" + std::string(kBlock / 2, 'c') + "\n";
  fill_to(11 * kBlock);
  auto log = Build(dir, "across.log", text);
  const SearchOptions options{"QXZRARE", false, false, {}};
  auto plan = BlockSkipping::ExtraRanges(*log->reader, 0, TextEncoding::Utf8(), options,
                                                 core::LineSeparator{}, false, {});
  ASSERT_TRUE(plan);
  auto marks = log->reader->Marks();
  ASSERT_TRUE(marks);
  ASSERT_EQ(plan->Ranges.size(), 2u) << plan->Ranges[0].ToString() << plan->Ranges[1].ToString()
                                     << plan->Ranges.back().ToString();
  // Only the last line of block 2 is read.
  EXPECT_EQ(plan->Ranges[0].Start, marks->Rows()[2].Last);
  EXPECT_EQ(plan->Ranges[0].Block, 2);
  // Block 6 is read from its last line on, as the literal can lie only there.
  EXPECT_EQ(plan->Ranges[1].Start, spanning);
  const auto expected = log->reference->Hits(options, false);
  ASSERT_EQ(expected.size(), 2u);
  const ScanHits hits =
      ParallelSearchService::ScanAsync({.Source = *log->reader,
                                        .Encoding = TextEncoding::Utf8(),
                                        .Options = options,
                                        .Shards = 2,
                                        .Lines = [&](int64_t o) { return log->reference->LineOf(o); }});
  EXPECT_EQ(hits.Offsets, Offsets(expected));
  // Line numbers are compared too: they must hold although the blocks between the two hits are
  // skipped.
  EXPECT_EQ(hits.Lines, (std::vector<int64_t>{expected[0].Line, expected[1].Line}));
}

TEST_F(ParallelSearchSkip, NoShortcutWhereItCannotApply) {
  ScratchDir dir;
  const SearchOptions options{"QXZRARE", false, false, {}};
  auto log = Build(dir, "few.log", FewShapes(2'000, 4));
  core::MemoryByteSource plain(log->text);
  const core::LineSeparator lf;
  // Each call breaks one condition: a source that is no container, another code page, then CR as
  // the line end.
  EXPECT_FALSE(BlockSkipping::ExtraRanges(plain, 0, TextEncoding::Utf8(), options, lf, false, {}));
  EXPECT_FALSE(BlockSkipping::ExtraRanges(*log->reader, 0, TextEncoding::ForCodePage(core::CodePage::Latin1), options,
                                          lf, false, {}));
  core::LineSeparator cr;
  cr.Value = 13;
  EXPECT_FALSE(BlockSkipping::ExtraRanges(*log->reader, 0, TextEncoding::Utf8(), options, cr, false, {}));
  EXPECT_FALSE(BlockSkipping::ExtraCoverage(plain, 0, TextEncoding::Utf8(), options, false, {}));
  // Sections switched off in the run's settings are not read.
  SearchOptions off = options;
  off.Settings.Extras = false;
  EXPECT_FALSE(BlockSkipping::ExtraRanges(*log->reader, 0, TextEncoding::Utf8(), off, lf, false, {}));
  EXPECT_FALSE(BlockSkipping::SkeletonDecidesLines(log->path, "->", false, off.Settings));
  // The same call with default settings succeeds, so the false above comes from the switch and not
  // from the container.
  EXPECT_TRUE(BlockSkipping::SkeletonDecidesLines(log->path, "->", false));
  EXPECT_TRUE(BlockSkipping::ExtraRanges(*log->reader, 0, TextEncoding::Utf8(), options, lf, false, {}));
  // A container without sections.
  auto bare = Build(dir, "bare.log", FewShapes(2'000, 4), false);
  EXPECT_FALSE(BlockSkipping::ExtraRanges(*bare->reader, 0, TextEncoding::Utf8(), options, lf, false, {}));
  EXPECT_FALSE(BlockSkipping::SkeletonDecidesLines(bare->path, "->", false));
  // A path with no file behind it gives false and does not throw.
  EXPECT_FALSE(BlockSkipping::SkeletonDecidesLines(dir / "missing.tnkz", "->", false));
}

TEST_F(ParallelSearchSkip, ShapePlansOnlyForShapePatterns) {
  ScratchDir dir;
  auto log = Build(dir, "few.log", FewShapes(6'000, 8));
  const core::LineSeparator lf;
  // Letters, digits or non-ASCII characters: no shape plan, the marks may apply.
  for (const char* literal : {"QXZRARE", "took 1", "注文"}) {
    auto plan = BlockSkipping::ExtraRanges(*log->reader, 0, TextEncoding::Utf8(),
                                                   {literal, false, false, {}}, lf, false, {});
    if (plan) {
      // Having no plan is fine as well; only a shape plan would be wrong.
      EXPECT_FALSE(plan->Skeleton) << literal;
    }
  }
  // Inverted: the shape plan is taken even when every block is read.
  auto inverted = BlockSkipping::ExtraRanges(*log->reader, 0, TextEncoding::Utf8(), {"-", false, false, {}},
                                                     lf, true, {});
  ASSERT_TRUE(inverted);
  EXPECT_TRUE(inverted->Skeleton);
  auto plain = BlockSkipping::ExtraRanges(*log->reader, 0, TextEncoding::Utf8(), {"-", false, false, {}}, lf,
                                                  false, {});
  // The date puts a dash in each line, so every block would be read and the rule of half the
  // blocks fails. A single character is too short for a trigram, so no marks plan steps in either.
  EXPECT_FALSE(plain) << "every line holds a dash: the shapes save nothing";
}

TEST_F(ParallelSearchSkip, SkeletonDecidesLinesCountsUndecidedLines) {
  ScratchDir dir;
  // Lines of one short shape and lines whose shape is cut (undecided for a
  // pattern the cut head does not match).
  auto make = [&](const std::string& name, int cut) {
    std::string text;
    for (int i = 0; i < 10'000; ++i) {
      if (i % 97 == 5 && cut > 0) {
        --cut;
        for (int k = 0; k < 120; ++k) text += "x,";
      } else {
        text += "a b c";
      }
      text += "\n";
    }
    return Build(dir, name, text);
  };
  // Sits right on the limit: 100 undecided lines of 10,000 pass, and one more makes 100 * 101 =
  // 10,100 exceed the total.
  EXPECT_TRUE(BlockSkipping::SkeletonDecidesLines(make("hundred.log", 100)->path, "::", false));
  EXPECT_FALSE(BlockSkipping::SkeletonDecidesLines(make("more.log", 101)->path, "::", false));
  // No line is cut here; the answer is false because shapes can't decide a literal made of
  // letters.
  EXPECT_FALSE(BlockSkipping::SkeletonDecidesLines(make("letters.log", 0)->path, "abc", false));
}

// Scans of a container without sections read every block through the scan
// reads (whole blocks decoded into the loop's buffer, the rest through the
// block slots): collected and streamed hits equal the line-by-line reference
// across block, shard and chunk boundaries, with long lines and CRLF ends.
TEST(ParallelSearchContainer, ScansOfEveryBlockMatchTheReference) {
  ScratchDir dir;
  for (bool long_lines : {false, true}) {
    const std::string text =
        test::Encode(test::LogLines(9'000, long_lines, 3), test::LineEnd::CrLf, core::CodePage::Utf8, false);
    auto log = Build(dir, long_lines ? "long.log" : "short.log", text, false);
    // Makes sure that the scans below take the ordinary path. With a plan this test would check
    // something else.
    ASSERT_FALSE(BlockSkipping::ExtraRanges(*log->reader, 0, TextEncoding::Utf8(),
                                                    {"ERROR", false, false, {}}, core::LineSeparator{}, false, {}));
    const LineOf line_of = [&](int64_t o) { return log->reference->LineOf(o); };
    const std::vector<SearchOptions> patterns{{"ERROR", false, false, {}},
                                              {"error", false, true, {}},
                                              {"code=4\\d\\d", true, false, {}},
                                              {"ms$", true, false, {}}};
    for (const SearchOptions& options : patterns) {
      for (bool invert : {false, true}) {
        SCOPED_TRACE(log->path + " / " + options.Pattern + (invert ? " / invert" : ""));
        const auto expected = log->reference->Hits(options, invert);
        for (int32_t shards : {1, 3, 8}) {
          const int64_t before = log->reader->BlocksDecompressed();
          const ScanHits hits = ParallelSearchService::ScanAsync(
              test::Utf8Scan(*log->reader, options, shards, line_of, invert), int64_t{1} << 30);
          EXPECT_EQ(hits.Offsets, Offsets(expected)) << shards;
          // Stops on a size mismatch, since the loop below indexes both lists.
          ASSERT_EQ(hits.Lines.size(), expected.size());
          for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(hits.Lines[i], expected[i].Line) << i;
          // Short lines: each block once, plus what the boundary searches
          // read on both sides of each cut (up to 64 KiB from 4 KiB before
          // it) and the head read for the line ends.
          if (!long_lines) {
            // 16 blocks for 64 KiB plus two for the edges make 18. With 8 shards the allowance is
            // 2 * 7 * 18 + 18 = 270 blocks beyond one full pass.
            const int64_t window = 65'536 / kBlock + 2;
            EXPECT_LE(log->reader->BlocksDecompressed() - before,
                      log->reader->BlockCount() + 2 * (shards - 1) * window + window);
          }
        }
        std::string streamed, collected;
        for (const auto& hit : expected)
          collected += std::to_string(hit.Line) + " " + std::to_string(hit.Offset) + "\n";
        StringSink sink(streamed);
        ParallelSearchService::StreamAsync(
            test::Utf8Scan(*log->reader, options, 4, line_of, invert), 300'000,
            [] {
              return HitWriter([](std::string& out, const core::LineHit& hit) {
                out += std::to_string(hit.Line) + " " + std::to_string(hit.Offset) + "\n";
              });
            },
            sink);
        EXPECT_EQ(streamed, collected);
      }
    }
  }
}

TEST(SkeletonPlan, SkipLinesCountsLineFeeds) {
  // Lines of 0 to 6 letters in turn, so some line feeds follow each other directly.
  std::string text;
  for (int i = 0; i < 300; ++i) text += std::string(static_cast<size_t>(i % 7), 'x') + "\n";
  const auto bytes = std::as_bytes(std::span(text));
  const int64_t length = static_cast<int64_t>(text.size());
  int64_t count = -1;
  // Skipping no lines must return the start unchanged and still overwrite count, which is why it
  // begins at -1.
  EXPECT_EQ(SkeletonPlan::SkipLines(bytes, length, 5, 0, count), 5);
  EXPECT_EQ(count, 0);
  for (int64_t n : {1, 2, 150, 299, 300}) {
    int64_t at = 0;
    // Finds the expected offset the slow way, one line feed at a time; for 300 it is the end of
    // the text.
    for (int64_t k = 0; k < n; ++k) at = static_cast<int64_t>(text.find('\n', static_cast<size_t>(at))) + 1;
    EXPECT_EQ(SkeletonPlan::SkipLines(bytes, length, 0, n, count), at) << n;
    EXPECT_EQ(count, n);
  }
  // One line more than there are: the result is -1 and count tells how many were found.
  EXPECT_EQ(SkeletonPlan::SkipLines(bytes, length, 0, 301, count), -1);
  EXPECT_EQ(count, 300);
}

}  // namespace
}  // namespace tarnik::qor
