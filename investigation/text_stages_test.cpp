/*
 * Pins down with GoogleTest how ordered words are found in text lines and how lines are sorted by
 * a key taken from them. The pure steps come first, fed with plain position lists: chaining
 * positions into sequences and pairing starts with ends into blocks. The later tests run
 * TextStages over a TestText through its reader and line starts. Two of them repeat the run with
 * the line texts at hand and with a null pointer, and expect the same answer both ways. Line
 * numbers count from 0 there and index text.starts.
 */
#include "investigation/text_stages.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "investigation/range_blocks.h"
#include "investigation/search_patterns.h"
#include "investigation/sequence_search.h"
#include "investigation/test_text.h"

namespace tarnik::qor::investigation {
namespace {

using testing::TestText;
using Lists = std::vector<std::vector<int64_t>>;

// A literal is escaped and becomes a regex, while case handling and the hit limit carry over. A
// regex is grouped first because \b binds tighter than |: without the group, \bx|y\b would accept
// x at a word start or y at a word end. An empty pattern comes back unchanged.
TEST(SearchPatterns, WordMatchWrapsThePatternInWordBoundaries) {
  core::SearchOptions literal{"a.b", false, true, 7};
  core::SearchOptions word = SearchPatterns::WordMatch(literal);
  EXPECT_EQ(word.Pattern, "\\ba\\.b\\b");
  EXPECT_TRUE(word.UseRegex);
  EXPECT_TRUE(word.IgnoreCase);
  EXPECT_EQ(word.MaxHits, 7);
  EXPECT_EQ(SearchPatterns::WordMatch({"x|y", true, false, {}}).Pattern, "\\b(?:x|y)\\b");
  core::SearchOptions empty{"", false, false, 3};
  EXPECT_EQ(SearchPatterns::WordMatch(empty), empty);
  // Every character a literal may hold reads as itself.
  const std::string odd = "a\\b*c+d?e|f{g}h[i]j(k)l^m$n.o#p q\tr";
  // The text begins with a and ends with r, both word characters, so \b holds next to < and >. A
  // leading x joins the word and removes the boundary, which must stop the match.
  core::Regex regex(SearchPatterns::WordMatch({odd, false, false, {}}).Pattern);
  EXPECT_TRUE(regex.IsMatch("<" + odd + ">"));
  EXPECT_FALSE(regex.IsMatch("x" + odd));
}

// A span of 0 sets no limit. A newer start replaces the open one even when its chain had advanced:
// with starts 1 and 8, middle 7 and end 9, the start at 8 discards 1 and 7, no middle follows 8,
// and nothing is found.
TEST(SequenceSearch, ChainsFollowTheLatestStart) {
  struct Case {
    Lists lists;
    int64_t span;
    std::vector<std::vector<int64_t>> expected;
  } cases[] = {
      {{{1, 5}, {3}, {4}}, 0, {{1, 3, 4}}},
      {{{1, 3}, {4}, {6}}, 0, {{3, 4, 6}}},
      {{{1, 8}, {7}, {9}}, 0, {}},
      {{{5}, {5}}, 0, {{5, 5}}},                    // both words on one line
      {{{1, 30}, {20, 35}}, 10, {{30, 35}}},       // 1..20 is too wide and is dropped
      {{{1, 2, 3}, {4, 5, 6}}, 0, {{3, 4}}},        // positions are taken once
      {{{1, 5}, {2, 6}}, 0, {{1, 2}, {5, 6}}},
      {{}, 0, {}},
      {{{1}, {}}, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<int64_t>> got;
    for (const auto& m : SequenceSearch::Run(c.lists, c.span)) got.push_back(m.Positions);
    EXPECT_EQ(got, c.expected);
  }
  auto m = SequenceSearch::Run({{2}, {4}, {9}}, 0);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Start(), 2);
  EXPECT_EQ(m[0].End(), 9);
}

// Expected results list the blocks, then Unclosed, then TooLong. A max_lines of 0 sets no limit;
// with 5, the block from 10 to 20 is counted but not returned. With three or more lists, the
// middle words must occur in order between start and end.
TEST(RangeBlocks, BlocksRunFromStartToEnd) {
  struct Case {
    Lists lists;
    int32_t max_lines;
    RangeBlocks::Result expected;
  } cases[] = {
      {{{3, 5}, {9}}, 0, {{{5, 9}}, 0, 0}},            // the first start was replaced, not counted
      {{{2, 7}, {4, 7}}, 0, {{{2, 4}, {7, 7}}, 0, 0}}, // start and end on one line
      {{{10}, {20}}, 5, {{}, 0, 1}},                   // too long
      {{{10}, {}}, 5, {{}, 1, 0}},                     // no later event: unclosed
      {{{1}, {3}, {5}}, 0, {{{1, 5}}, 0, 0}},
      {{{1}, {5}}, 0, {{{1, 5}}, 0, 0}},
      {{{1}, {}, {5}}, 0, {{}, 0, 0}},                 // end without the middle word: closed, no block
      {{{1, 10}, {2, 12}, {4, 14}, {6, 16}}, 0, {{{1, 6}, {10, 16}}, 0, 0}},
      // b, c, then b again: c must occur again before the end counts.
      {{{1}, {2, 8}, {3}, {9}}, 0, {{}, 0, 0}},
      {{{1}, {2, 8}, {3, 8}, {9}}, 0, {{{1, 9}}, 0, 0}},
      {{{1}, {2}, {4, 3}, {5}}, 0, {{{1, 5}}, 0, 0}},
      {{{1}}, 0, {{}, 0, 0}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    // Build gets ascending lists: the {4, 3} of one case goes in as {3, 4}.
    for (auto& l : c.lists) std::sort(l.begin(), l.end());
    EXPECT_EQ(RangeBlocks::Build(c.lists, c.max_lines, nullptr), c.expected) << "case " << i;
  }
}

TEST(RangeBlocks, PartsKeepBlocksInside) {
  auto part_of = [](int64_t line) { return static_cast<int32_t>(line / 10); };
  auto r = RangeBlocks::Build({{2, 11}, {5, 13}}, 0, part_of);
  EXPECT_EQ(r.Blocks, (std::vector<LineBlock>{{2, 5}, {11, 13}}));
  r = RangeBlocks::Build({{8}, {12}}, 0, part_of);
  EXPECT_TRUE(r.Blocks.empty());
  EXPECT_EQ(r.Unclosed, 1);
  EXPECT_EQ(r.TooLong, 0);
}

// Keys that parse as numbers compare by value with surrounding blanks ignored. Text compares by
// character code, so B (66) comes before a (97).
TEST(TextStages, KeysOrderNumbersFirstThenTextAndTheOrderIsTotal) {
  EXPECT_LT(TextStages::CompareKeys("9", "10"), 0);
  EXPECT_LT(TextStages::CompareKeys("10", "abc"), 0);
  EXPECT_EQ(TextStages::CompareKeys("1.0", " 1 "), 0);
  EXPECT_LT(TextStages::CompareKeys("-2e3", "+.5"), 0);
  EXPECT_LT(TextStages::CompareKeys("B", "a"), 0);
  // "10" < "9" ordinally and "9" < "1a", but numbers come first, so no cycle.
  EXPECT_LT(TextStages::CompareKeys("10", "1a"), 0);
  EXPECT_LT(TextStages::CompareKeys("9", "1a"), 0);
  // Despite the variable's name, "1." is the one entry that must parse; hexadecimal, grouped
  // digits, a lone exponent and NaN must stay text.
  for (const std::string not_number : {"", " ", "1.", ".", "e5", "1e", "0x10", "1,000", "NaN", "Infinity", "--1"})
    EXPECT_EQ(TextStages::ParseNumber(not_number).has_value(), not_number == "1.") << not_number;
  // Transitivity over a mixed pool of keys.
  const std::vector<std::string> pool = {"10", "9", "1a", "abc", "1.0", "1", "-1", "1e1", " 9 ", "", "Z", "a", "01"};
  for (const auto& a : pool)
    for (const auto& b : pool) {
      // Swapping the arguments must negate the result exactly, not just flip its sign, so a key
      // compared with itself must give 0.
      EXPECT_EQ(TextStages::CompareKeys(a, b), -TextStages::CompareKeys(b, a)) << a << " " << b;
      for (const auto& c : pool) {
        // The non-strict comparison brings ties such as 10 and 1e1 into the check. Sorting relies
        // on this property; a cycle among keys would leave the order undefined.
        if (TextStages::CompareKeys(a, b) <= 0 && TextStages::CompareKeys(b, c) <= 0) {
          EXPECT_LE(TextStages::CompareKeys(a, c), 0) << a << " " << b << " " << c;
        }
      }
    }
}

std::vector<int64_t> Iota(size_t n) {
  std::vector<int64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int64_t>(i);
  return v;
}

TEST(TextStages, SortByKeyPlacesNumbersTextAndKeylessLines) {
  const std::vector<std::string> lines = {"k=10", "k=abc", "none", "k=9", "k=1.0", "k=1", "also none", "k=B", "k=a"};
  TestText text = TestText::FromLines(lines);
  const CompiledTally key = Tally::TryCompile("k=(\\S+)").Compiled;
  const auto numbers = Iota(lines.size());
  // The cast gives both elements one type, without which the braced list could not be deduced.
  for (const std::vector<std::string>* texts : {&lines, static_cast<const std::vector<std::string>*>(nullptr)}) {
    auto sorted = TextStages::SortByKey(*text.reader, text.starts, numbers, *key, {}, {}, texts);
    std::vector<int64_t> order;
    for (const auto& e : sorted) {
      order.push_back(e.Line);
      EXPECT_EQ(e.Offset, text.starts[static_cast<size_t>(e.Line)]);
    }
    // Keys 1.0 and 1 tie and keep line order (4, 5), then come 9 (3) and 10 (0), the texts B (7),
    // a (8) and abc (1), and last the lines without a key in line order (2, 6).
    EXPECT_EQ(order, (std::vector<int64_t>{4, 5, 3, 0, 7, 8, 1, 2, 6}));
  }
}

// Keys come from small ranges, for example the 30 texts x0 to x29 across 5000 lines, so ties are
// frequent and a lost line order among equal keys would show.
TEST(TextStages, SortByKeyAgreesWithANaiveStableSort) {
  std::mt19937 rng(11);
  std::vector<std::string> lines;
  for (int i = 0; i < 5000; ++i) {
    switch (rng() % 5) {
      // The cast comes before the subtraction because rng() is unsigned: 30 - 100 must give -70
      // and not wrap to a huge value.
      case 0: lines.push_back("id=" + std::to_string(static_cast<int>(rng() % 200) - 100)); break;
      case 1: lines.push_back("id=" + std::to_string(rng() % 50) + "." + std::to_string(rng() % 10)); break;
      case 2: lines.push_back("id=x" + std::to_string(rng() % 30)); break;
      case 3: lines.push_back("id=" + std::to_string(rng() % 9) + "e" + std::to_string(rng() % 3)); break;
      default: lines.push_back("nothing " + std::to_string(i));
    }
  }
  TestText text = TestText::FromLines(lines);
  const CompiledTally key = Tally::TryCompile("id=(\\S+)").Compiled;
  std::vector<size_t> naive(lines.size());
  std::iota(naive.begin(), naive.end(), 0);
  // Taking the rest of the line equals the regex capture because the generated keys hold no
  // blanks.
  auto key_of = [&](size_t i) -> std::optional<std::string> {
    auto at = lines[i].find("id=");
    if (at == std::string::npos) return std::nullopt;
    return lines[i].substr(at + 3);
  };
  std::stable_sort(naive.begin(), naive.end(), [&](size_t a, size_t b) {
    auto ka = key_of(a), kb = key_of(b);
    // Two keyless lines compare as equal, so the stable sort leaves them in line order behind the
    // keyed ones.
    if (!ka || !kb) return ka.has_value() && !kb.has_value();
    return TextStages::CompareKeys(*ka, *kb) < 0;
  });
  auto sorted = TextStages::SortByKey(*text.reader, text.starts, Iota(lines.size()), *key, {}, {}, nullptr);
  // Stops the test on a size mismatch, since the loop below indexes both vectors with the same i.
  ASSERT_EQ(sorted.size(), naive.size());
  for (size_t i = 0; i < naive.size(); ++i) ASSERT_EQ(sorted[i].Line, static_cast<int64_t>(naive[i])) << i;
}

TEST(TextStages, SequencesAndWordLinesWithAndWithoutTexts) {
  const std::vector<std::string> lines = {"login u1", "noise", "work", "timeout", "login u2", "login timeout",
                                          "Timeout", "timeout"};
  TestText text = TestText::FromLines(lines);
  // Hand the lines in out of order: the stages visit them by line number.
  std::vector<int64_t> numbers = {7, 0, 1, 2, 3, 4, 5, 6};
  std::vector<int64_t> offsets;
  std::vector<std::string> texts;
  // Entry i of numbers, offsets and texts must describe the same line, so all three follow the
  // same shuffled order.
  for (int64_t n : numbers) {
    offsets.push_back(text.starts[static_cast<size_t>(n)]);
    texts.push_back(lines[static_cast<size_t>(n)]);
  }
  const std::vector<std::string> words = {"login", "timeout"};
  for (const std::vector<std::string>* held : {static_cast<const std::vector<std::string>*>(&texts), static_cast<const std::vector<std::string>*>(nullptr)}) {
    auto word_lines = TextStages::WordLines(*text.reader, offsets, numbers, words, {}, held);
    EXPECT_EQ(word_lines, (Lists{{0, 4, 5}, {3, 5, 7}}));
    double reported = 0;
    auto seqs = TextStages::Sequences(*text.reader, offsets, numbers, words, [&](double v) { reported = v; }, {},
                                      held);
    ASSERT_EQ(seqs.size(), 2u);
    EXPECT_EQ(seqs[0], (std::vector<OffsetLine>{{text.starts[0], 0}, {text.starts[3], 3}}));
    // The later login on line 5 replaces the one on line 4.
    EXPECT_EQ(seqs[1], (std::vector<OffsetLine>{{text.starts[5], 5}, {text.starts[5], 5}}));
    // The callback overwrites reported, so this checks only the last value passed.
    EXPECT_EQ(reported, 1.0);
  }
}

}  // namespace
}  // namespace tarnik::qor::investigation
