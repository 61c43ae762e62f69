/*
 * Pins down how raw bytes become an encoding, a line-end style or a binary-or-text answer, mostly
 * with short byte strings and fixed expected results. The UTF-8 check gets closer treatment:
 * ReferenceUtf8 is first held to hand-written answers, then serves as the yardstick for
 * IsValidUtf8 over block edges, truncations and random samples. Input strings are passed on as
 * views through AsBytes or Checked, so each string has to live until the call returns.
 */
#include "core/text/encoding_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>

#include "core/text/test_files.h"
#include "core/text/text_probe.h"
#include "core/text/utf32_rejected.h"

namespace tarnik::core {
namespace {

// Appends byte by byte, so zero bytes stay inside the string instead of ending it as they would in
// a C string. Each int keeps only its low eight bits.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The UTF-32LE mark begins with the UTF-16LE mark, so the rows starting FF FE settle which one
// wins. FF FE 00 00 followed by the unit 0x41 is UTF-32LE, while the same mark followed by 0xD800
// is UTF-16LE with a two-byte BOM.
TEST(EncodingDetector, DecisionTable) {
  struct Case {
    std::string bytes;
    const char* name;
    CodePage code_page;
    int bom;
  } cases[] = {
      {"", "UTF-8", CodePage::Utf8, 0},
      {"plain ascii\n", "UTF-8", CodePage::Utf8, 0},
      {Bytes({0xEF, 0xBB, 0xBF}), "UTF-8 (BOM)", CodePage::Utf8, 3},
      {Bytes({0xEF, 0xBB}), "UTF-8", CodePage::Utf8, 0},  // a cut sequence is valid UTF-8
      {Bytes({0xFF, 0xFE, 'a', 0}), "UTF-16LE", CodePage::Utf16Le, 2},
      {Bytes({0xFE, 0xFF, 0, 'a'}), "UTF-16BE", CodePage::Utf16Be, 2},
      {Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0}), "UTF-32LE", CodePage::Utf32Le, 4},
      {Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41}), "UTF-32BE", CodePage::Utf32Be, 4},
      {Bytes({0xFF, 0xFE, 0, 0}), "UTF-32LE", CodePage::Utf32Le, 4},  // the mark alone
      // A surrogate unit is not UTF-32: the mark reads as UTF-16.
      {Bytes({0xFF, 0xFE, 0, 0, 0x00, 0xD8, 0, 0}), "UTF-16LE", CodePage::Utf16Le, 2},
      {"caf" + Bytes({0xC3, 0xA9}) + "\n", "UTF-8", CodePage::Utf8, 0},
      {"x" + Bytes({0xE3, 0x81}), "UTF-8", CodePage::Utf8, 0},  // cut at the end of the sample
      {Bytes({0xC0, 0x80}), "Shift-JIS", CodePage::ShiftJis, 0},
      {Bytes({0xC1, 0x41}), "Shift-JIS", CodePage::ShiftJis, 0},
      {Bytes({0xB0, 0xA1, 0xB0, 0xA1}), "EUC-JP", CodePage::EucJp, 0},
      {Bytes({0xE0, 0xE0, 0x41}), "Shift-JIS", CodePage::ShiftJis, 0},  // tie goes to Shift_JIS
      {Bytes({0x82, 0xA0, 0x82, 0xA2}), "Shift-JIS", CodePage::ShiftJis, 0},
      // "日本語" in EUC-JP and Shift_JIS
      {Bytes({0xC6, 0xFC, 0xCB, 0xDC, 0xB8, 0xEC}), "EUC-JP", CodePage::EucJp, 0},
      {Bytes({0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA}), "Shift-JIS", CodePage::ShiftJis, 0},
  };
  for (const auto& c : cases) {
    DetectedEncoding d = EncodingDetector::DetectFromBuffer(AsBytes(c.bytes));
    EXPECT_EQ(d.DisplayName, c.name) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(d.Encoding->CodePage(), c.code_page) << c.name;
    EXPECT_EQ(d.BomLength, c.bom) << c.name;
    // The table has no column for HasBom; it must be true exactly when the BOM length is above
    // zero.
    EXPECT_EQ(d.HasBom, c.bom > 0) << c.name;
  }
}

// The light UTF-8 rule written plainly, one byte at a time: the reference
// the block-wise check is compared with.
bool ReferenceUtf8(const std::string& s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t follow;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      follow = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      follow = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      follow = 3;
    } else {
      return false;
    }
    // A sequence whose last byte would lie past the end is accepted on its lead alone, and the
    // bytes that are present are not examined. With E0 41 at the end, i + 2 equals n, so 0x41 is
    // never judged. A bad lead such as C0 has already returned false above.
    if (i + follow >= n) return true;
    for (size_t k = 1; k <= follow; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      // Only the range 80 to BF is tested, whatever the lead, which is why the overlong E0 80 80
      // and the surrogate ED A0 80 pass.
      if (c < 0x80 || c > 0xBF) return false;
    }
    i += follow + 1;
  }
  return true;
}

bool Checked(const std::string& s) { return EncodingDetector::IsValidUtf8(std::as_bytes(std::span(s.data(), s.size()))); }

// Most faults sit between two copies of at least 5000 bytes of mixed text, so the check must find
// them deep inside a sample and not only near its ends.
TEST(EncodingDetector, LightUtf8CheckOfLongSamples) {
  const std::string japanese = "ログの行 ERROR 失敗しました 🙂\n";
  std::string text;
  while (text.size() < 5000) text += "2026-01-01 INFO plain ascii line\n" + japanese;
  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", std::string(1000, 'a'), true},
      {"mixed", text, true},
      // Not judged by the light rule: overlong forms, surrogates, above U+10FFFF after F4.
      {"unjudged", text + Bytes({0xE0, 0x80, 0x80, 0xED, 0xA0, 0x80, 0xF4, 0x90, 0x80, 0x80}) + text, true},
      {"C0 80", text + Bytes({0xC0, 0x80}) + text, false},
      {"C1 xx", text + Bytes({0xC1, 0xBF}) + text, false},
      {"lone trail", text + Bytes({0x80}) + text, false},
      {"F5", text + Bytes({0xF5, 0x80, 0x80, 0x80}) + text, false},
      {"FF", text + Bytes({0xFF}) + text, false},
      {"short sequence", text + Bytes({0xE3, 0x81, 0x41}) + text, false},
      {"cut at the end", text + Bytes({0xF0, 0x9F, 0x99}), true},
      {"cut lead with a wrong byte", text + Bytes({0xE0, 0x41}), true},
      {"C0 at the end", text + Bytes({0xC0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the reference itself to the table. The later tests compare the two checks only with
    // each other and would miss a mistake they shared.
    EXPECT_EQ(ReferenceUtf8(c.bytes), c.valid);
    EXPECT_EQ(Checked(c.bytes), c.valid);
  }
}

// Every byte value, with up to three trail bytes after it, at every place of
// samples that end in and after whole blocks.
TEST(EncodingDetector, LightUtf8CheckAgreesWithTheReferenceAtEveryBlockEdge) {
  size_t compared = 0;
  // 128 is a multiple of 16, 32 and 64, while 131 and 200 leave a remainder, so a lead byte also
  // lands in a tail shorter than a block.
  for (size_t length : {size_t{128}, size_t{131}, size_t{200}}) {
    for (size_t at = 0; at < length; ++at) {
      for (int value = 0x80; value < 0x100; ++value) {
        for (size_t trails = 0; trails <= 3; ++trails) {
          std::string s(length, 'x');
          s[at] = static_cast<char>(value);
          // Writes 0x81, 0x82 and 0x83 as trail bytes but stops at the end of the string. A lead
          // in the last position therefore stays alone and tests the cut-sequence rule.
          for (size_t k = 1; k <= trails && at + k < length; ++k) s[at + k] = static_cast<char>(0x80 + k);
          ASSERT_EQ(Checked(s), ReferenceUtf8(s)) << "at " << at << " value " << value << " trails " << trails;
          ++compared;
        }
      }
    }
  }
  // The loops make 459 positions times 128 values times 4 trail counts, or 235008 comparisons. The
  // bound catches loops that were changed so that they hardly run.
  EXPECT_GT(compared, 10000u);
}

// Every multi-byte sequence cut at every point, at every offset of a block
// and at the end of the sample, followed by nothing or by more text.
TEST(EncodingDetector, LightUtf8CheckAgreesWithTheReferenceAtEveryTruncation) {
  const std::string sequences[] = {Bytes({0xC3, 0xA9}), Bytes({0xE3, 0x81, 0x82}), Bytes({0xF0, 0x9F, 0x99, 0x82}),
                                   Bytes({0xF4, 0x8F, 0xBF, 0xBF}), Bytes({0xED, 0xA0, 0x80})};
  for (const std::string& sequence : sequences) {
    // The last cut equals the full size, so the whole sequence is tested along with its truncated
    // forms.
    for (size_t cut = 1; cut <= sequence.size(); ++cut) {
      const std::string part = sequence.substr(0, cut);
      for (size_t before = 60; before < 200; ++before) {
        // What follows decides whether a cut is excused. E3 then "y" at the end still lacks a
        // third byte and counts as valid, but E3 81 then "y" has all three positions filled and
        // fails on the "y".
        for (const std::string& after : {std::string(), std::string("y"), std::string(70, 'z'), sequence}) {
          const std::string s = std::string(before, 'a') + part + after;
          ASSERT_EQ(Checked(s), ReferenceUtf8(s)) << "cut " << cut << " before " << before << " after " << after.size();
        }
      }
    }
  }
}

// Random samples built from ASCII runs, whole and cut sequences, stray
// trail bytes and bytes that are never UTF-8.
TEST(EncodingDetector, LightUtf8CheckAgreesWithTheReferenceOnRandomSamples) {
  // The fixed seed and plain remainders, instead of library distributions, give the same samples
  // on every run and platform, so a reported round number can be replayed.
  std::mt19937 rng(20261218);
  const std::string pieces[] = {"plain text ", "\n", Bytes({0xC3, 0xA9}), Bytes({0xE3, 0x81, 0x82}),
                                Bytes({0xF0, 0x9F, 0x99, 0x82}), Bytes({0xE3, 0x81}), Bytes({0x80}), Bytes({0xBF}),
                                Bytes({0xC0}), Bytes({0xC1}), Bytes({0xF5}), Bytes({0xFF}), Bytes({0xF4})};
  int valid = 0, invalid = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    const size_t target = rng() % 700;
    // Mostly whole pieces (the first five), with a rare other one, so that
    // long valid stretches come before a fault.
    while (s.size() < target) {
      // In 97 of 100 draws a whole piece is taken. The rest draw from all 13 pieces, eight of them
      // not whole, so such a piece turns up in just under 2 percent of draws.
      s += pieces[rng() % 100 < 97 ? rng() % 5 : rng() % std::size(pieces)];
      if (rng() % 3 == 0) s += std::string(rng() % 80, 'q');
    }
    const bool expected = ReferenceUtf8(s);
    (expected ? valid : invalid)++;
    ASSERT_EQ(Checked(s), expected) << "round " << round;
  }
  // Agreement would prove little if nearly all samples had the same answer, so both outcomes must
  // occur often. Changing the piece weights or the sample length can break these bounds.
  EXPECT_GT(valid, 200);
  EXPECT_GT(invalid, 200);
}

TEST(EncodingDetector, ScoresAndLimits) {
  auto s = EncodingDetector::ScoreShiftJis(AsBytes(Bytes({0xB0, 0xA1, 0xB0, 0xA1})));
  // In Shift_JIS these bytes count neither for nor against, while EUC-JP sees two valid pairs.
  // That 2 to 0 lead is what the EUC-JP answer for the same bytes in the decision table rests on.
  EXPECT_EQ(s.Valid, 0);
  EXPECT_EQ(s.Invalid, 0);
  auto e = EncodingDetector::ScoreEucJp(AsBytes(Bytes({0xB0, 0xA1, 0xB0, 0xA1})));
  EXPECT_EQ(e.Valid, 2);
  EXPECT_EQ(e.Invalid, 0);
  // Detect(buffer, max) looks only at the first max bytes.
  std::string text = "abc" + Bytes({0x82, 0xA0});
  // The limit of 3 stops before 0x82, leaving plain ASCII. With all five bytes in view, the answer
  // below changes to Shift-JIS.
  EXPECT_EQ(EncodingDetector::Detect(AsBytes(text), 3).DisplayName, "UTF-8");
  MemoryByteSource source(text);
  EXPECT_EQ(EncodingDetector::Detect(source, 262144).DisplayName, "Shift-JIS");
  EXPECT_EQ(EncodingDetector::Detect(source, 3).DisplayName, "UTF-8");
}

// One CRLF pair outweighs any lone line ends seen here: the first row has one pair and two lone
// LFs and still gives CrLf. Without a pair, LF beats CR, and a sample with no line end gives Lf.
TEST(EncodingDetector, NewlineStyles) {
  struct Case {
    std::string bytes;
    NewlineStyle want;
  } cases[] = {
      {"a\r\nb\nc\n", NewlineStyle::CrLf},  {"a\rb\r", NewlineStyle::Cr},   {"a\rb\nc", NewlineStyle::Lf},
      {"abc", NewlineStyle::Lf},            {"", NewlineStyle::Lf},         {"a\r", NewlineStyle::Cr},
      {Bytes({'a', 0, 0x0D, 0, 0x0A, 0}), NewlineStyle::Lf},  // UTF-16 CRLF is bytewise not a pair
      {Bytes({'a', 0, 0x0D, 0, 'b', 0}), NewlineStyle::Cr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodingDetector::DetectNewlineFromBuffer(AsBytes(c.bytes)), c.want)
        << ::testing::PrintToString(c.bytes);
  MemoryByteSource empty("");
  EXPECT_EQ(EncodingDetector::DetectNewline(empty, 65536), NewlineStyle::Lf);
}

// A zero byte makes a sample binary unless a Unicode mark comes first. The UTF-32BE mark itself
// starts with two zero bytes, so marks have to be recognised before zeros are judged.
TEST(TextProbe, BinaryAndWide) {
  EXPECT_FALSE(TextProbe::LooksBinary(AsBytes("")));
  EXPECT_FALSE(TextProbe::LooksBinary(AsBytes("text")));
  EXPECT_TRUE(TextProbe::LooksBinary(AsBytes(Bytes({'a', 0, 'b'}))));
  EXPECT_FALSE(TextProbe::LooksBinary(AsBytes(Bytes({0xFF, 0xFE, 'a', 0}))));
  EXPECT_FALSE(TextProbe::LooksBinary(AsBytes(Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 'a'}))));
  EXPECT_TRUE(TextProbe::IsWideUnicode(AsBytes(Bytes({0xFF, 0xFE, 0, 0}))));
  EXPECT_TRUE(TextProbe::IsWideUnicode(AsBytes(Bytes({0xFE, 0xFF}))));
  EXPECT_FALSE(TextProbe::IsWideUnicode(AsBytes(Bytes({0xEF, 0xBB, 0xBF}))));
  EXPECT_TRUE(TextProbe::HasUnicodeBom(AsBytes(Bytes({0xEF, 0xBB, 0xBF}))));
  EXPECT_FALSE(TextProbe::HasUnicodeBom(AsBytes(Bytes({0, 0, 0xFE}))));
}

TEST(Utf32Rejected, MarkAndFile) {
  EXPECT_FALSE(Utf32Rejected::IsUtf32Bom(AsBytes(Bytes({0xFF, 0xFE, 0}))));
  // The ninth byte is an incomplete unit and must not spoil the match.
  EXPECT_TRUE(Utf32Rejected::IsUtf32Bom(AsBytes(Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0, 0x42}))));
  // The unit reads 0x110000 in little-endian order, one above the highest code point, so the mark
  // is refused.
  EXPECT_FALSE(Utf32Rejected::IsUtf32Bom(AsBytes(Bytes({0xFF, 0xFE, 0, 0, 0, 0, 0x11, 0}))));  // > 10FFFF
  std::string path = test_files::WriteTempFile(Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41}));
  EXPECT_TRUE(Utf32Rejected::FileIsUtf32(path));
  // A path that cannot be opened gives false and does not throw.
  EXPECT_FALSE(Utf32Rejected::FileIsUtf32(path + ".missing"));
}

}  // namespace
}  // namespace tarnik::core
