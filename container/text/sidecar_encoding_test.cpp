/*
 * Writes small files in various encodings and with various line ends, then checks which of them
 * are reported as needing transcoding. Paths that cannot be read as a file must answer false
 * instead of throwing. A separate test checks which code pages are recognised as UTF-32.
 */
#include "container/text/sidecar_encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "container/text/utf32_guard.h"
#include "core/text/test_files.h"
#include "core/text/text_encoding.h"

namespace tarnik::qor {
namespace {

using core::TextEncoding;

// The Japanese words give every line non-ASCII bytes, so the encodings really differ in the
// sample.
std::string Lines(const std::string& line_end, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ログの行 " + std::to_string(i) + line_end;
  return s;
}

TEST(SidecarEncoding, TellsWhichPlainFilesNeedTranscoding) {
  struct Case {
    std::string label;
    std::string bytes;
    bool expected;
  } cases[] = {
      {"utf8-lf", Lines("\n", 50), false},
      {"utf8-crlf", Lines("\r\n", 50), false},
      {"utf8-cr", Lines("\r", 50), true},
      {"utf8-mostly-cr", Lines("\r", 30) + Lines("\r\n", 10) + Lines("\n", 10), true},
      {"utf8-bom", "\xEF\xBB\xBF" + Lines("\n", 5), true},
      {"utf16le-bom", "\xFF\xFE" + TextEncoding::ForCodePage(core::CodePage::Utf16Le).Encode(Lines("\n", 5)), true},
      {"sjis", TextEncoding::ForCodePage(core::CodePage::ShiftJis).Encode(Lines("\r\n", 50)), true},
      {"utf32", TextEncoding::ForCodePage(core::CodePage::Utf32Le).Encode("\uFEFF" + Lines("\n", 5)), false},
      {"empty", "", false},
  };
  // The label names the file and the failure message. In "utf8-mostly-cr" 30 lone CRs outnumber 10
  // pairs and 10 LFs, so the mixed file still counts as a CR file.
  for (const auto& c : cases)
    EXPECT_EQ(SidecarEncoding::FileNeedsTranscoding(core::test_files::WriteTempFile(c.bytes, c.label + ".txt")),
              c.expected)
        << c.label;
  // The directory exists but the file does not, so opening it fails.
  EXPECT_FALSE(SidecarEncoding::FileNeedsTranscoding(core::test_files::MakeTempDir() + "/missing.txt"));
  EXPECT_FALSE(SidecarEncoding::FileNeedsTranscoding(core::test_files::MakeTempDir()));  // a folder
}

TEST(Utf32Guard, KnowsUtf32CodePages) {
  EXPECT_TRUE(Utf32Guard::IsUtf32(TextEncoding::ForCodePage(core::CodePage::Utf32Le)));
  EXPECT_TRUE(Utf32Guard::IsUtf32(TextEncoding::ForCodePage(core::CodePage::Utf32Be)));
  EXPECT_FALSE(Utf32Guard::IsUtf32(TextEncoding::ForCodePage(core::CodePage::Utf16Le)));
}

}  // namespace
}  // namespace tarnik::qor
