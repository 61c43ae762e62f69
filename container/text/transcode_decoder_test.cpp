#include "container/text/transcode_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/text/text_encoding.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using core::TextEncoding;

std::string DecodeFast(int code_page, const std::string& input) {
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
  for (int cp : {932, 51932, 20932, 1200, 1201}) {
    const auto& codec = TextEncoding::ForCodePage(cp);
    for (int round = 0; round < 300; ++round) {
      std::string input(rng() % 200, '\0');
      // Bias towards lead and trail ranges so that pairs and triples occur.
      for (auto& c : input) {
        uint32_t r = rng();
        c = static_cast<char>(r % 4 == 0 ? r >> 8 : (r % 4 == 1 ? 0x80 | (r >> 8) : 0x20 + (r >> 8) % 0x60));
      }
      ASSERT_EQ(DecodeFast(cp, input), codec.Decode(input)) << "code page " << cp << " round " << round;
    }
  }
}

TEST(TranscodeDecoder, DecodesJapaneseTextOfEveryCodePage) {
  const std::string text = "2024-01-01 ERROR 接続に失敗 ｶﾀｶﾅ ①～－ 😀\n";
  for (int cp : {932, 51932, 20932, 1200, 1201}) {
    const auto& codec = TextEncoding::ForCodePage(cp);
    std::string encoded = codec.Encode(text);
    EXPECT_EQ(DecodeFast(cp, encoded), codec.Decode(encoded)) << cp;
  }
  EXPECT_EQ(DecodeFast(932, TextEncoding::ForCodePage(932).Encode("接続に失敗")), "接続に失敗");
  EXPECT_EQ(DecodeFast(1201, TextEncoding::ForCodePage(1201).Encode("😀a")), "😀a");
}

TEST(TranscodeDecoder, ReplacesBadAndCutSequences) {
  EXPECT_EQ(DecodeFast(932, std::string("\x82\n", 2)), "\uFFFD\n");  // a lead byte never takes a line end
  EXPECT_EQ(DecodeFast(932, "a\x82"), "a\uFFFD");                     // cut pair
  EXPECT_EQ(DecodeFast(51932, "\x8F\xA1"), "\uFFFD");                 // cut triple
  EXPECT_EQ(DecodeFast(1200, std::string("a\0\x00\xD8", 4)), "a\uFFFD");  // lone high surrogate
  EXPECT_EQ(DecodeFast(1200, std::string("a\0b", 3)), "a\uFFFD");         // odd byte at the end
  EXPECT_EQ(DecodeFast(932, ""), "");
  EXPECT_THROW(TranscodeDecoder::For(65001), UnsupportedError);
}

}  // namespace
}  // namespace tarnik::qor
