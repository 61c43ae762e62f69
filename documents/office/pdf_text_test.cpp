#include "documents/office/pdf_text.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "documents/office/office_text.h"
#include "documents/office/test_support.h"

namespace tarnik::core::documents {
namespace {

using testing::ReadAll;
using testing::TempPath;
using V = std::vector<std::string>;

// A small PDF with one page per content stream. Font F1 is Helvetica; font
// F2 maps the code of "A" to the Kangxi radical for 人 (U+2F08).
std::string BuildPdf(const std::vector<std::string>& pages, bool encrypted = false) {
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(6 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 5 0 R >>");
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CIDSystemInfo << /Registry (Adobe) "
      "/Ordering (UCS) /Supplement 0 >> def\n/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<00> <FF>\nendcodespacerange\n1 beginbfchar\n<41> <2F08>\nendbfchar\nendcmap\n"
      "CMapName currentdict /CMapResource defineresource pop\nend\nend\n";
  objects.push_back("<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "endstream");
  for (size_t i = 0; i < pages.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                      "/F2 4 0 R >> >> /Contents " +
                      std::to_string(7 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(pages[i].size()) + " >>\nstream\n" + pages[i] +
                      "\nendstream");
  }
  if (encrypted) {
    objects.push_back(
        "<< /Filter /Standard /V 1 /R 2 /P -4 /O <0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef> "
        "/U <fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210> >>");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (size_t off : offsets) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R";
  if (encrypted) {
    pdf += " /Encrypt " + std::to_string(objects.size()) +
           " 0 R /ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>]";
  }
  pdf += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string Text(const std::string& s, int y = 700, const char* font = "F1") {
  return std::string("BT /") + font + " 12 Tf 72 " + std::to_string(y) + " Td (" + s + ") Tj ET\n";
}

const std::string kDrawing = "0 0 m 100 100 l S\n";

std::string Write(const std::string& name, const std::string& bytes) {
  std::string path = TempPath(name);
  testing::WriteFile(path, bytes);
  return path;
}

TEST(PdfText, PagesWithMarkers) {
  std::string path = Write("three.pdf", BuildPdf({kDrawing, Text("Hello World", 700) + Text("Second line", 600),
                                                   ""}));
  std::vector<double> progress;
  auto lines = PdfText::Lines(path, [&](double f) { progress.push_back(f); });
  EXPECT_EQ(ReadAll(*lines), (V{"## page 1", "## page 2", "Hello World", "Second line", "## page 3"}));
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_DOUBLE_EQ(progress[0], 1.0 / 3);
  EXPECT_DOUBLE_EQ(progress[2], 1.0);
  EXPECT_EQ(PdfText::Precheck(path), std::nullopt);
  // Through the dispatch, kind 3.
  auto dispatched = OfficeText::Lines(path, 3, true, nullptr);
  EXPECT_EQ(ReadAll(*dispatched).size(), 5u);
}

TEST(PdfText, RadicalsAreFolded) {
  std::string path = Write("radical.pdf", BuildPdf({Text("A", 700, "F2")}));
  auto lines = PdfText::Lines(path, nullptr);
  EXPECT_EQ(ReadAll(*lines), (V{"## page 1", "\u4EBA"}));
}

TEST(PdfText, ImageOnlyAndEmptyDocumentsAreRefused) {
  for (const auto& pages : {std::vector<std::string>{kDrawing, kDrawing}, std::vector<std::string>{}}) {
    std::string path = Write("scan.pdf", BuildPdf(pages));
    auto lines = PdfText::Lines(path, nullptr);
    std::vector<std::string> seen;
    std::string line;
    try {
      while (lines->Next(line)) seen.push_back(line);
      ADD_FAILURE() << "no refusal";
    } catch (const OfficeRejectedException& e) {
      EXPECT_EQ(e.English(), "scan.pdf has no text (an image-only PDF cannot be searched; OCR is not done)");
      EXPECT_EQ(e.Japanese(), "scan.pdf には文字がありません（画像だけの PDF は探せません。OCR はしません）");
    }
    EXPECT_EQ(seen.size(), pages.size());
    auto refusal = PdfText::Precheck(path);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->English(), "scan.pdf has no text (an image-only PDF cannot be searched; OCR is not done)");
  }
}

TEST(PdfText, PasswordAndDamageRefusals) {
  std::string locked = Write("locked.pdf", BuildPdf({Text("secret")}, true));
  auto lines = PdfText::Lines(locked, nullptr);
  std::string line;
  try {
    lines->Next(line);
    ADD_FAILURE() << "no refusal";
  } catch (const OfficeRejectedException& e) {
    EXPECT_EQ(e.English(),
              "locked.pdf is password-protected and cannot be read (remove the password and save it again)");
    EXPECT_EQ(e.Japanese(), "locked.pdf はパスワード付きです。読めません（パスワードを外して保存し直してください）");
  }
  auto refusal = PdfText::Precheck(locked);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->English().find("password-protected"), std::string::npos);

  for (const std::string& bytes : {std::string("%PDF-1.4\n1 0 obj garbage\n"), std::string("not a pdf at all")}) {
    std::string damaged = Write("damaged.pdf", bytes);
    auto broken = PdfText::Lines(damaged, nullptr);
    try {
      broken->Next(line);
      ADD_FAILURE() << "no refusal";
    } catch (const OfficeRejectedException& e) {
      EXPECT_EQ(e.English().rfind("damaged.pdf is damaged and cannot be read (", 0), 0u) << e.English();
      EXPECT_TRUE(PdfText::IsDamage(e.Inner()));
    }
    auto pre = PdfText::Precheck(damaged);
    ASSERT_TRUE(pre.has_value());
    EXPECT_NE(pre->English().find("is damaged"), std::string::npos);
  }
}

TEST(PdfText, PageLinesTrimAndDrop) {
  V lines;
  PdfText::PageLines("abc  \r\n\r\n  def\t\n\f", lines);
  EXPECT_EQ(lines, (V{"abc", "  def"}));
  lines.clear();
  PdfText::PageLines("", lines);
  EXPECT_TRUE(lines.empty());
}

TEST(PdfText, WhatCountsAsDamage) {
  EXPECT_TRUE(PdfText::IsDamage(std::make_exception_ptr(InvalidDataError("x"))));
  EXPECT_TRUE(PdfText::IsDamage(std::make_exception_ptr(IoError("x"))));
  EXPECT_FALSE(PdfText::IsDamage(std::make_exception_ptr(CancelledError())));
  EXPECT_FALSE(PdfText::IsDamage(std::make_exception_ptr(std::bad_alloc())));
  EXPECT_FALSE(PdfText::IsDamage(std::make_exception_ptr(PdfText::NoTextRefusal("a.pdf"))));
}

}  // namespace
}  // namespace tarnik::core::documents
