#include "core/text/encoding_detector.h"

#include <gtest/gtest.h>

#include "core/text/test_files.h"
#include "core/text/text_probe.h"
#include "core/text/utf32_rejected.h"

namespace tarnik::core {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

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
    EXPECT_EQ(d.HasBom, c.bom > 0) << c.name;
  }
}

TEST(EncodingDetector, ScoresAndLimits) {
  auto s = EncodingDetector::ScoreShiftJis(AsBytes(Bytes({0xB0, 0xA1, 0xB0, 0xA1})));
  EXPECT_EQ(s.Valid, 0);
  EXPECT_EQ(s.Invalid, 0);
  auto e = EncodingDetector::ScoreEucJp(AsBytes(Bytes({0xB0, 0xA1, 0xB0, 0xA1})));
  EXPECT_EQ(e.Valid, 2);
  EXPECT_EQ(e.Invalid, 0);
  // Detect(buffer, max) looks only at the first max bytes.
  std::string text = "abc" + Bytes({0x82, 0xA0});
  EXPECT_EQ(EncodingDetector::Detect(AsBytes(text), 3).DisplayName, "UTF-8");
  MemoryByteSource source(text);
  EXPECT_EQ(EncodingDetector::Detect(source, 262144).DisplayName, "Shift-JIS");
  EXPECT_EQ(EncodingDetector::Detect(source, 3).DisplayName, "UTF-8");
}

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
  EXPECT_TRUE(Utf32Rejected::IsUtf32Bom(AsBytes(Bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0, 0x42}))));
  EXPECT_FALSE(Utf32Rejected::IsUtf32Bom(AsBytes(Bytes({0xFF, 0xFE, 0, 0, 0, 0, 0x11, 0}))));  // > 10FFFF
  std::string path = test_files::WriteTempFile(Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41}));
  EXPECT_TRUE(Utf32Rejected::FileIsUtf32(path));
  EXPECT_FALSE(Utf32Rejected::FileIsUtf32(path + ".missing"));
}

}  // namespace
}  // namespace tarnik::core
