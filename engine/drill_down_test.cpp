/*
 * Checks the narrowing functions against slow, plain loops over a reference model of the same
 * text, and against small cases worked out by hand. The reference supplies line starts, line count
 * and per-line matches, so expected values do not come from the functions under test. The window
 * tests also run the whole path for an inverted stage: windows are built from earlier lines,
 * rescanned, and the rescan's lines then exclude earlier hits.
 */
#include "engine/drill_down.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "container/bulk_line_reader.h"
#include "core/text/document_session.h"
#include "core/text/text_encoding.h"
#include "engine/engine_test_support.h"
#include "runtime/errors.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor {
namespace {

using core::SearchOptions;
using core::TextEncoding;

// Parallel lists in the shape NarrowByTexts takes them: entry i of each belongs to the same hit.
struct Earlier {
  std::vector<int64_t> hits, lines;
  std::vector<std::string> texts;
};

Earlier FromReference(const test::Reference& reference, const SearchOptions& options) {
  Earlier e;
  for (const auto& h : reference.Hits(options, false)) {
    e.hits.push_back(h.Offset);
    e.lines.push_back(h.Line);
    e.texts.push_back(h.Text);
  }
  return e;
}

// Narrowing by texts against a naive filter of the earlier hits.
TEST(DrillDown, NarrowByTextsEqualsANaiveFilter) {
  const std::string text = test::Encode(test::LogLines(3'000, false), test::LineEnd::CrLf, core::CodePage::Utf8, true);
  const test::Reference reference(text, 0, TextEncoding::Utf8(), core::LineSeparator{});
  const Earlier earlier = FromReference(reference, {"code=", false, false, {}});
  // Guards the comparison below against passing on few or no earlier hits.
  ASSERT_GT(earlier.hits.size(), 1'000u);
  const std::vector<SearchOptions> stages{{"ERROR", false, false, {}},
                                          {"error", false, true, {}},
                                          {"worker-[1-4] code=3", true, false, {}},
                                          {"WORKER-7", true, true, {}}};
  for (const SearchOptions& stage : stages) {
    for (bool invert : {false, true}) {
      // 0 leaves MaxHits unset, so that round expects every qualifying line and no truncation.
      for (int32_t limit : {0, 1, 25}) {
        SearchOptions options = stage;
        if (limit > 0) options.MaxHits = limit;
        SCOPED_TRACE(stage.Pattern + (invert ? " invert " : " ") + std::to_string(limit));
        const auto narrowed = DrillDown::NarrowByTexts(earlier.hits, &earlier.lines, &earlier.texts, 0,
                                                       TextEncoding::Utf8(), options, invert, {});
        // Has to stop the test on failure, since the result is dereferenced below.
        ASSERT_TRUE(narrowed);
        NarrowResult expected;
        int64_t kept = 0;
        for (size_t i = 0; i < earlier.hits.size(); ++i) {
          const size_t line = static_cast<size_t>(earlier.lines[i]);
          // Matches the whole line in the reference rather than the stored text, so a text that
          // differed from its line in a way that matters to the stage would show up as a mismatch.
          if (reference.Matches(line, stage) == invert) continue;
          // The limit is tested after the match, as in the code under test: Truncated is expected
          // only if one more line would have qualified.
          if (limit > 0 && kept == limit) {
            expected.Truncated = true;
            break;
          }
          ++kept;
          expected.Hits.push_back(earlier.hits[i]);
          expected.Lines.push_back(earlier.lines[i]);
          expected.Texts.push_back(earlier.texts[i]);
        }
        EXPECT_EQ(*narrowed, expected);
      }
    }
  }
}

// The texts hold "x" at indices 0, 2, 3, 5 and 6, with "a" and "b" at 1 and 4. A normal stage for
// "x" therefore has five lines to keep and an inverted one has two, which puts each limit used
// here either below or exactly at the number available.
TEST(DrillDown, NarrowByTextsLimitCountsKeptLines) {
  const std::vector<int64_t> hits{0, 10, 20, 30, 40, 50, 60};
  const std::vector<int64_t> lines{0, 1, 2, 3, 4, 5, 6};
  const std::vector<std::string> texts{"x", "a", "x", "x", "b", "x", "x"};
  // Five matching texts and a limit of two: the first two remain, cut off.
  auto narrowed =
      DrillDown::NarrowByTexts(hits, &lines, &texts, 0, TextEncoding::Utf8(), {"x", false, false, 2}, false, {});
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->Hits, (std::vector<int64_t>{0, 20}));
  EXPECT_TRUE(narrowed->Truncated);
  // Exactly as many as the limit: complete.
  narrowed = DrillDown::NarrowByTexts(hits, &lines, &texts, 0, TextEncoding::Utf8(), {"x", false, false, 5}, false, {});
  EXPECT_EQ(narrowed->Hits.size(), 5u);
  EXPECT_FALSE(narrowed->Truncated);
  // Inverted, every matching line goes, however many there are; the limit
  // counts the lines kept.
  narrowed = DrillDown::NarrowByTexts(hits, &lines, &texts, 0, TextEncoding::Utf8(), {"x", false, false, 1}, true, {});
  EXPECT_EQ(narrowed->Hits, std::vector<int64_t>{10});
  EXPECT_EQ(narrowed->Texts, std::vector<std::string>{"a"});
  // "b" at offset 40 would also have stayed, so the limit of one cuts something off; with a limit
  // of two both lines fit and the result is complete.
  EXPECT_TRUE(narrowed->Truncated);
  narrowed = DrillDown::NarrowByTexts(hits, &lines, &texts, 0, TextEncoding::Utf8(), {"x", false, false, 2}, true, {});
  EXPECT_EQ(narrowed->Hits, (std::vector<int64_t>{10, 40}));
  EXPECT_FALSE(narrowed->Truncated);
}

// Each declined call departs in one respect from the accepted call at the end, so that respect
// alone accounts for the refusal.
TEST(DrillDown, NarrowByTextsDeclinesWhenTheTextsCannotDecide) {
  const std::vector<int64_t> hits{0, 10};
  const std::vector<int64_t> lines{0, 1}, short_lines{0};
  const std::vector<std::string> texts{"a", "b"}, one_text{"a"};
  const SearchOptions options{"a", false, false, {}};
  const auto& utf8 = TextEncoding::Utf8();
  EXPECT_FALSE(DrillDown::NarrowByTexts(hits, &lines, &texts, 2, utf8, options, false, {}));
  EXPECT_FALSE(DrillDown::NarrowByTexts(hits, &lines, nullptr, 0, utf8, options, false, {}));
  EXPECT_FALSE(DrillDown::NarrowByTexts(hits, nullptr, &texts, 0, utf8, options, false, {}));
  EXPECT_FALSE(DrillDown::NarrowByTexts(hits, &short_lines, &texts, 0, utf8, options, false, {}));
  EXPECT_FALSE(DrillDown::NarrowByTexts(hits, &lines, &one_text, 0, utf8, options, false, {}));
  // Context and list sizes are fine here, so the refusal comes from MatchTexts, which gives no
  // result for this encoding.
  EXPECT_FALSE(DrillDown::NarrowByTexts(hits, &lines, &texts, 0, TextEncoding::ForCodePage(core::CodePage::ShiftJis),
                                        options, false, {}));
  EXPECT_TRUE(DrillDown::NarrowByTexts(hits, &lines, &texts, 0, utf8, options, false, {}));
}

// Sets up one text twice: as a file read through a session and BulkLineReader, and as an in-memory
// reference that supplies the expected offsets.
class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 40; ++i) text_ += "line " + std::to_string(i) + (i % 5 == 0 ? " hit" : "") + "\n";
    text_ += "last line hit";
    path_ = dir_.Write("w.log", text_);
    session_ = core::DocumentSession::Open(path_);
    // Waits for the index to be finished before the reader is built on the session.
    session_->BuildIndexAsync().get();
    reader_ = std::make_unique<BulkLineReader>(session_->Document(), session_->Source(), 2);
    reference_ = std::make_unique<test::Reference>(text_, 0, TextEncoding::Utf8(), core::LineSeparator{});
  }
  int64_t StartOf(int64_t line) const { return reference_->Starts()[static_cast<size_t>(line)]; }
  std::vector<BlockRange> Windows(std::vector<int64_t> lines, int32_t context) const {
    return DrillDown::BlockRangesWithLines(*reader_, lines, context, reference_->LineCount(),
                                           static_cast<int64_t>(text_.size()), {}, {});
  }

  // Members are destroyed in reverse order, so the reader goes before the session it was built
  // from, and the session before the directory that holds its file.
  ScratchDir dir_;
  std::string text_, path_;
  std::unique_ptr<core::DocumentSession> session_;
  std::unique_ptr<BulkLineReader> reader_;
  std::unique_ptr<test::Reference> reference_;
};

TEST_F(WindowsTest, WindowsAroundEarlierHitsMergeWhereTheyTouch) {
  // Lines 10 and 13 with one line of context: 9 to 11 and 12 to 14 touch.
  EXPECT_EQ(Windows({13, 10}, 1), (std::vector<BlockRange>{{StartOf(9), StartOf(15), 9, -1}}));
  // Two lines of context; a window reaching the last line ends at the end.
  EXPECT_EQ(Windows({5, 20, 39}, 2), (std::vector<BlockRange>{{StartOf(3), StartOf(8), 3, -1},
                                                              {StartOf(18), StartOf(23), 18, -1},
                                                              {StartOf(37), static_cast<int64_t>(text_.size()), 37, -1}}));
  EXPECT_TRUE(Windows({}, 2).empty());
  // Needs at least one hit line, because an empty list returns before the context matters.
  EXPECT_THROW(Windows({3}, -1), ArgumentOutOfRangeError);
}

// A rescan of the windows against a naive filter of the lines around the
// earlier hits, for a normal and for an inverted stage.
TEST_F(WindowsTest, RescanOfWindowsEqualsANaiveFilter) {
  // Covers the first and the last line, two neighbours (15 and 16) and lines far enough apart to
  // give separate windows at small contexts.
  const std::vector<int64_t> earlier_lines{0, 5, 10, 15, 16, 30, 40};
  std::vector<int64_t> earlier_hits;
  for (int64_t l : earlier_lines) earlier_hits.push_back(StartOf(l));
  core::MemoryByteSource source(text_);
  const SearchOptions stage{"[27]", true, false, {}};
  for (int32_t context : {0, 1, 3}) {
    const auto ranges = Windows(earlier_lines, context);
    const ScanHits rescan =
        ParallelSearchService::ScanRangesAsync(source, ranges, TextEncoding::Utf8(), stage, 3, 0, {});
    std::vector<int64_t> expected;
    for (int64_t line = 0; line < reference_->LineCount(); ++line) {
      bool near = false;
      // Asks this of each line separately, so a line covered by two overlapping windows is still
      // expected once, which a rescan of unmerged windows would not give.
      for (int64_t e : earlier_lines) near = near || (line >= e - context && line <= e + context);
      if (near && reference_->Matches(static_cast<size_t>(line), stage)) expected.push_back(line);
    }
    EXPECT_EQ(rescan.Lines, expected) << context;

    // Inverted: the earlier hits without a rescan hit within `context` lines.
    const auto kept = DrillDown::ExcludeWithin(earlier_hits, earlier_lines, rescan.Lines, context);
    DrillDown::Kept naive;
    for (size_t j = 0; j < earlier_lines.size(); ++j) {
      bool excluded = false;
      // The distance is inclusive on both sides, matching the closed range from line - n to line +
      // n in ExcludeWithin.
      for (int64_t o : rescan.Lines) excluded = excluded || std::abs(o - earlier_lines[j]) <= context;
      if (excluded) continue;
      naive.Hits.push_back(earlier_hits[j]);
      naive.Lines.push_back(earlier_lines[j]);
    }
    EXPECT_EQ(kept, naive) << context;
  }
}

TEST(DrillDown, ExcludeWithinKeepsHitsWithNothingNearby) {
  const std::vector<int64_t> hits{500, 900}, lines{5, 9}, other{9};
  EXPECT_EQ(DrillDown::ExcludeWithin(hits, lines, other, 0), (DrillDown::Kept{{500}, {5}}));
  EXPECT_EQ(DrillDown::ExcludeWithin(hits, lines, other, 4), (DrillDown::Kept{}));
  EXPECT_EQ(DrillDown::ExcludeWithin(hits, lines, {}, 4), (DrillDown::Kept{{500, 900}, {5, 9}}));
}

}  // namespace
}  // namespace tarnik::qor
