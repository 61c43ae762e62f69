/*
 * Derives search clues from literal and regex patterns and holds them against the entries that a
 * block walk builds for real text. The first test fixes which searches give clues at all and which
 * literals they keep. The other two pass each block's entry to MayContain, and pairs of
 * neighbouring entries to MayContainAcross. A wrong "may contain" just costs a wasted read, but a
 * wrong "cannot contain" loses a match, so the random test checks that second direction alone.
 */
#include "container/format/block_marks_clues.h"

#include <gtest/gtest.h>

#include <random>

#include "container/format/block_lines.h"

namespace tarnik::qor::skeleton {
namespace {

core::SearchOptions Literal(std::string p, bool ignore_case = false) { return {std::move(p), false, ignore_case, {}}; }
core::SearchOptions Regex(std::string p, bool ignore_case = false) { return {std::move(p), true, ignore_case, {}}; }
const core::TextEncoding& Utf8() { return core::TextEncoding::Utf8(); }

// Dereferences `c` unchecked, so it must hold a value.
std::vector<std::string> Literals(const std::optional<BlockMarks::Clues>& c) {
  std::vector<std::string> out;
  for (const auto& a : c->Alternatives()) out.push_back(a.Literal);
  return out;
}

TEST(BlockMarksClues, WhenMarksCanRuleBlocksOut) {
  // Two bytes hold no trigram, so there is no bit to test and no clues come back.
  EXPECT_FALSE(BlockMarks::Clues::For(Literal("ab"), Utf8(), false, 256));
  auto three = BlockMarks::Clues::For(Literal("ERR"), Utf8(), false, 256);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->Alternatives().size(), 1u);
  EXPECT_EQ(three->Alternatives()[0].Bits.size(), 1u);
  EXPECT_EQ(three->Alternatives()[0].Literal, "err");
  // The trigram is packed with its first byte highest and after folding, so "ERR" looks up the key
  // 0x657272.
  EXPECT_EQ(three->Alternatives()[0].Bits[0], BlockMarks::BitOf('e' << 16 | 'r' << 8 | 'r', 256));

  // An inverted search wants lines without the term, so a block that lacks it cannot be skipped.
  EXPECT_FALSE(BlockMarks::Clues::For(Literal("ERROR"), Utf8(), true, 256)) << "inverted";
  EXPECT_FALSE(
      BlockMarks::Clues::For(Literal("ERROR"), core::TextEncoding::ForCodePage(core::CodePage::ShiftJis), false, 256));
  EXPECT_FALSE(BlockMarks::Clues::For(Literal(""), Utf8(), false, 256));
  EXPECT_FALSE(BlockMarks::Clues::For(Regex("ERROR", true), Utf8(), false, 256));
  // The branch "de" is too short for a trigram. A block without "abc" could still match through
  // it, so the whole pattern gives no clues.
  EXPECT_FALSE(BlockMarks::Clues::For(Regex("abc|de"), Utf8(), false, 256));
  EXPECT_FALSE(BlockMarks::Clues::For(Regex("\\d+"), Utf8(), false, 256));
  auto regex = BlockMarks::Clues::For(Regex("(timeout|refused) at \\d+"), Utf8(), false, 256);
  ASSERT_TRUE(regex);
  EXPECT_FALSE(Literals(regex).empty());
  for (const auto& l : Literals(regex)) EXPECT_GE(l.size(), 3u);

  // Ignore case: only runs that case folding keeps to ASCII pairs.
  EXPECT_EQ(Literals(BlockMarks::Clues::For(Literal("Kelvin", true), Utf8(), false, 256)),
            std::vector<std::string>{"elvin"});
  // K and S also have non-ASCII case partners (U+212A and U+017F), whose bytes set other bits.
  // That is why "Kelvin" above loses its first letter.
  EXPECT_FALSE(BlockMarks::Clues::For(Literal("ks", true), Utf8(), false, 256));
  // Kana have no case, so their bytes stay in one run with the digits.
  EXPECT_EQ(BlockMarks::Clues::CaselessRuns("エラー123"), std::vector<std::string>{"エラー123"});
  // The é can match É, which has different bytes, so it ends one run and the next starts after it.
  EXPECT_EQ(BlockMarks::Clues::CaselessRuns("caféteria"), (std::vector<std::string>{"caf", "teria"}));
  // Both runs are long enough for a trigram, yet one literal is kept, the longer.
  EXPECT_EQ(Literals(BlockMarks::Clues::For(Literal("caféteria", true), Utf8(), false, 256)),
            std::vector<std::string>{"teria"});
  EXPECT_EQ(Literals(BlockMarks::Clues::For(Literal("abc-xyz!", true), Utf8(), false, 256)),
            std::vector<std::string>{"abc-xyz!"});
}

// Entries of every block of `text`, as the section build makes them.
std::vector<std::vector<uint8_t>> Entries(const std::string& text, int32_t block_size, int32_t table) {
  core::MemoryByteSource source(text);
  BlockLines walker(source, 0, block_size);
  std::vector<std::vector<uint8_t>> entries;
  // A short last block gets an entry too: 2000 bytes in blocks of 128 make 16 entries, the last
  // for 80 bytes.
  for (int32_t b = 0; static_cast<size_t>(b) * block_size < text.size(); ++b) {
    entries.emplace_back(table + BlockMarks::kEntryExtra, 0);
    walker.Visit(b, nullptr, entries.back());
  }
  return entries;
}

TEST(BlockMarksClues, StraddlingLiteralIsFoundInTheWindow) {
  const int32_t bs = 256, t = 256;
  std::string text(2 * bs, '.');
  const std::string term = "needle-in-haystack";
  text.replace(bs - 8, term.size(), term);  // 8 bytes in block 0, 10 in block 1
  auto entries = Entries(text, bs, t);
  auto clues = BlockMarks::Clues::For(Literal(term), Utf8(), false, t);
  ASSERT_TRUE(clues);
  // A trigram counts for the block it starts in. The 18-byte term has 16 of them, 8 starting on
  // each side of the boundary, so neither bitmap alone has the full set.
  EXPECT_FALSE(clues->MayContain(std::span(entries[0]).first(t)));
  EXPECT_FALSE(clues->MayContain(std::span(entries[1]).first(t)));
  // The first block passes its whole entry, since the bytes kept around the boundary follow the
  // bitmap; the second passes its bitmap only. The 10 is how far the crossing line reaches into
  // block 1.
  EXPECT_TRUE(clues->MayContainAcross(entries[0], t, std::span(entries[1]).first(t), 10));
  // A crossing line that ends before the literal does cannot hold it.
  EXPECT_FALSE(clues->MayContainAcross(entries[0], t, std::span(entries[1]).first(t), 9));
}

TEST(BlockMarksClues, NeverRulesOutABlockThatHoldsTheTerm) {
  std::mt19937 rng(5);
  // Bytes are drawn one at a time, so the three bytes of the kana also turn up apart and the text
  // need not be valid UTF-8.
  const char alphabet[] = "abcdeABCDE .:-\n\xe3\x81\x82";
  for (int round = 0; round < 40; ++round) {
    const int32_t bs = 128 << (round % 3);
    const int32_t t = 256 << (round % 2);
    std::string text;
    size_t n = 2000 + rng() % 3000;
    while (text.size() < n) text += alphabet[rng() % (sizeof alphabet - 1)];
    auto entries = Entries(text, bs, t);
    for (int k = 0; k < 30; ++k) {
      size_t len = 3 + rng() % (k % 5 == 0 ? 90 : 20);  // some longer than the 64-byte window
      size_t at = rng() % (text.size() - len);
      std::string term = text.substr(at, len);
      if (term.find('\n') != std::string::npos) continue;
      bool ignore_case = rng() % 2;
      auto clues = BlockMarks::Clues::For(Literal(term, ignore_case), Utf8(), false, t);
      // Ignoring case can leave no run of three bytes, and then there is nothing to check.
      if (!clues) continue;
      // Every occurrence, case-folded as the marks see it.
      for (size_t p = 0; p + len <= text.size(); ++p) {
        bool hit = true;
        for (size_t i = 0; i < len && hit; ++i)
          hit = BlockMarks::Fold(text[p + i]) == BlockMarks::Fold(term[i]) && (ignore_case || text[p + i] == term[i]);
        if (!hit) continue;
        // The last trigram starts at p + len - 3. With 128-byte blocks and p = 120, a 10-byte term
        // has it at 127, so block 0's bitmap must hold them all. An 11-byte term has it at 128 and
        // needs the crossing check, with an overhang of 3.
        const size_t b = p / bs;
        // In the last block this is the text's end, which no occurrence passes, so the crossing
        // branch never asks for an entry beyond the last.
        const size_t block_end = std::min(text.size(), (b + 1) * bs);
        if (p + len - 3 < block_end) {
          ASSERT_TRUE(clues->MayContain(std::span(entries[b]).first(t))) << "round " << round << " term " << term;
        } else if (p + len <= block_end + static_cast<size_t>(bs)) {
          const int32_t overhang = static_cast<int32_t>(p + len - block_end);
          // A line may run on past the term, even beyond the next block's length, and a longer
          // overhang must not turn the answer to false.
          for (int32_t extra : {0, 1, 40, 200}) {
            ASSERT_TRUE(clues->MayContainAcross(entries[b], t, std::span(entries[b + 1]).first(t), overhang + extra))
                << "round " << round << " term " << term << " overhang " << overhang;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnik::qor::skeleton
