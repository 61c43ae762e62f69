/*
 * Checks TextEncoding's decoding and encoding against fixed byte sequences, then the utf8 helpers
 * for validity and repair. Input that is not valid text is built byte by byte with Bytes, so the
 * expected results do not depend on how this source file is encoded. The tests share no state and
 * can run in any order.
 */
#include "core/text/text_encoding.h"

#include <gtest/gtest.h>

#include "runtime/errors.h"

namespace tarnik::core {
namespace {

// Takes ints because values such as 0xFF do not fit a signed char in a braced list. Building with
// push_back keeps NUL bytes, which a C string literal would cut off.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(TextEncoding, RoundTripsJapaneseInEveryCodePage) {
  // The circled digits and the full-width tilde and minus are the characters on which Japanese
  // tables differ, so a code page bound to the wrong table would fail here. EucJpJis is left out
  // of the loop.
  const std::string text = "ログ: 日本語のテスト ①② ～ － abc";
  for (CodePage cp : {CodePage::Utf8, CodePage::ShiftJis, CodePage::EucJp, CodePage::Utf16Le, CodePage::Utf16Be,
                      CodePage::Utf32Le, CodePage::Utf32Be}) {
    const auto& enc = TextEncoding::ForCodePage(cp);
    std::string encoded = enc.Encode(text);
    EXPECT_EQ(enc.Decode(encoded), text) << static_cast<int>(cp);
  }
}

// The Windows tables that code pages 932 and 51932 stand for map the wave
// dash and the minus sign to their full-width forms; the plain JIS tables do not.
TEST(TextEncoding, WindowsMappingsForShiftJisAndEucJp) {
  const auto& sjis = TextEncoding::ForCodePage(CodePage::ShiftJis);
  EXPECT_EQ(sjis.Decode(Bytes({0x81, 0x60})), "\uFF5E");
  EXPECT_EQ(sjis.Decode(Bytes({0x81, 0x7C})), "\uFF0D");
  EXPECT_EQ(sjis.Decode(Bytes({0x87, 0x40})), "①");  // NEC special row
  const auto& euc = TextEncoding::ForCodePage(CodePage::EucJp);
  EXPECT_EQ(euc.Decode(Bytes({0xA1, 0xC1})), "\uFF5E");
  EXPECT_EQ(euc.Decode(Bytes({0xA1, 0xDD})), "\uFF0D");
  EXPECT_EQ(euc.Decode(Bytes({0xAD, 0xA1})), "①");
  // The same bytes A1 C1 as above, but the plain table gives the wave dash U+301C instead of
  // U+FF5E.
  const auto& jis = TextEncoding::ForCodePage(CodePage::EucJpJis);
  EXPECT_EQ(jis.Decode(Bytes({0xA1, 0xC1})), "\u301C");
}

TEST(TextEncoding, BadBytesBecomeReplacementAndUnmappableBecomesQuestionMark) {
  EXPECT_EQ(TextEncoding::Utf8().Decode(Bytes({'a', 0xFF, 'b', 0xC3})), "a\uFFFDb\uFFFD");
  EXPECT_EQ(TextEncoding::ForCodePage(CodePage::ShiftJis).Decode(Bytes({'a', 0x80, 'b'})), "a\uFFFDb");
  EXPECT_EQ(TextEncoding::ForCodePage(CodePage::ShiftJis).Decode(Bytes({'a', 0x82})), "a\uFFFD");  // cut pair
  EXPECT_EQ(TextEncoding::ForCodePage(CodePage::Utf16Le).Decode(Bytes({0x00, 0xD8, 'a', 0})),
            "\uFFFDa");  // lone surrogate
  // D83D and DE00 form a pair: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
  EXPECT_EQ(TextEncoding::ForCodePage(CodePage::Utf16Le).Decode(Bytes({0x3D, 0xD8, 0x00, 0xDE})), "😀");
  EXPECT_EQ(TextEncoding::ForCodePage(CodePage::ShiftJis).Encode("a😀b"), "a?b");
  EXPECT_EQ(TextEncoding::ForCodePage(CodePage::UsAscii).Encode("aéb"), "a?b");
  EXPECT_EQ(TextEncoding::ForCodePage(CodePage::Latin1).Decode(Bytes({0xE9})), "é");
  // 437 is not a CodePage value, so the lookup must throw rather than fall back to another codec.
  EXPECT_THROW(TextEncoding::ForCodePage(static_cast<CodePage>(437)), UnsupportedError);
}

TEST(Utf8, ValidityAndSanitize) {
  EXPECT_TRUE(utf8::IsValid("plain ascii text that is long enough"));
  EXPECT_TRUE(utf8::IsValid("日本語"));
  EXPECT_FALSE(utf8::IsValid(Bytes({0xC0, 0x80})));              // overlong
  EXPECT_FALSE(utf8::IsValid(Bytes({0xED, 0xA0, 0x80})));        // surrogate
  EXPECT_FALSE(utf8::IsValid(Bytes({0xF4, 0x90, 0x80, 0x80})));  // above U+10FFFF
  std::string out;
  // One replacement per maximal ill-formed subpart.
  struct Case {
    std::string in, want;
  } cases[] = {
      {Bytes({'x', 0xE3, 0x81, 'y'}), "x\uFFFDy"},
      {Bytes({0xE3, 0x81}), "\uFFFD"},
      {Bytes({0xC0, 0x80}), "\uFFFD\uFFFD"},  // C0 never starts a sequence
      {Bytes({0xED, 0xA0, 0x80}), "\uFFFD\uFFFD\uFFFD"},  // surrogate: ED's second byte is out of range
      {Bytes({0xF0, 0x9F, 0x98}), "\uFFFD"},
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), "😀"},
      {Bytes({0x80, 'a'}), "\uFFFDa"},
      {Bytes({0xF4, 0x90, 0x80, 0x80}), "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    // The string is shared by the cases, so it is emptied to keep one case's text out of the next
    // comparison.
    out.clear();
    utf8::Sanitize(c.in, out);
    EXPECT_EQ(out, c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace tarnik::core
