/*
 * Tests document reading from the byte stream up to whole files. LineStream is fed from memory, so
 * read sizes, bad bytes and disposal can be set exactly. OfficeText and OfficeTextSource run on
 * small packages and PDFs written to temporary paths, and on paths that do not exist, with refusal
 * texts compared to the letter. Kind strings and radical folding are tested here too.
 */
#include "documents/office/office_text.h"

#include <gtest/gtest.h>

#include <deque>

#include "documents/office/cjk_radicals.h"
#include "documents/office/office_sidecar_kinds.h"
#include "documents/office/test_support.h"

namespace tarnik::core::documents {
namespace {

using testing::TempPath;

// Reports its own destruction through *destroyed, which lets a test see that the stream has let go
// of the sequence. The flag must outlive the object.
class FixedLines : public LineSequence {
 public:
  FixedLines(std::vector<std::string> lines, bool* destroyed = nullptr)
      : lines_(lines.begin(), lines.end()), destroyed_(destroyed) {}
  ~FixedLines() override {
    if (destroyed_) *destroyed_ = true;
  }
  bool Next(std::string& line) override {
    if (lines_.empty()) return false;
    line = lines_.front();
    lines_.pop_front();
    return true;
  }

 private:
  std::deque<std::string> lines_;
  bool* destroyed_;
};

std::string Hex(const char* data, size_t n) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    // buf holds two digits, a space and the terminator. Without the unsigned cast a negative char
    // would be sign-extended and print more than two digits.
    snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(data[i]));
    out += buf;
  }
  return out;
}

TEST(OfficeTextLineStream, DeliversUtf8LinesInAnyReadSize) {
  // The lines make the bytes 61 0A 0A C3 A9 0A. Reads of two split the é between C3 and A9, which
  // is allowed: the stream delivers bytes, not whole characters.
  OfficeText::LineStream stream(std::make_unique<FixedLines>(std::vector<std::string>{"a", "", "é"}));
  char buf[8];
  std::string seen;
  for (;;) {
    size_t n = stream.Read(buf, 2);
    if (n == 0) break;
    seen += Hex(buf, n) + "| ";
    // Ends the loop if the stream never reports its end, so the comparison fails instead of the
    // test hanging.
    if (seen.size() > 100) break;
  }
  EXPECT_EQ(seen, "61 0A | 0A C3 | A9 0A | ");
  EXPECT_EQ(stream.Read(buf, 8), 0u);
  EXPECT_EQ(stream.Read(buf, 8), 0u);
}

TEST(OfficeTextLineStream, LongLinesInvalidBytesAndDisposal) {
  // Longer than the stream's initial 65536 bytes, so its buffer has to grow.
  std::string long_line(100000, 'x');
  bool destroyed = false;
  // The literal is split after \xFF because the hex escape would take the following b as another
  // digit.
  OfficeText::LineStream stream(
      std::make_unique<FixedLines>(std::vector<std::string>{long_line, std::string("a\xFF" "b\xED\xA0\x80"), "z"},
                                   &destroyed));
  std::vector<char> buf(200000);
  size_t n = stream.Read(std::span<std::byte>(reinterpret_cast<std::byte*>(buf.data()), 100001));
  ASSERT_EQ(n, 100001u);
  EXPECT_EQ(std::string(buf.data(), 100000), long_line);
  EXPECT_EQ(buf[100000], '\n');
  // Four bad bytes, FF and the three of the encoded surrogate, are replaced one by one: 1 + 3 + 1
  // + 9 + 1 = 15 bytes.
  n = stream.Read(buf.data(), 1 + 3 + 1 + 3 * 3 + 1);
  EXPECT_EQ(std::string(buf.data(), n), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n");
  // The line "z" is still unread, so the 0 below comes from the disposal and not from the end of
  // the lines.
  stream.Dispose();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(stream.Read(buf.data(), 10), 0u);
}

TEST(OfficeText, LinesChecksKindAtOnceAndOpensLazily) {
  EXPECT_THROW(OfficeText::Lines("/nonexistent/x.docx", 4, false, nullptr), ArgumentOutOfRangeError);
  EXPECT_THROW(OfficeText::Lines("/nonexistent/x.docx", 0, false, nullptr), ArgumentOutOfRangeError);
  auto lines = OfficeText::Lines("/nonexistent/x.docx", 1, false, nullptr);  // nothing opened yet
  std::string line;
  // The refusal is itself an IoError, so its handler must stand first; in the other order a damage
  // refusal would pass as the expected error.
  try {
    lines->Next(line);
    ADD_FAILURE() << "no error";
  } catch (const OfficeRejectedException& e) {
    ADD_FAILURE() << "a missing file is no damage: " << e.what();
  } catch (const IoError&) {
  }
  auto pdf = OfficeText::Lines("/nonexistent/x.pdf", 3, false, nullptr);
  // Unlike the archive path, a missing PDF is reported as a refusal.
  EXPECT_THROW(pdf->Next(line), OfficeRejectedException);
}

TEST(OfficeText, DamagedArchiveIsRefused) {
  // A local header and then nothing: no central directory.
  std::string path = TempPath("cut.docx");
  testing::WriteZip(path, testing::WordPackage("<w:p/>"));
  std::string bytes = testing::ReadFile(path);
  testing::WriteFile(path, bytes.substr(0, bytes.size() / 2));
  // Opening fails before a converter sees any part, so the Word package serves for kind 2 as well.
  for (int kind : {1, 2}) {
    auto lines = OfficeText::Lines(path, kind, false, nullptr);
    std::string line;
    try {
      lines->Next(line);
      ADD_FAILURE() << "no refusal";
    } catch (const OfficeRejectedException& e) {
      // rfind from position 0 is a prefix test. The text in the parentheses comes from the archive
      // reader, so it is only checked for not being empty.
      EXPECT_EQ(e.English().rfind("cut.docx is damaged and cannot be read (", 0), 0u) << e.English();
      EXPECT_EQ(e.English().back(), ')');
      EXPECT_GT(e.English().size(), std::string("cut.docx is damaged and cannot be read ()").size());
      EXPECT_EQ(std::string(e.what()), e.English());
    }
  }
}

TEST(OfficeText, BrokenTexts) {
  auto e = OfficeText::Broken("/a/b/report.docx", std::make_exception_ptr(InvalidDataError("bad thing")));
  EXPECT_EQ(e.English(), "report.docx is damaged and cannot be read (bad thing)");
  EXPECT_EQ(e.Japanese(), "report.docx は壊れているので読めません（bad thing）");
  // The original exception is kept with its type, not just its message.
  EXPECT_THROW(std::rethrow_exception(e.Inner()), InvalidDataError);
  // A refusal is an I/O error.
  EXPECT_NE(dynamic_cast<const IoError*>(&e), nullptr);
}

TEST(OfficeSidecarKinds, BothDirections) {
  EXPECT_EQ(OfficeSidecarKinds::KindOf(1, true), "docx");
  EXPECT_EQ(OfficeSidecarKinds::KindOf(2, false), "xlsx");
  EXPECT_EQ(OfficeSidecarKinds::KindOf(2, true), "xlsxRaw");
  EXPECT_EQ(OfficeSidecarKinds::KindOf(3, false), "pdf");
  EXPECT_THROW(OfficeSidecarKinds::KindOf(0, false), ArgumentOutOfRangeError);
  EXPECT_THROW(OfficeSidecarKinds::KindOf(4, false), ArgumentOutOfRangeError);
  const std::pair<const char*, int> texts[] = {{"docx", 1}, {"xlsx", 2}, {"xlsxRaw", 2}, {"pdf", 3},
                                               {"XLSX", 0}, {"plain", 0}, {"", 0},      {"xlsxraw", 0}};
  for (const auto& [text, kind] : texts) EXPECT_EQ(OfficeSidecarKinds::KindOf(std::string_view(text)), kind) << text;
}

TEST(CjkRadicals, FoldsOnlyTheRadicals) {
  EXPECT_EQ(CjkRadicals::Normalize("\u2F00\u2F06"), "\u4E00\u4E8C");
  EXPECT_EQ(CjkRadicals::Normalize("a\u2F08b\u2FD5"), "a\u4EBAb\u9FA0");
  EXPECT_EQ(CjkRadicals::Normalize("\u2E9F\u2EF3"), "\u6BCD\u9F9F");
  // Neighbours of the folded characters stay as they are; 2E80 shares a block with 2E9F, which
  // does fold.
  EXPECT_EQ(CjkRadicals::Normalize("\u2E80\u2FD6\u2FDF"), "\u2E80\u2FD6\u2FDF");
  std::string plain = "no radicals here, 人 and 一 already plain";
  // The text is too long for a string's inline storage, so an equal pointer after the move shows
  // that the buffer was passed through without a copy.
  const char* before = plain.data();
  EXPECT_FALSE(CjkRadicals::NormalizeInPlace(plain));
  std::string moved = CjkRadicals::Normalize(std::move(plain));
  EXPECT_EQ(moved.data(), before);
}

}  // namespace
}  // namespace tarnik::core::documents

#include "documents/office/office_text_source.h"

namespace tarnik::core::documents {
namespace {

TEST(OfficeTextSource, DeliversTheLinesAndTellsProgressInFileBytes) {
  std::string path = TempPath("source.docx");
  testing::WriteZip(path, testing::WordPackage("<w:p><w:r><w:t>one</w:t></w:r></w:p><w:p><w:r><w:t>two</w:t></w:r></w:p>"));
  OfficeTextSource source(path, 1, false);
  EXPECT_EQ(source.CompressedPosition(), 0);
  EXPECT_GT(source.CompressedLength(), 0);
  EXPECT_EQ(source.Source().Kind, "docx");
  EXPECT_EQ(source.Source().Name, "source.docx");
  EXPECT_FALSE(source.NeedsWholeCrc());
  // The text is "one\ntwo\n", eight bytes, so blocks of five return 5, 3 and 0.
  std::vector<std::byte> buf(5);
  ASSERT_EQ(source.ReadBlock(buf), 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 5), "one\nt");
  ASSERT_EQ(source.ReadBlock(buf), 3);
  EXPECT_EQ(source.ReadBlock(buf), 0);
  EXPECT_EQ(source.CompressedPosition(), source.CompressedLength());
  source.VerifyComplete(8, 0, nullptr);

  // A Word package passes as kind 2 because construction converts nothing.
  EXPECT_EQ(OfficeTextSource(path, 2, true).Source().Kind, "xlsxRaw");
  EXPECT_THROW(OfficeTextSource(path, 7, false), ArgumentOutOfRangeError);
  // Here a missing file fails in the constructor, which needs the file for its source record,
  // while Lines alone waits for the first Next.
  EXPECT_THROW(OfficeTextSource(TempPath("missing.docx"), 1, false), IoError);
}

TEST(OfficeTextSource, ConversionErrorsSurfaceFromReadBlock) {
  std::string path = TempPath("empty.pdf");
  testing::WriteFile(path, "%PDF-1.4\nnothing here\n");
  // Construction succeeds on a file with no usable content; the refusal waits for the first
  // ReadBlock.
  OfficeTextSource source(path, 3, false);
  std::vector<std::byte> buf(64);
  EXPECT_THROW(source.ReadBlock(buf), OfficeRejectedException);
}

}  // namespace
}  // namespace tarnik::core::documents

namespace tarnik::core::documents {
namespace {

TEST(OfficeText, CheckClassifiesAndRefuses) {
  std::string docx = TempPath("check.docx");
  testing::WriteZip(docx, testing::WordPackage("<w:p/>"));
  EXPECT_EQ(OfficeText::Check(docx), 1);
  // An Excel package named .zip is still kind 2: the content decides, not the extension.
  std::string xlsx = TempPath("check.zip");
  testing::WriteZip(xlsx, testing::ExcelPackage({}));
  EXPECT_EQ(OfficeText::Check(xlsx), 2);
  std::string pdf = TempPath("check.pdf");
  testing::WriteFile(pdf, "%PDF-1.4\n");
  EXPECT_EQ(OfficeText::Check(pdf), 3);
  std::string text = TempPath("check.txt");
  testing::WriteFile(text, "plain text\n");
  EXPECT_EQ(OfficeText::Check(text), 0);

  std::string legacy = TempPath("old.doc");
  testing::WriteFile(legacy, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
  try {
    OfficeText::Check(legacy);
    ADD_FAILURE() << "no refusal";
  } catch (const OfficeRejectedException& e) {
    EXPECT_EQ(e.English(), "old.doc is an old Word file (.doc) and cannot be read (save it as .docx in Word)");
    EXPECT_EQ(e.Japanese(), "old.doc は古い Word（.doc）です。読めません（Word で .docx に保存し直してください）");
    // The probe returned this refusal as a result, so no exception lies behind it.
    EXPECT_TRUE(e.Inner() == nullptr);
  }
  std::string broken = TempPath("broken.xlsx");
  // Plain text under .txt gave 0 above; under .xlsx it is refused as damaged.
  testing::WriteFile(broken, "not a package");
  try {
    OfficeText::Check(broken);
    ADD_FAILURE() << "no refusal";
  } catch (const OfficeRejectedException& e) {
    EXPECT_EQ(e.English(), "broken.xlsx is damaged and cannot be read (it is cut short or not in the Word/Excel form)");
  }
}

}  // namespace
}  // namespace tarnik::core::documents
