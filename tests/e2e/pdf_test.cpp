// PDF files through the built zkt: read, refused, merged with text files,
// also by a copy of zkt placed elsewhere; the PDF library is loaded only by
// runs that open a PDF.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "documents/office/test_support.h"
#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

using core::documents::testing::BuildPdf;
// A page of lines and no letters.
const std::string kDrawing = "0 0 m 100 100 l S\n";

std::string Line(const std::string& text, int y = 700) { return core::documents::testing::PdfTextLine(text, y); }

class PdfEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    zkt_.Write("doc.pdf", BuildPdf({Line("Hello ERROR World", 700) + Line("Second line", 600), kDrawing,
                                    Line("page three ERROR", 500)}));
    zkt_.Write("scan.pdf", BuildPdf({kDrawing, kDrawing}));
    zkt_.Write("locked.pdf", BuildPdf({Line("secret ERROR")}, true));
    zkt_.Write("broken.pdf", "%PDF-1.4\n1 0 obj garbage\n");
    zkt_.Write("notes.log", "one ERROR line\nanother line\n");
  }

  ZktRunner zkt_;
};

const char kDocHits[] = "2\tHello ERROR World\n6\tpage three ERROR\n";

TEST_F(PdfEndToEnd, ReadAndRefused) {
  ZktResult found = zkt_.Run({"doc.pdf", "ERROR"});
  EXPECT_EQ(found.Out, kDocHits);
  EXPECT_EQ(found.Code, 0);
  EXPECT_TRUE(found.Err.starts_with("zkt: creating doc.pdf.tnkz from doc.pdf (PDF → text)…\n")) << found;

  struct Refusal {
    std::string file;
    std::string text;
  };
  const Refusal refusals[] = {
      {"scan.pdf", "scan.pdf has no text (an image-only PDF cannot be searched; OCR is not done)\n"},
      {"locked.pdf", "locked.pdf is password-protected and cannot be read (remove the password and save it again)\n"},
      // The rest of the text is the library's own report.
      {"broken.pdf", "broken.pdf is damaged and cannot be read ("},
  };
  for (const Refusal& r : refusals) {
    ZktResult refused = zkt_.Run({r.file, "ERROR"});
    EXPECT_EQ(refused.Code, 2) << refused;
    EXPECT_EQ(refused.Out, "");
    const std::string creating = "zkt: creating " + r.file + ".tnkz from " + r.file + " (PDF → text)…\n";
    EXPECT_TRUE(refused.Err.starts_with(creating + "zkt: " + r.text)) << refused;
    EXPECT_FALSE(std::filesystem::exists(zkt_.Work(r.file + ".tnkz")));
  }
}

TEST_F(PdfEndToEnd, MergedWithTextFilesRefusalsSkipped) {
  ZktResult merged = zkt_.Run({"doc.pdf,scan.pdf,notes.log", "ERROR"});
  EXPECT_EQ(merged.Out, "doc.pdf:2\tHello ERROR World\ndoc.pdf:6\tpage three ERROR\nnotes.log:1\tone ERROR line\n");
  EXPECT_EQ(merged.Code, 0) << merged;
  EXPECT_NE(merged.Err.find("zkt: scan.pdf has no text (an image-only PDF cannot be searched; OCR is not done), "
                            "skipped\n"),
            std::string::npos)
      << merged;
}

TEST_F(PdfEndToEnd, CopyOfTheProgramElsewhereReadsPdf) {
  const std::string copy = zkt_.Dir().Path() + "/elsewhere/zkt";
  std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
  std::filesystem::copy_file(ZKT_BINARY, copy);
  ZktRunOptions options;
  options.Program = copy;
  ZktResult found = zkt_.Run({"doc.pdf", "ERROR"}, options);
  EXPECT_EQ(found.Out, kDocHits);
  EXPECT_EQ(found.Code, 0) << found;
}

// The loader's own report names every library it loads; a run that opens
// no PDF must not load the PDF library.
TEST_F(PdfEndToEnd, PdfLibraryLoadedOnlyForPdf) {
  const ZktRunOptions traced = WithEnv({{"LD_DEBUG", "libs"}});
  ZktResult text = zkt_.Run({"notes.log", "ERROR"}, traced);
  EXPECT_EQ(text.Out, "1\tone ERROR line\n");
  ASSERT_NE(text.Err.find("libc.so"), std::string::npos) << "the loader did not report its libraries";
  EXPECT_EQ(text.Err.find("poppler"), std::string::npos) << text.Err;

  ZktResult pdf = zkt_.Run({"doc.pdf", "ERROR"}, traced);
  EXPECT_EQ(pdf.Out, kDocHits);
  EXPECT_NE(pdf.Err.find("poppler"), std::string::npos);
}

}  // namespace
}  // namespace tarnik::e2e
