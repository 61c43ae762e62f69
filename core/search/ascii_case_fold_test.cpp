/*
 * Checks the folded search, its anchor choice and the needle searcher, partly with fixed cases and
 * partly against slower or standard searches on random data. The random cases use data both below
 * and above 64 bytes, the size at which IndexOf can change from one anchor to two. Seeds are
 * fixed, so a failing round comes back on every run. The trace test alone changes the process-wide
 * flag and counter, and switches the flag off again.
 */
#include "core/search/ascii_case_fold.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/search/needle_searcher.h"
#include "core/text/text_encoding.h"

namespace tarnik::core {
namespace {

// The reference answer: starts are tried from the left and only the data is folded, so needles
// must be lower-case. An empty needle gives 0, as IndexOf does.
int64_t NaiveFolded(const std::string& data, const std::string& needle) {
  if (needle.size() > data.size()) return -1;
  for (size_t s = 0; s + needle.size() <= data.size(); ++s) {
    bool ok = true;
    for (size_t j = 0; j < needle.size() && ok; ++j) {
      unsigned char c = static_cast<unsigned char>(data[s + j]);
      if (c >= 'A' && c <= 'Z') c += 0x20;
      ok = c == static_cast<unsigned char>(needle[j]);
    }
    if (ok) return static_cast<int64_t>(s);
  }
  return -1;
}

TEST(AsciiCaseFold, FoldabilityAndRuns) {
  EXPECT_FALSE(AsciiCaseFold::IsFoldable(""));
  EXPECT_FALSE(AsciiCaseFold::IsFoldable("Kit"));
  EXPECT_FALSE(AsciiCaseFold::IsFoldable("caf\xC3\xA9"));
  EXPECT_TRUE(AsciiCaseFold::IsFoldable("error 42"));
  // The literal is split because a hex escape takes all hex digits that follow, and e is one.
  EXPECT_EQ(AsciiCaseFold::LongestFoldableRun("Stra\xC3\x9F" "e"), "Stra");
  // The runs are ban and -o, cut by k, and the longer one is taken.
  EXPECT_EQ(AsciiCaseFold::LongestFoldableRun("bank-ok"), "ban");
  EXPECT_EQ(AsciiCaseFold::LongestFoldableRun("Kelvin"), "elvin");
  EXPECT_EQ(AsciiCaseFold::LongestFoldableRun("kK"), "");
  EXPECT_EQ(AsciiCaseFold::ToLowerBytes("ErRoR_42"), "error_42");
  EXPECT_TRUE(AsciiCaseFold::IsAsciiCompatible(CodePage::Utf8));
  EXPECT_TRUE(AsciiCaseFold::IsAsciiCompatible(CodePage::Latin1));
  EXPECT_TRUE(AsciiCaseFold::IsAsciiCompatible(CodePage::UsAscii));
  EXPECT_FALSE(AsciiCaseFold::IsAsciiCompatible(CodePage::ShiftJis));
  EXPECT_FALSE(AsciiCaseFold::IsAsciiCompatible(CodePage::Utf16Le));
  EXPECT_TRUE(AsciiCaseFold::IsAsciiCompatible(TextEncoding::ForCodePage(CodePage::Latin1)));
  EXPECT_FALSE(AsciiCaseFold::IsAsciiCompatible(TextEncoding::ForCodePage(CodePage::EucJp)));
}

TEST(AsciiCaseFold, AnchorsFollowTheRarityOrder) {
  EXPECT_EQ(AsciiCaseFold::Rank('z'), 0);
  EXPECT_EQ(AsciiCaseFold::Rank('e'), 25);
  EXPECT_EQ(AsciiCaseFold::Rank(' '), 54);
  EXPECT_EQ(AsciiCaseFold::Rank(']'), 37);
  EXPECT_EQ(AsciiCaseFold::Rank('0'), 36);
  EXPECT_EQ(AsciiCaseFold::Rank('9'), 27);
  // Q is not in the table, which holds lower-case letters, so it keeps the default 8.
  EXPECT_EQ(AsciiCaseFold::Rank('Q'), 8);
  EXPECT_EQ(AsciiCaseFold::Rank(0xE3), 8);
  auto the = AsciiCaseFold::AnchorPositions("the");
  EXPECT_EQ(the.Rarest, 1);  // h
  EXPECT_EQ(the.Second, 0);  // t rather than e
  auto aeqb = AsciiCaseFold::AnchorPositions("a=b");
  // Ranks are 23 for a, 53 for = and 6 for b.
  EXPECT_EQ(aeqb.Rarest, 2);
  EXPECT_EQ(aeqb.Second, 0);
  // Equal ranks: the one farther from the rarest wins.
  auto err = AsciiCaseFold::AnchorPositions("error");
  EXPECT_EQ(err.Rarest, 1);
  EXPECT_EQ(err.Second, 4);
  auto one = AsciiCaseFold::AnchorPositions("x");
  EXPECT_EQ(one.Rarest, 0);
  EXPECT_EQ(one.Second, 0);
  FoldAnchor a = AsciiCaseFold::Anchor("a=b");
  EXPECT_EQ(a.Position, 2);
  EXPECT_EQ(a.Lower, 'b');
  EXPECT_EQ(a.Upper, 'B');
  EXPECT_EQ(AsciiCaseFold::Anchor("1=").Upper, '1');  // not a letter: one value
}

TEST(AsciiCaseFold, IndexOfEdges) {
  // These 13 bytes take the one-anchor path: the rarest byte of error is r at position 1, first
  // found at 4, which gives start 3.
  EXPECT_EQ(AsciiCaseFold::IndexOf(std::string_view("An ERROR here"), "error", AsciiCaseFold::Anchor("error")), 3);
  // Bytes above 0x7F never fold.
  EXPECT_EQ(AsciiCaseFold::IndexOf(std::string_view("\xC3\x89 \xC9"), "e", AsciiCaseFold::Anchor("e")), -1);
  // 5-byte needle in 101 bytes: the vector steps reach start 95, the tail start 96.
  for (int at : {95, 96, 0, 80, 81}) {
    // At 101 bytes the two-anchor path runs, and the dots of the filler match neither anchor.
    std::string data(101, '.');
    data.replace(static_cast<size_t>(at), 5, "HeLLo");
    EXPECT_EQ(AsciiCaseFold::IndexOf(std::string_view(data), "hello", AsciiCaseFold::Anchor("hello")), at) << at;
  }
  EXPECT_TRUE(AsciiCaseFold::Contains("Hello World", "world"));
  EXPECT_FALSE(AsciiCaseFold::Contains("", "a"));
  EXPECT_TRUE(AsciiCaseFold::Contains("", ""));
}

TEST(AsciiCaseFold, TraceCountsAnchorCandidates) {
  AsciiCaseFold::AnchorHits = 0;
  AsciiCaseFold::TraceEnabled = true;
  // The z anchor stands at position 0 and is found at 0, 2, 4, 6 and 8, so five candidates are
  // counted; the text has no match, and the z at 10 lies past the last possible start.
  AsciiCaseFold::IndexOf(std::string_view("zaz zbz zcz"), "zdz", AsciiCaseFold::Anchor("zdz"));
  AsciiCaseFold::TraceEnabled = false;
  EXPECT_GT(AsciiCaseFold::AnchorHits.load(), 0);
}

// Random data over a small alphabet so that partial matches are frequent,
// with needles planted at the edges of the 16- and 32-byte steps.
TEST(AsciiCaseFold, MatchesNaiveSearchOnRandomData) {
  std::mt19937 rng(12345);
  const std::string alphabet = "abAB=- \x80\xE3xX";
  for (int round = 0; round < 3000; ++round) {
    size_t n = 1 + rng() % 6;
    std::string needle;
    // Needle letters are lower-case only, as IndexOf requires, while the data mixes both cases.
    for (size_t j = 0; j < n; ++j) needle += "ab=- x"[rng() % 6];
    size_t len = rng() % 200;
    std::string data;
    for (size_t j = 0; j < len; ++j) data += alphabet[rng() % alphabet.size()];
    if (len >= n && rng() % 2) {
      static const size_t edges[] = {0, 15, 16, 17, 31, 32, 33, 47, 63, 64, 95, 96, 127, 128};
      size_t at = edges[rng() % 14];
      // A needle that would run past the end is moved to end on the last byte.
      if (at + n > len) at = len - n;
      std::string planted = needle;
      for (auto& c : planted)
        if (rng() % 2 && c >= 'a' && c <= 'z') c -= 0x20;
      data.replace(at, n, planted);
    }
    FoldAnchor anchor = AsciiCaseFold::Anchor(needle);
    ASSERT_EQ(AsciiCaseFold::IndexOf(std::string_view(data), needle, anchor), NaiveFolded(data, needle))
        << "needle=" << needle << " data=" << data;
  }
}

TEST(NeedleSearcher, MatchesStdFindOnRandomData) {
  std::mt19937 rng(777);
  for (int round = 0; round < 3000; ++round) {
    size_t n = rng() % 7;
    std::string needle;
    for (size_t j = 0; j < n; ++j) needle += "abE\n"[rng() % 4];
    size_t len = rng() % 300;
    std::string data;
    for (size_t j = 0; j < len; ++j) data += "abE\nR"[rng() % 5];
    if (len >= n && n && rng() % 2) data.replace(rng() % (len - n + 1), n, needle);
    NeedleSearcher s(needle);
    int64_t from = len ? static_cast<int64_t>(rng() % (len + 1)) : 0;
    // For an empty needle find returns from itself, since from is at most len, and the searcher
    // has to agree.
    size_t want = data.find(needle, static_cast<size_t>(from));
    ASSERT_EQ(s.IndexOf(std::string_view(data), from), want == std::string::npos ? -1 : static_cast<int64_t>(want))
        << "needle=" << needle << " from=" << from;
  }
}

}  // namespace
}  // namespace tarnik::core
