/*
 * Checks both alphabets against known texts, and that malformed texts decode to nothing.
 */
#include "runtime/base64.h"

#include <gtest/gtest.h>

namespace tarnik {
namespace {

TEST(Base64, KnownTextsRoundTrip) {
  // RFC 4648 test vectors.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain);
  }
}

TEST(Base64, UrlAlphabetWithoutPadding) {
  // FB FF BF splits into the values 62, 63, 62, 63, so both characters that differ between the
  // alphabets appear; the fourth byte brings in padding.
  std::string bytes = "\xfb\xff\xbf?";
  EXPECT_EQ(Base64Encode(bytes), "+/+/Pw==");
  EXPECT_EQ(Base64UrlEncode(bytes), "-_-_Pw");
  EXPECT_EQ(Base64UrlDecode("-_-_Pw"), bytes);
  EXPECT_EQ(Base64UrlDecode("-_-_Pw=="), bytes);
}

TEST(Base64, RefusesMalformedTexts) {
  for (const char* text : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!", "Zm 9"}) {
    EXPECT_FALSE(Base64Decode(text).has_value()) << text;
  }
  // "a=bc" already holds a '=', so no padding is added and the standard decoder refuses it.
  for (const char* text : {"Z", "Zm9v+", "ab/c", "a=bc"}) {
    EXPECT_FALSE(Base64UrlDecode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tarnik
