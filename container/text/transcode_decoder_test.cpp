#include "container/text/transcode_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/text/text_encoding.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using core::TextEncoding;

std::string DecodeFast(core::CodePage code_page, const std::string& input) {
  std::string out(TranscodeDecoder::MaxOutput(input.size()), '\0');
  size_t n = TranscodeDecoder::For(code_page).Decode(
      {reinterpret_cast<const std::byte*>(input.data()), input.size()}, reinterpret_cast<std::byte*>(out.data()));
  out.resize(n);
  return out;
}

// The tables must give exactly what the platform codec gives, for valid text
// and for every kind of damage, so random bytes are compared with the
// codec-backed TextEncoding::Decode.
TEST(TranscodeDecoder, MatchesTheCodecOnRandomBytes) {
  std::mt19937 rng(7);
  for (core::CodePage cp : {core::CodePage::ShiftJis, core::CodePage::EucJp, core::CodePage::EucJpJis,
                            core::CodePage::Utf16Le, core::CodePage::Utf16Be}) {
    const auto& codec = TextEncoding::ForCodePage(cp);
    for (int round = 0; round < 300; ++round) {
      std::string input(rng() % 200, '\0');
      // Bias towards lead and trail ranges so that pairs and triples occur.
      for (auto& c : input) {
        uint32_t r = rng();
        c = static_cast<char>(r % 4 == 0 ? r >> 8 : (r % 4 == 1 ? 0x80 | (r >> 8) : 0x20 + (r >> 8) % 0x60));
      }
      ASSERT_EQ(DecodeFast(cp, input), codec.Decode(input))
          << "code page " << static_cast<int>(cp) << " round " << round;
    }
  }
}

TEST(TranscodeDecoder, DecodesJapaneseTextOfEveryCodePage) {
  const std::string text = "2024-01-01 ERROR 接続に失敗 ｶﾀｶﾅ ①～－ 😀\n";
  for (core::CodePage cp : {core::CodePage::ShiftJis, core::CodePage::EucJp, core::CodePage::EucJpJis,
                            core::CodePage::Utf16Le, core::CodePage::Utf16Be}) {
    const auto& codec = TextEncoding::ForCodePage(cp);
    std::string encoded = codec.Encode(text);
    EXPECT_EQ(DecodeFast(cp, encoded), codec.Decode(encoded)) << static_cast<int>(cp);
  }
  EXPECT_EQ(
      DecodeFast(core::CodePage::ShiftJis, TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode("接続に失敗")),
      "接続に失敗");
  EXPECT_EQ(DecodeFast(core::CodePage::Utf16Be, TextEncoding::ForCodePage(core::CodePage::Utf16Be).Encode("😀a")), "😀a");
}

TEST(TranscodeDecoder, ReplacesBadAndCutSequences) {
  EXPECT_EQ(DecodeFast(core::CodePage::ShiftJis, std::string("\x82\n", 2)),
            "\uFFFD\n");                                                // a lead byte never takes a line end
  EXPECT_EQ(DecodeFast(core::CodePage::ShiftJis, "a\x82"), "a\uFFFD");  // cut pair
  EXPECT_EQ(DecodeFast(core::CodePage::EucJp, "\x8F\xA1"), "\uFFFD");   // cut triple
  EXPECT_EQ(DecodeFast(core::CodePage::Utf16Le, std::string("a\0\x00\xD8", 4)), "a\uFFFD");  // lone high surrogate
  EXPECT_EQ(DecodeFast(core::CodePage::Utf16Le, std::string("a\0b", 3)), "a\uFFFD");         // odd byte at the end
  EXPECT_EQ(DecodeFast(core::CodePage::ShiftJis, ""), "");
  EXPECT_THROW(TranscodeDecoder::For(core::CodePage::Utf8), UnsupportedError);
}

}  // namespace
}  // namespace tarnik::qor
