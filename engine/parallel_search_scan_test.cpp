/*
 * Runs the parallel line search over texts held in memory and compares its hits with a plain
 * line-by-line reference or with offsets counted by hand. Plans and kTexts feed Make, which
 * encodes generated lines and builds the matching reference; the matrix test crosses them with
 * shard counts, inversion and hit limits. In these checks a hit's offset is the start of its line,
 * a text budget of zero asks for no texts, and texts come for all hits or for none. Smaller tests
 * pin down shard boundaries, block ranges, lines tested only on their head, line lookups, failures
 * and the matching of ready-made texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "core/search/prepared_search.h"
#include "core/search/regex.h"
#include "core/search/search_plan.h"
#include "core/text/byte_stream.h"
#include "core/text/text_encoding.h"
#include "engine/engine_test_support.h"
#include "engine/parallel_search_service.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using core::SearchOptions;
using core::TextEncoding;
using test::LineEnd;

// One line end paired with one encoding. The name appears only in the trace of a failing
// combination.
struct TextCase {
  const char* name;
  LineEnd end;
  core::CodePage code_page;
};

// LF, CRLF and a lone CR are covered in UTF-8. The two UTF-16 entries take LF in little endian and
// CRLF in big endian, so separators two and four bytes wide are searched in both byte orders.
const TextCase kTexts[] = {
    {"lf", LineEnd::Lf, core::CodePage::Utf8},           {"crlf", LineEnd::CrLf, core::CodePage::Utf8},
    {"cr", LineEnd::Cr, core::CodePage::Utf8},           {"utf16le", LineEnd::Lf, core::CodePage::Utf16Le},
    {"utf16be", LineEnd::CrLf, core::CodePage::Utf16Be},
};

struct PlanCase {
  const char* name;
  SearchOptions options;
};

// Between them these patterns must reach all four matcher modes on UTF-8, which the first test
// checks. Dropping or rewording one can leave a matcher without coverage in the matrix, and that
// test then fails.
std::vector<PlanCase> Plans() {
  return {
      {"literal", SearchOptions{"ERROR", false, false, std::nullopt}},
      {"folded", SearchOptions{"error", false, true, std::nullopt}},
      {"non-ascii literal", SearchOptions{"注文", false, false, std::nullopt}},
      {"expression with literal", SearchOptions{"code=4\\d\\d", true, false, std::nullopt}},
      {"expression", SearchOptions{"\\d{3}-\\d{4}", true, false, std::nullopt}},
      {"anchored at the end", SearchOptions{"ms$", true, false, std::nullopt}},
      {"ignore-case expression", SearchOptions{"worker-[0-3] CODE", true, true, std::nullopt}},
      {"empty lines", SearchOptions{"^$", true, false, std::nullopt}},
  };
}

// One generated text with its reference.
struct Fixture {
  // The encoded text including its byte order mark, if the code page has one. Offsets in hits and
  // in the reference count from the first byte of this string, not from start.
  std::string bytes;
  int32_t start;
  // Not owned: it points at the object ForCodePage returns by reference.
  const TextEncoding* encoding;
  std::unique_ptr<test::Reference> reference;
};

// Fewer lines are generated when they are long, 400 against 1,500. With final_end false the last
// line has no line end, so a scan has to close it at the end of the source.
Fixture Make(const TextCase& c, bool long_lines, bool final_end = true) {
  Fixture f;
  f.bytes = test::Encode(test::LogLines(long_lines ? 400 : 1'500, long_lines), c.end, c.code_page, final_end);
  f.start = test::BomLength(c.code_page);
  f.encoding = &TextEncoding::ForCodePage(c.code_page);
  // The reference splits lines with the separator the service itself detects in these bytes. Both
  // sides thus agree on the line ends, and a difference in the results comes from matching or
  // sharding.
  core::MemoryByteSource probe(f.bytes);
  f.reference = std::make_unique<test::Reference>(f.bytes, f.start, *f.encoding,
                                                  ParallelSearchService::SeparatorOf(probe, *f.encoding));
  return f;
}

// Keeps the order and any repeats, so comparing the result with a scan's offsets also checks that
// the hits are sorted and reported once.
std::vector<int64_t> OffsetsOf(const std::vector<test::RefHit>& hits) {
  std::vector<int64_t> v;
  for (const auto& h : hits) v.push_back(h.Offset);
  return v;
}

TEST(ParallelSearchScan, PlansOfTheReferenceTableCoverEveryMatcher) {
  // Comparing whole sets works both ways: the test fails when no plan reaches one of the modes 0
  // to 3, and also when a plan yields a mode outside them.
  std::set<int32_t> modes;
  for (const PlanCase& plan : Plans()) {
    core::PreparedSearch prepared(plan.options);
    modes.insert(prepared.For(TextEncoding::Utf8())->Mode());
    // On UTF-16 every plan, even a bare literal, is expected to fall back to the expression. The
    // UTF-16 texts of the matrix therefore exercise that one road, whatever the plan.
    EXPECT_EQ(prepared.For(TextEncoding::ForCodePage(core::CodePage::Utf16Le))->Mode(),
              core::SearchPlan::kExpressionOnly);
  }
  EXPECT_EQ(modes, (std::set<int32_t>{0, 1, 2, 3}));
}

// The engine's hits against the plain line-by-line match of the whole text:
// shard counts x line ends x long lines across shard cuts x invert x hit
// limits x plans.
TEST(ParallelSearchScan, MatchesTheLineByLineReference) {
  for (const TextCase& text : kTexts) {
    for (bool long_lines : {false, true}) {
      const Fixture f = Make(text, long_lines);
      core::MemoryByteSource source(f.bytes);
      // The engine works with byte offsets and asks this callback for line numbers, so the numbers
      // compared below test which offsets it passes and how it counts on from them.
      const LineOf line_of = [&](int64_t offset) { return f.reference->LineOf(offset); };
      for (const PlanCase& plan : Plans()) {
        for (bool invert : {false, true}) {
          // Worked out once per plan and inversion and shared by all shard counts and limits,
          // since neither may change which lines match.
          const auto expected = f.reference->Hits(plan.options, invert);
          const int64_t total = static_cast<int64_t>(expected.size());
          for (int32_t shards : {1, 3, 8}) {
            // No limit, a small one, and one equal to the hit count: a result
            // of exactly N hits is complete.
            for (int64_t limit : {int64_t{0}, int64_t{7}, total}) {
              SCOPED_TRACE(std::string(text.name) + (long_lines ? " long" : "") + " / " + plan.name +
                           (invert ? " / invert" : "") + " / shards " + std::to_string(shards) + " / limit " +
                           std::to_string(limit));
              SearchOptions options = plan.options;
              // Zero stands for no limit and leaves MaxHits unset. When the reference has no hits,
              // total is zero too, and the third pass repeats the unlimited one.
              if (limit > 0) options.MaxHits = static_cast<int32_t>(limit);
              // The budget of 2^40 bytes is far beyond these texts, so it cannot be the reason for
              // missing texts. Only a hit line read in part can be, which is what the check on
              // partial relies on.
              const ScanHits hits = ParallelSearchService::ScanAsync(source, f.start, *f.encoding, options, shards,
                                                                     line_of, int64_t{1} << 40, {}, invert);
              const size_t want = limit > 0 ? std::min<size_t>(limit, expected.size()) : expected.size();
              ASSERT_EQ(hits.Offsets.size(), want);
              ASSERT_EQ(hits.Lines.size(), want);
              // Truncated means that hits were left out, not that the limit was reached. With a
              // limit of 7, seven matching lines give false and eight give true.
              EXPECT_EQ(hits.Truncated, limit > 0 && total > limit);
              // A hit line read only in part drops the texts of the whole result.
              bool partial = false;
              // Position in the reference, moving forward only. As it never goes back, an offset
              // out of order or reported twice runs to the end of the reference and fails.
              size_t r = 0;
              for (size_t i = 0; i < hits.Offsets.size(); ++i) {
                // With several shards and a limit the hits are the first N of
                // the merged order: a subsequence of the reference.
                while (r < expected.size() && expected[r].Offset != hits.Offsets[i]) {
                  // Skipping a reference hit is allowed only with a limit and several shards,
                  // where one shard may use up the limit before an earlier one has delivered all
                  // its hits. One shard, or no limit, must give the reference hits without a gap.
                  ASSERT_TRUE(limit > 0 && shards > 1) << "hit " << i << " at " << hits.Offsets[i];
                  ++r;
                }
                ASSERT_LT(r, expected.size()) << "hit " << i << " at " << hits.Offsets[i] << " is not a reference hit";
                EXPECT_EQ(hits.Lines[i], expected[r].Line);
                if (hits.Texts) {
                  EXPECT_EQ((*hits.Texts)[i], expected[r].Text);
                }
                // Gathered over the hits returned, not over all reference hits: a long line that a
                // limit cut off must not cost the result its texts.
                partial = partial || expected[r].Long;
                ++r;
              }
              // Checked both ways: texts must be missing when a returned hit line is long and
              // present otherwise. A scan that dropped them without need would fail here.
              EXPECT_EQ(hits.Texts.has_value(), !partial);
              if (hits.Texts) {
                EXPECT_EQ(hits.Texts->size(), want);
              }
              // A limit stops the scan where it happens to be; without one
              // every line is tested.
              if (limit == 0) {
                EXPECT_EQ(hits.HeadOnlyLines, f.reference->HeadOnlyLines(plan.options));
              }

              // The counting road gets the same options, limit included, so its total is capped as
              // well: 20 matching lines with a limit of 7 count as 7 and truncated. Stopping at
              // the limit still leaves Completed true.
              const core::SearchOutcome counted =
                  ParallelSearchService::Search(source, f.start, *f.encoding, options, shards, invert, {});
              EXPECT_EQ(counted.TotalHits, static_cast<int64_t>(want));
              EXPECT_EQ(counted.Truncated, limit > 0 && total > limit);
              EXPECT_TRUE(counted.Completed);
            }
          }
        }
      }
    }
  }
}

// A text of many megabytes without a hit limit is cut into more pieces than
// shards, taken by whichever thread is free: the hits, their lines and texts
// are those of the line-by-line reference, also where pieces meet inside
// long lines and CRLF ends.
TEST(ParallelSearchScan, LargeTextsCutFinerThanTheirShardsGiveTheSameHits) {
  std::vector<std::string> lines = test::LogLines(150'000, true, 11);
  // Each copy ends with a CRLF, so copies can be appended whole without joining the last line of
  // one to the first line of the next.
  const std::string once = test::Encode(lines, LineEnd::CrLf, core::CodePage::Utf8, true);
  std::string text;
  while (text.size() < 40u << 20) text += once;
  text.resize(text.size() - 2);  // the last line without a line end
  core::MemoryByteSource source(text);
  // The reference starts at offset 0 because a UTF-8 text encoded here carries no mark to skip, in
  // step with the start given to the scans below.
  const test::Reference reference(text, 0, TextEncoding::Utf8(),
                                  ParallelSearchService::SeparatorOf(source, TextEncoding::Utf8()));
  const LineOf line_of = [&](int64_t offset) { return reference.LineOf(offset); };
  for (const SearchOptions& options : {SearchOptions{"ERROR", false, false, std::nullopt},
                                       SearchOptions{"code=4\\d\\d", true, false, std::nullopt}}) {
    const auto expected = reference.Hits(options, false);
    // Guards the comparison: with few hits, pieces put together in the wrong order could go
    // unnoticed.
    ASSERT_GT(expected.size(), 1'000u);
    for (int32_t shards : {2, 3}) {
      SCOPED_TRACE(options.Pattern + " / shards " + std::to_string(shards));
      // A budget of 0 asks for no texts. The long lines among the hits could not supply them
      // anyway, so texts are checked separately below with a rarer pattern.
      const ScanHits hits =
          ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(), options, shards, line_of, 0, {});
      ASSERT_EQ(hits.Offsets, OffsetsOf(expected));
      for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(hits.Lines[i], expected[i].Line) << i;
      EXPECT_FALSE(hits.Truncated);
    }
  }
  // Texts come with every piece when no hit line is long.
  const SearchOptions rare{"code=404 took 1", false, false, std::nullopt};
  // The pattern has to be one that hits no long line. A single long hit would drop the texts of
  // the whole result and fail the assertion on Texts.
  const auto expected = reference.Hits(rare, false);
  ASSERT_FALSE(expected.empty());
  const ScanHits hits =
      ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(), rare, 2, line_of, int64_t{1} << 30, {});
  ASSERT_TRUE(hits.Texts);
  ASSERT_EQ(hits.Texts->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*hits.Texts)[i], expected[i].Text);
}

TEST(ParallelSearchScan, LastLineWithoutLineEndAndMoreShardsThanLines) {
  const TextCase lf{"lf", LineEnd::Lf, core::CodePage::Utf8};
  const Fixture f = Make(lf, false, false);
  core::MemoryByteSource source(f.bytes);
  const SearchOptions options{"ms", false, false, std::nullopt};
  const auto expected = f.reference->Hits(options, false);
  // Makes sure the unterminated last line is itself a hit. Otherwise a scan that lost it would
  // still pass.
  ASSERT_EQ(expected.back().Line, f.reference->LineCount() - 1);
  const LineOf line_of = [&](int64_t offset) { return f.reference->LineOf(offset); };
  const ScanHits one = ParallelSearchService::ScanAsync(source, 0, *f.encoding, options, 1, line_of, 1 << 30, {});
  EXPECT_EQ(one.Offsets, OffsetsOf(expected));

  // The lines start at offsets 0, 7 and 11 and the source is 19 bytes long. With 64 shards there
  // are more shards than bytes, so many shards own no line and must add nothing, neither a repeat
  // nor an empty hit.
  core::MemoryByteSource small("one ms\ntwo\nthree ms");
  for (int32_t shards : {1, 2, 5, 17, 64}) {
    const ScanHits hits = ParallelSearchService::ScanAsync(
        small, 0, TextEncoding::Utf8(), options, shards, [](int64_t o) { return o < 7 ? 0 : o < 11 ? 1 : 2; }, 100,
        {});
    EXPECT_EQ(hits.Offsets, (std::vector<int64_t>{0, 11})) << shards;
    EXPECT_EQ(hits.Lines, (std::vector<int64_t>{0, 2})) << shards;
    EXPECT_EQ(hits.Texts, (std::vector<std::string>{"one ms", "three ms"})) << shards;
  }
}

TEST(ParallelSearchScan, EmptySourceOrStartAtTheEndReadsNothing) {
  const SearchOptions options{"x", false, false, std::nullopt};
  const LineOf line_of = [](int64_t) { return int64_t{0}; };
  // Start 3 lies past the end of the empty source and exactly at the end of the one that holds
  // only a mark. Both must give the empty result.
  for (const std::string& bytes : {std::string(), std::string("\xEF\xBB\xBF")}) {
    test::ProbeSource source(bytes);
    const ScanHits with = ParallelSearchService::ScanAsync(source, 3, TextEncoding::Utf8(), options, 4, line_of, 10, {});
    // The two empty results differ: with a budget the result has a list of texts with nothing in
    // it, and with a budget of 0 it has no list at all. Callers can tell "no hits" from "texts not
    // asked for".
    EXPECT_EQ(with, ScanHits::Empty(true));
    const ScanHits without =
        ParallelSearchService::ScanAsync(source, 3, TextEncoding::Utf8(), options, 4, line_of, 0, {});
    EXPECT_EQ(without, ScanHits::Empty(false));
    // Nothing to search still counts as a completed search: zero hits, not truncated, completed.
    EXPECT_EQ(ParallelSearchService::Search(source, 3, TextEncoding::Utf8(), options, 2, false, {}),
              (core::SearchOutcome{0, false, true}));
    // The answer must come from the length alone. The probe counts reads, and not one is allowed
    // over the three calls.
    EXPECT_EQ(source.reads.load(), 0);
  }
}

TEST(ParallelSearchScan, ShardCountBelowOneIsRefused) {
  core::MemoryByteSource source("a\n");
  const SearchOptions options{"a", false, false, std::nullopt};
  const LineOf line_of = [](int64_t) { return int64_t{0}; };
  for (int32_t bad : {0, -1}) {
    try {
      ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(), options, bad, line_of, 0, {});
      // Reached only when the call returns normally. The try block is used instead of EXPECT_THROW
      // because the name of the refused parameter is checked too.
      FAIL();
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), "shardCount");
    }
    EXPECT_THROW(ParallelSearchService::Search(source, 0, TextEncoding::Utf8(), options, bad, false, {}),
                 ArgumentOutOfRangeError);
    // A valid range over the whole source, so the shard count is the only thing left to refuse.
    const BlockRange range{0, 2, 0};
    EXPECT_THROW(ParallelSearchService::ScanRangesAsync(source, std::span(&range, 1), TextEncoding::Utf8(), options,
                                                        bad, 0, {}),
                 ArgumentOutOfRangeError);
  }
}

TEST(ParallelSearchScan, BoundaryFollowsTheFirstSeparatorAtOrAfterTheCut) {
  const std::string text = "aaa\nbbb\nccc";
  core::MemoryByteSource source(text);
  // The buffer is reused for each read of the search for a boundary. At 5 bytes against a text of
  // 11, a separator may first turn up in a later read.
  std::vector<std::byte> buffer(5);  // smaller than the text: several reads
  const core::LineSeparator lf;
  struct Case {
    int64_t cut;
    int64_t boundary;
  };
  // A line that begins exactly at the cut ends the earlier shard.
  for (Case c : {Case{0, 4}, Case{3, 4}, Case{4, 8}, Case{5, 8}, Case{7, 8}, Case{8, 11}, Case{10, 11}}) {
    EXPECT_EQ(ParallelSearchService::FindBoundaryAsync(source, buffer, 0, std::max<int64_t>(0, c.cut - 4), c.cut,
                                                       source.Length(), lf, {}),
              c.boundary)
        << c.cut;
  }
  // UTF-16: an LF byte off the unit grid is no separator.
  const std::string wide = std::string("\xFF\xFE", 2) + std::string("\x0A\x41\x42\x00\x0A\x00\x43\x00", 8);
  core::MemoryByteSource wide_source(wide);
  const auto utf16 =
      core::LineSeparator::For(TextEncoding::ForCodePage(core::CodePage::Utf16Le), core::NewlineStyle::Lf);
  std::vector<std::byte> big(64);
  // From offset 2 the little-endian units are 0x410A, 0x0042, 0x000A and 0x0043. Only the third is
  // a line end, at bytes 6 and 7, so the boundary is 8, although the cut at 3 falls inside a unit.
  EXPECT_EQ(ParallelSearchService::FindBoundaryAsync(wide_source, big, 2, 3, 3, wide_source.Length(), utf16, {}), 8);
}

TEST(ParallelSearchScan, TextBudgetTooSmallDropsEveryText) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "hit " + std::to_string(i) + "\n";
  core::MemoryByteSource source(text);
  const SearchOptions options{"hit", false, false, std::nullopt};
  auto line_of = [&](int64_t offset) {
    return static_cast<int64_t>(std::count(text.begin(), text.begin() + offset, '\n'));
  };
  // Enough for the first shard's texts but not for all.
  const ScanHits hits = ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(), options, 4, line_of,
                                                         100 * (7 + 32), {});
  // Running out of budget costs only the texts. All offsets must still be there.
  EXPECT_EQ(hits.Offsets.size(), 400u);
  EXPECT_FALSE(hits.Texts.has_value());
  const ScanHits all = ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(), options, 4, line_of,
                                                        400 * (7 + 32), {});
  ASSERT_TRUE(all.Texts.has_value());
  EXPECT_EQ(all.Texts->back(), "hit 399");
}

TEST(ParallelSearchScan, OneShardGivesTheFirstHitsOfTheFile) {
  std::string text;
  for (int i = 0; i < 5'000; ++i) text += "x " + std::to_string(i) + "\n";
  core::MemoryByteSource source(text);
  const LineOf line_of = [](int64_t) { return int64_t{0}; };
  for (int32_t limit : {1, 5, 3'000}) {
    const SearchOptions options{"x", false, false, limit};
    const ScanHits hits = ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(), options, 1, line_of, 0, {});
    ASSERT_EQ(hits.Offsets.size(), static_cast<size_t>(limit));
    // With one shard the limit keeps the first hits in file order. For a limit of 5 the last one
    // is the line "x 4", at offset 16 after four lines of 4 bytes.
    EXPECT_EQ(hits.Offsets.back(), static_cast<int64_t>(text.find("x " + std::to_string(limit - 1) + "\n")));
    EXPECT_TRUE(hits.Truncated);
  }
  // One hit and a limit of one: complete, not cut off.
  core::MemoryByteSource single("a\nx\nb\n");
  const ScanHits one =
      ParallelSearchService::ScanAsync(single, 0, TextEncoding::Utf8(), {"x", false, false, 1}, 1, line_of, 0, {});
  EXPECT_EQ(one.Offsets, std::vector<int64_t>{2});
  EXPECT_FALSE(one.Truncated);
}

TEST(ParallelSearchScan, LongLinesAreNeverHeldWhole) {
  // A 3 MiB line with the literal only near its end, then a short line.
  std::string text = "first\n" + std::string(3 * 1'048'576, 'y');
  // Overwrites six of the y characters, so the length stays the same and the literal ends four
  // bytes before the line does, far past the 65,536 bytes an expression sees.
  text.replace(text.size() - 10, 6, "NEEDLE");
  text += "\nNEEDLE after\n";
  core::MemoryByteSource source(text);
  auto line_of = [&](int64_t offset) {
    return static_cast<int64_t>(std::count(text.begin(), text.begin() + offset, '\n'));
  };
  // "NEEDLE after" and its line end take 13 bytes, which makes this the start of the last line.
  const int64_t after = static_cast<int64_t>(text.size()) - 13;
  const ScanHits literal = ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(),
                                                            {"NEEDLE", false, false, std::nullopt}, 1, line_of, 1 << 30, {});
  // The first hit is at 6, the start of the long line, and not at the literal some 3 MiB further
  // on. Its line was never held whole, so the result has no texts.
  EXPECT_EQ(literal.Offsets, (std::vector<int64_t>{6, after}));
  EXPECT_EQ(literal.Lines, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(literal.Texts.has_value());
  // The expression tests only the first 65,536 bytes of a line.
  const ScanHits expression = ParallelSearchService::ScanAsync(
      source, 0, TextEncoding::Utf8(), {"NEED+LE", true, false, std::nullopt}, 1, line_of, 1 << 30, {});
  EXPECT_EQ(expression.Offsets, std::vector<int64_t>{after});
  EXPECT_EQ(expression.Lines, std::vector<int64_t>{2});
  // The long line is not a hit for the expression, so nothing stands in the way of the texts. It
  // is the hits that decide this, not the lines passed over.
  EXPECT_EQ(expression.Texts, std::vector<std::string>{"NEEDLE after"});
  // Inverted, the long line holding the literal is no hit.
  const ScanHits inverted = ParallelSearchService::ScanAsync(
      source, 0, TextEncoding::Utf8(), {"NEEDLE", false, false, std::nullopt}, 1, line_of, 1 << 30, {}, true);
  EXPECT_EQ(inverted.Offsets, std::vector<int64_t>{0});
  EXPECT_EQ(inverted.Texts, std::vector<std::string>{"first"});
}

// Every road of the engine counts the lines longer than 64 KiB whose test
// saw only their first 64 KiB: the lines the expression was asked about, and
// the lines of a megabyte or more, whose head alone stands for them. A clue
// found nowhere in a shorter line settles it without the expression.
TEST(ParallelSearchScan, LinesTestedOnTheirHeadOnlyAreCounted) {
  const auto y = [](size_t n) { return std::string(n, 'y'); };
  const std::vector<std::string> lines = {
      "short abc",                  // 0: a hit
      y(69'997) + "abc",            // 1: clue at the end, past the window
      y(70'000),                    // 2: no clue anywhere
      y(65'533) + "abc\r",          // 3: exactly the window once its CR is dropped: a hit
      y(65'534) + "abc",            // 4: one byte past the window
      y(2'200'000) + "abc",         // 5: a head-only line with its clue at the end
      y(2'200'000),                 // 6: a head-only line without the clue
      "abd",                        // 7: a hit
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  core::MemoryByteSource source(text);
  // Start offset of each line; the + 1 is the LF. line_of takes the last start not after the
  // offset, and the ranges below use the same list.
  std::vector<int64_t> starts;
  for (size_t i = 0, at = 0; i < lines.size(); at += lines[i].size() + 1, ++i) starts.push_back(static_cast<int64_t>(at));
  const LineOf line_of = [&](int64_t offset) {
    return static_cast<int64_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
  };
  // One range per line, ending where the next begins, with the line's own number as its first
  // line. Searching them all must therefore give the same result as a scan of the whole text.
  std::vector<BlockRange> ranges;
  for (size_t i = 0; i < lines.size(); ++i)
    ranges.push_back({starts[i], i + 1 < lines.size() ? starts[i + 1] : static_cast<int64_t>(text.size()),
                      static_cast<int64_t>(i), -1});

  struct Case {
    const char* name;
    SearchOptions options;
    int64_t head_only;
    int64_t head_only_in_first_three;
    std::vector<int64_t> hits, inverted;
  } cases[] = {
      {"clue", {"ab[cd]", true, false, std::nullopt}, 4, 1, {0, 3, 7}, {1, 2, 4, 5, 6}},
      {"expression alone", {"(?i)ab[cd]", true, false, std::nullopt}, 5, 2, {0, 3, 7}, {1, 2, 4, 5, 6}},
      {"whole word", {"(?<!\\w)abc(?!\\w)", true, false, std::nullopt}, 4, 1, {0}, {1, 2, 3, 4, 5, 6, 7}},
      {"literal", {"abc", false, false, std::nullopt}, 0, 0, {0, 1, 3, 4, 5}, {2, 6, 7}},
  };
  for (const Case& c : cases) {
    for (bool invert : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (invert ? " inverted" : ""));
      const std::vector<int64_t>& want = invert ? c.inverted : c.hits;
      for (int32_t shards : {1, 3}) {
        const ScanHits hits =
            ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(), c.options, shards, line_of, 0, {}, invert);
        EXPECT_EQ(hits.Lines, want) << shards;
        // The count does not depend on inversion: it tells how lines were tested, not whether they
        // became hits.
        EXPECT_EQ(hits.HeadOnlyLines, c.head_only) << shards;

        // Starts at -1, a value no count can have, so a stream call that never wrote its result
        // would fail even in the literal case, where 0 is expected.
        int64_t streamed_head_only = -1;
        core::StringOutputStream out;
        const HitWriterFactory writers = [] {
          return [](std::string& output, int64_t line, int64_t, std::span<const std::byte>, bool) {
            output += std::to_string(line) + " ";
          };
        };
        ParallelSearchService::StreamAsync(source, 0, TextEncoding::Utf8(), c.options, shards, 1 << 20, line_of,
                                           writers, out, {}, invert, {}, &streamed_head_only);
        EXPECT_EQ(streamed_head_only, c.head_only) << shards;

        // Atomic because the sinks made for the different shards all add to this one counter and
        // may run on different threads.
        std::atomic<int64_t> handed{0};
        const int64_t each_head_only = ParallelSearchService::ScanEachAsync(
            source, 0, TextEncoding::Utf8(), c.options, shards, line_of,
            [&](int32_t) -> HitSink { return [&](const core::LineHit&) { ++handed; }; },
            {}, invert);
        EXPECT_EQ(each_head_only, c.head_only) << shards;
        EXPECT_EQ(handed.load(), static_cast<int64_t>(want.size())) << shards;
      }
      if (!invert) {
        const ScanHits ranged =
            ParallelSearchService::ScanRangesAsync(source, ranges, TextEncoding::Utf8(), c.options, 3, 0, {});
        EXPECT_EQ(ranged.Lines, want);
        EXPECT_EQ(ranged.HeadOnlyLines, c.head_only);
        // Only the ranges searched count.
        const ScanHits three = ParallelSearchService::ScanRangesAsync(
            source, std::span<const BlockRange>(ranges).subspan(0, 3), TextEncoding::Utf8(), c.options, 1, 0, {});
        EXPECT_EQ(three.HeadOnlyLines, c.head_only_in_first_three);
      }
    }
  }
}

TEST(ParallelSearchScan, ShortClueOnEveryLineIsDroppedWithoutChangingTheResult) {
  std::string text;
  // Every line contains "-", but only those with i divisible by 4,999 also have "-7z" after a
  // digit. That is i = 0, 4,999 and so on up to 199,960, which makes the 41 hits expected below.
  for (int i = 0; i < 200'000; ++i) text += "k-" + std::to_string(i % 1'000) + (i % 4'999 == 0 ? "-7z\n" : "\n");
  core::MemoryByteSource source(text);
  const SearchOptions options{"\\d-\\dz", true, false, std::nullopt};
  core::PreparedSearch prepared(options);
  // Without a short clue in the plan the scan would take another road and the test would prove
  // nothing about dropping one.
  ASSERT_TRUE(prepared.For(TextEncoding::Utf8())->UsesShortClue());
  const core::LineSeparator lf;
  test::Reference reference(text, 0, TextEncoding::Utf8(), lf);
  const auto expected = reference.Hits(options, false);
  ASSERT_EQ(expected.size(), 41u);
  const ScanHits hits = ParallelSearchService::ScanAsync(
      source, 0, TextEncoding::Utf8(), options, 1, [&](int64_t o) { return reference.LineOf(o); }, 0, {});
  EXPECT_EQ(hits.Offsets, OffsetsOf(expected));
}

// A document's line lookup is not made for concurrent callers: the shards
// and chunks call it one at a time.
TEST(ParallelSearchScan, LineFunctionCallsNeverOverlap) {
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "row " + std::to_string(i) + "\n";
  core::MemoryByteSource source(text);
  test::Reference reference(text, 0, TextEncoding::Utf8(), core::LineSeparator{});
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> calls{0};
  const LineOf line_of = [&](int64_t offset) {
    // fetch_add returns the number of callers already inside, so anything but 0 means that two
    // calls met. The matching fetch_sub comes after the lookup, which keeps the lookup itself
    // within the guarded stretch.
    if (inside.fetch_add(1) != 0) overlapped = true;
    ++calls;
    // Stay a while so overlapping calls would meet.
    for (int k = 0; k < 2'000 && !overlapped; ++k) std::this_thread::yield();
    const int64_t line = reference.LineOf(offset);
    inside.fetch_sub(1);
    return line;
  };
  const ScanHits hits =
      ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(), {"row 1", false, false, {}}, 16, line_of, 0, {});
  EXPECT_EQ(hits.Lines.size(), reference.Hits({"row 1", false, false, {}}, false).size());
  // Swallows the streamed output. This test is about the calls to line_of that streaming makes.
  class Null final : public core::OutputStream {
   public:
    void Write(std::span<const std::byte>) override {}
  } null;
  ParallelSearchService::StreamAsync(source, 0, TextEncoding::Utf8(), {"row 1", false, false, {}}, 8, 4'096, line_of,
                                     [] { return HitWriter([](std::string&, int64_t, int64_t, auto, bool) {}); },
                                     null, {});
  // Shows that line_of was called often enough over the two runs for an overlap to be possible.
  // Without this the next check could pass with hardly a call made.
  EXPECT_GT(calls.load(), 16);
  EXPECT_FALSE(overlapped.load());
}

TEST(ParallelSearchScan, InvertOnLinesThatNeverMatch) {
  core::MemoryByteSource source("a\nb\n\nc");
  const ScanHits hits = ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(), {"zzz", false, false, {}}, 2,
                                                         [](int64_t o) { return o / 2; }, 0, {}, true);
  // When nothing matches, each line is a hit, including the empty one at 4 and the last one at 5,
  // which has no line end.
  EXPECT_EQ(hits.Offsets, (std::vector<int64_t>{0, 2, 4, 5}));
}

TEST(ParallelSearchRanges, RepeatsOnceEmptyIgnoredDescendingRefused) {
  const std::string text = "a x\nb\nc x\nd x\n";
  core::MemoryByteSource source(text);
  const SearchOptions options{"x", false, false, std::nullopt};
  // Line "b" at 4 lies in the first two ranges and "c x" at 6 in the second and fourth, yet each
  // hit is reported once. The empty range at 10 must be skipped before the order is checked, as
  // the next one starts back at 6.
  const std::vector<BlockRange> ranges{{0, 6, 0}, {4, 10, 1}, {10, 10, 3}, {6, 14, 2}};
  for (int32_t shards : {1, 2, 4}) {
    const ScanHits hits =
        ParallelSearchService::ScanRangesAsync(source, ranges, TextEncoding::Utf8(), options, shards, 1'000, {});
    EXPECT_EQ(hits.Offsets, (std::vector<int64_t>{0, 6, 10})) << shards;
    EXPECT_EQ(hits.Lines, (std::vector<int64_t>{0, 2, 3})) << shards;
    EXPECT_EQ(hits.Texts, (std::vector<std::string>{"a x", "c x", "d x"})) << shards;
  }
  // A range whose end lies before its start, such as 9 to 2, is treated as empty just like 5 to 5,
  // not as an error.
  const std::vector<BlockRange> empty{{5, 5, 0}, {9, 2, 0}};
  EXPECT_EQ(ParallelSearchService::ScanRangesAsync(source, empty, TextEncoding::Utf8(), options, 2, 0, {}),
            ScanHits::Empty(false));
  // Both ranges hold lines, so here the step back from 6 to 0 counts and is refused.
  const std::vector<BlockRange> descending{{6, 14, 2}, {0, 4, 0}};
  try {
    ParallelSearchService::ScanRangesAsync(source, descending, TextEncoding::Utf8(), options, 1, 0, {});
    FAIL();
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "ranges must be ascending");
  }
}

TEST(ParallelSearchRanges, RangesMatchTheReferenceWithinThem) {
  const TextCase crlf{"crlf", LineEnd::CrLf, core::CodePage::Utf8};
  const Fixture f = Make(crlf, false);
  core::MemoryByteSource source(f.bytes);
  const auto& starts = f.reference->Starts();
  std::vector<BlockRange> ranges;
  // Blocks of 20 lines, one every 57 lines, leave 37 unsearched lines between them. A scan that
  // ran on past the end of a range would bring in hits from those gaps.
  for (size_t i = 10; i + 40 < starts.size(); i += 57)
    ranges.push_back({starts[i], starts[i + 20], static_cast<int64_t>(i)});
  const SearchOptions options{"code=2\\d\\d", true, false, std::nullopt};
  const auto all = f.reference->Hits(options, false);
  // The ranges are ascending and do not overlap, so each reference hit is added at most once and
  // the list stays sorted. Ends are exclusive, as in the ranges given to the service.
  std::vector<int64_t> expected;
  for (const auto& h : all)
    for (const auto& r : ranges)
      if (h.Offset >= r.Start && h.Offset < r.End) expected.push_back(h.Offset);
  ASSERT_FALSE(expected.empty());
  for (int32_t shards : {1, 3, 8}) {
    const ScanHits hits =
        ParallelSearchService::ScanRangesAsync(source, ranges, *f.encoding, options, shards, 1 << 20, {});
    EXPECT_EQ(hits.Offsets, expected) << shards;
    // A range gives only the number of its first line. The numbers of later hits are counted on
    // from there and must agree with the reference for the whole text.
    for (size_t i = 0; i < hits.Offsets.size(); ++i) EXPECT_EQ(hits.Lines[i], f.reference->LineOf(hits.Offsets[i]));
  }
}

TEST(ParallelSearchScan, FailuresFailTheWholeScan) {
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "line " + std::to_string(i) + " ERROR\n";
  const LineOf line_of = [](int64_t) { return int64_t{0}; };
  const SearchOptions options{"ERROR", false, false, std::nullopt};
  {
    // A read error in one shard is what the scan raises, even though it
    // cancels the others.
    test::ProbeSource source(text);
    // Only reads in the second half fail, so shards working on the first half may still be busy
    // when the error cancels them. Their cancellation must not replace the error that caused it.
    source.on_read = [&](int64_t, int64_t offset) {
      if (offset > static_cast<int64_t>(text.size()) / 2) throw IoError("disk gone");
    };
    try {
      ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(), options, 4, line_of, 0, {});
      FAIL();
    } catch (const CancelledError&) {
      FAIL() << "the cancellation hid the read error";
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "disk gone");
    }
  }
  {
    CancellationSource cancel;
    test::ProbeSource source(text);
    // Cancelling from within a read makes the token fire while the scan is under way, not before
    // it starts.
    source.on_read = [&](int64_t n, int64_t) {
      if (n == 3) cancel.Cancel();
    };
    EXPECT_THROW(ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(), options, 3, line_of, 0,
                                                  cancel.Token()),
                 CancelledError);
  }
  core::MemoryByteSource source(text);
  // A pattern that does not parse must surface as the parser's own error, even with several
  // shards.
  EXPECT_THROW(ParallelSearchService::ScanAsync(source, 0, TextEncoding::Utf8(), {"(unclosed", true, false, {}}, 3,
                                                line_of, 0, {}),
               core::RegexParseError);
}

TEST(MatchTexts, AnswersLikeAScanOrDeclines) {
  // Each entry stands for one line's text, and the answer has one flag per entry in the same
  // order.
  const std::vector<std::string> texts{"Hello World", "hello", "no", "注文 12"};
  const auto& utf8 = TextEncoding::Utf8();
  // A decline is an answer without a value, which tests false. It differs from a list of false
  // flags, which says that the texts were tested and none matched.
  auto match = [&](const SearchOptions& o, const TextEncoding& e = TextEncoding::Utf8()) {
    return ParallelSearchService::MatchTexts(texts, e, o, {});
  };
  EXPECT_EQ(match({"World", false, false, {}}), (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(match({"HELLO", false, true, {}}), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(match({"注文 \\d+", true, false, {}}), (std::vector<bool>{false, false, false, true}));
  // "k" folds to the Kelvin sign too: the expression decides.
  EXPECT_EQ(match({"WORK", false, true, {}}), (std::vector<bool>{false, false, false, false}));
  // The three bytes are U+212A, the Kelvin sign, in UTF-8. Folding ASCII letters alone would miss
  // it.
  EXPECT_EQ(ParallelSearchService::MatchTexts(std::vector<std::string>{"\xE2\x84\xAA"}, utf8, {"k", false, true, {}}, {}),
            std::vector<bool>{true});
  // Declines: a literal on Shift_JIS, a pattern with a line end.
  EXPECT_FALSE(match({"no", false, false, {}}, TextEncoding::ForCodePage(core::CodePage::ShiftJis)));
  EXPECT_FALSE(match({"a\nb", false, false, {}}));
  // A folded literal on UTF-16 is declined as well, though the same pattern is answered on UTF-8.
  EXPECT_FALSE(match({"hello", false, true, {}}, TextEncoding::ForCodePage(core::CodePage::Utf16Le)));
  // A text a scan tested only in part.
  const std::vector<std::string> longer{std::string(70'000, 'a')}, shorter{std::string(30'000, 'a')};
  EXPECT_FALSE(ParallelSearchService::MatchTexts(longer, utf8, {"a+", true, false, {}}, {}));
  EXPECT_EQ(ParallelSearchService::MatchTexts(shorter, utf8, {"a+", true, false, {}}, {}), std::vector<bool>{true});
  // A literal is searched in the whole line by a scan too.
  EXPECT_EQ(ParallelSearchService::MatchTexts(longer, utf8, {"aaa", false, false, {}}, {}), std::vector<bool>{true});

  // The token is cancelled before the call, so even a short list of texts must be refused and not
  // answered.
  CancellationSource cancel;
  cancel.Cancel();
  EXPECT_THROW(ParallelSearchService::MatchTexts(texts, utf8, {"o", true, false, {}}, cancel.Token()), CancelledError);
}

}  // namespace
}  // namespace tarnik::qor
