#include "documents/office/docx_text.h"

#include <gtest/gtest.h>

#include "documents/office/office_text.h"
#include "documents/office/test_support.h"

namespace tarnik::core::documents {
namespace {

using testing::ReadAll;
using testing::TempPath;
using testing::WordPackage;
using testing::WriteZip;
using V = std::vector<std::string>;

std::string P(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }
std::string R(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }

V WordLines(const testing::Entries& package) {
  std::string path = TempPath("doc.docx");
  WriteZip(path, package);
  auto lines = OfficeText::Lines(path, 1, false, nullptr);
  return ReadAll(*lines);
}

TEST(DocxText, BodyStructure) {
  struct Case {
    const char* what;
    std::string body;
    V expected;
  } cases[] = {
      {"paragraphs, an empty one included", P(R("A")) + "<w:p/>" + P(R("B")), {"A", "", "B"}},
      {"a line break splits", P(R("x") + "<w:r><w:br/></w:r>" + R("y")), {"x", "y"}},
      {"a page break does not", P(R("x") + "<w:r><w:br w:type=\"page\"/></w:r>" + R("y")), {"xy"}},
      {"a column break does not", P(R("x") + "<w:r><w:br w:type=\"column\"/></w:r>" + R("y")), {"xy"}},
      {"carriage return element", P(R("x") + "<w:r><w:cr/></w:r>" + R("y")), {"x", "y"}},
      {"tab and hyphen", P(R("a") + "<w:r><w:tab/></w:r>" + R("b") + "<w:r><w:noBreakHyphen/></w:r>" + R("c")),
       {"a\tb-c"}},
      {"table row with an empty cell",
       "<w:tbl><w:tr><w:tc>" + P(R("1")) + "</w:tc><w:tc><w:p/></w:tc><w:tc>" + P(R("3")) + "</w:tc></w:tr></w:tbl>",
       {"1\t\t3"}},
      {"tab inside a cell becomes a space, cell lines are joined",
       "<w:tbl><w:tr><w:tc>" + P(R("a") + "<w:r><w:tab/></w:r>" + R("b")) + "<w:p/>" + P(R("c")) +
           "</w:tc></w:tr><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>",
       {"a b c", ""}},
      {"nested table inside a cell",
       "<w:tbl><w:tr><w:tc><w:tbl><w:tr><w:tc>" + P(R("in1")) + "</w:tc><w:tc>" + P(R("in2")) +
           "</w:tc></w:tr></w:tbl></w:tc><w:tc>" + P(R("out")) + "</w:tc></w:tr></w:tbl>",
       {"in1 in2\tout"}},
      {"text box after its paragraph",
       P(R("before") + "<w:r><w:drawing><w:txbxContent>" + P(R("box")) + "</w:txbxContent></w:drawing></w:r>"),
       {"before", "box"}},
      {"ruby text comes before its base",
       P("<w:r><w:ruby><w:rt><w:r><w:t>かん</w:t></w:r></w:rt><w:rubyBase><w:r><w:t>漢</w:t></w:r></w:rubyBase>"
         "</w:ruby></w:r>"),
       {"かん漢"}},
      {"field result without its code",
       P("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>"
         "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
         R("7") + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"),
       {"7"}},
      {"tracked changes", P("<w:del><w:r><w:delText>old</w:delText></w:r></w:del><w:ins>" + R("new") + "</w:ins>"),
       {"new"}},
      {"properties are skipped", P("<w:pPr><w:rPr><w:t>no</w:t></w:rPr></w:pPr>" + R("yes")), {"yes"}},
      {"alternate content read once",
       P("<mc:AlternateContent><mc:Choice Requires=\"wps\">" + R("modern") + "</mc:Choice><mc:Fallback>" +
         R("legacy") + "</mc:Fallback></mc:AlternateContent>"),
       {"modern"}},
      {"block-level alternate content and wrappers",
       "<mc:AlternateContent><mc:Choice>" + P(R("c")) + "</mc:Choice><mc:Fallback>" + P(R("f")) +
           "</mc:Fallback></mc:AlternateContent><w:sdt><w:sdtPr><w:t>x</w:t></w:sdtPr><w:sdtContent>" + P(R("s")) +
           "</w:sdtContent></w:sdt><w:sectPr/>",
       {"c", "s"}},
      {"whitespace-only text needs xml:space preserve",
       P("<w:r><w:t>a</w:t></w:r><w:r><w:t> </w:t></w:r><w:r><w:t xml:space=\"preserve\"> </w:t></w:r>"
         "<w:r><w:t>b</w:t></w:r>"),
       {"a b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(WordLines(WordPackage(c.body)), c.expected) << c.what;
}

TEST(DocxText, FootnotesAndCommentsWithPrefixes) {
  std::string footnotes =
      "<w:footnote w:type=\"separator\" w:id=\"-1\">" + P(R("sep")) +
      "</w:footnote><w:footnote w:type=\"continuationSeparator\" w:id=\"0\">" + P(R("cont")) +
      "</w:footnote><w:footnote w:id=\"1\">" + P(R("note one")) + "<w:p/>" + P(R("more")) +
      "</w:footnote><w:footnote w:id=\"2\"><w:p/></w:footnote>";
  std::string comments = "<w:comment w:id=\"0\">" + P(R("check this")) + "</w:comment>";
  EXPECT_EQ(WordLines(WordPackage(P(R("body")), footnotes, comments)),
            (V{"body", "[脚注] note one", "[脚注] more", "[コメント] check this"}));
  // Only the separators: no footnote line at all.
  std::string only_separators = "<w:footnote w:type=\"separator\">" + P(R("s")) +
                                "</w:footnote><w:footnote w:type=\"continuationNotice\">" + P(R("n")) + "</w:footnote>";
  EXPECT_EQ(WordLines(WordPackage(P(R("b")), only_separators)), (V{"b"}));
}

TEST(DocxText, PartNameCaseAndProgress) {
  std::string path = TempPath("case.docx");
  WriteZip(path, WordPackage(P(R("read")), "", "", "Word/Document.xml"));
  std::vector<double> reported;
  auto lines = OfficeText::Lines(path, 1, false, [&](double f) { reported.push_back(f); });
  EXPECT_EQ(ReadAll(*lines), (V{"read"}));
  EXPECT_EQ(reported, (std::vector<double>{0.2, 0.8, 1.0}));
}

TEST(DocxText, InternalEntitiesExpandButNothingIsFetched) {
  std::string doc = std::string("<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY co \"Tarnik\">"
                                "<!ENTITY ext SYSTEM \"file:///etc/hostname\">]><w:document xmlns:w=\"") +
                    testing::kWordNs + "\"><w:body>" + P("<w:r><w:t>&co; Ltd</w:t></w:r>") + "</w:body></w:document>";
  EXPECT_EQ(WordLines({{"word/document.xml", doc}}), (V{"Tarnik Ltd"}));

  // A reference to the external entity never reads the file.
  std::string hostname = testing::ReadFile("/etc/hostname");
  std::string with_ext = doc;
  with_ext.replace(with_ext.find("&co; Ltd"), 8, "&ext;");
  std::string path = TempPath("ext.docx");
  WriteZip(path, {{"word/document.xml", with_ext}});
  try {
    auto lines = OfficeText::Lines(path, 1, false, nullptr);
    for (const auto& l : ReadAll(*lines)) {
      if (!hostname.empty()) {
        EXPECT_EQ(l.find(hostname.substr(0, hostname.find('\n'))), std::string::npos);
      }
    }
  } catch (const OfficeRejectedException&) {
    // Refusing the part is just as safe.
  }
}

TEST(DocxText, EntityBombIsRefusedAsDamage) {
  std::string dtd = "<!DOCTYPE w:document [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
  std::string prev = "a";
  for (int i = 0; i < 9; ++i) {
    std::string name = "l" + std::to_string(i);
    dtd += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&" + prev + ";";
    dtd += "\">";
    prev = name;
  }
  dtd += "]>";
  std::string doc = "<?xml version=\"1.0\"?>" + dtd + "<w:document xmlns:w=\"" + testing::kWordNs + "\"><w:body>" +
                    P("<w:r><w:t>&" + prev + ";</w:t></w:r>") + "</w:body></w:document>";
  std::string path = TempPath("bomb.docx");
  WriteZip(path, {{"word/document.xml", doc}});
  auto lines = OfficeText::Lines(path, 1, false, nullptr);
  EXPECT_THROW(ReadAll(*lines), OfficeRejectedException);
}

TEST(DocxText, DamageBecomesTheRefusal) {
  struct Case {
    const char* what;
    testing::Entries package;
    std::string inside;  // expected within the parentheses
  } cases[] = {
      {"no body", {{"word/document.xml", std::string("<w:document xmlns:w=\"") + testing::kWordNs + "\"/>"}},
       "word/document.xml has no body"},
      {"no document part", {{"word/other.xml", "<x/>"}}, "word/document.xml has no body"},
      {"malformed body", {{"word/document.xml", "<w:document><w:body><w:p></w:body>"}}, "word/document.xml: "},
      {"malformed footnotes",
       {{"word/document.xml", WordPackage(P(R("x")))[1].second}, {"word/footnotes.xml", "<a><b></a>"}},
       "word/footnotes.xml: "},
  };
  for (const auto& c : cases) {
    std::string path = TempPath("bad.docx");
    WriteZip(path, c.package);
    auto lines = OfficeText::Lines(path, 1, false, nullptr);
    try {
      ReadAll(*lines);
      ADD_FAILURE() << c.what << ": no refusal";
    } catch (const OfficeRejectedException& e) {
      EXPECT_EQ(e.English().rfind("bad.docx is damaged and cannot be read (", 0), 0u) << e.English();
      EXPECT_NE(e.English().find(c.inside), std::string::npos) << c.what << ": " << e.English();
      EXPECT_EQ(e.Japanese().rfind("bad.docx は壊れているので読めません（", 0), 0u) << e.Japanese();
      EXPECT_TRUE(e.Inner() != nullptr);
    }
  }
}

}  // namespace
}  // namespace tarnik::core::documents
