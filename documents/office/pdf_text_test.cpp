#include "documents/office/pdf_text.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "documents/office/office_text.h"
#include "documents/office/test_support.h"

namespace tarnik::core::documents {
namespace {

using testing::BuildPdf;
using testing::PdfTextLine;
using testing::ReadAll;
using testing::TempPath;
using V = std::vector<std::string>;

const std::string kDrawing = "0 0 m 100 100 l S\n";

std::string Write(const std::string& name, const std::string& bytes) {
  std::string path = TempPath(name);
  testing::WriteFile(path, bytes);
  return path;
}

TEST(PdfText, PagesWithMarkers) {
  std::string path = Write(
      "three.pdf", BuildPdf({kDrawing, PdfTextLine("Hello World", 700) + PdfTextLine("Second line", 600), ""}));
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
  std::string path = Write("radical.pdf", BuildPdf({PdfTextLine("A", 700, "F2")}));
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
  std::string locked = Write("locked.pdf", BuildPdf({PdfTextLine("secret")}, true));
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
