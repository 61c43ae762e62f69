/*
 * Builds small Word packages from XML strings, reads them through OfficeText and compares the
 * lines or the refusal. P and R make paragraphs and runs, WordLines does the whole round trip for
 * the plain cases, and tests that need a progress callback, altered bytes or an exception open the
 * file themselves. Reading is lazy, so damage shows up while ReadAll draws lines rather than when
 * the sequence is made.
 */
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

// The argument is pasted in as XML, so it may be runs or any other inline markup.
std::string P(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }
// Marks the text xml:space="preserve" so that blanks survive; cases about insignificant white
// space write their own w:t. The text is not escaped.
std::string R(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }

// Writes the package to a temporary file and returns all its lines. Content errors come out of
// ReadAll.
V WordLines(const testing::Entries& package) {
  std::string path = TempPath("doc.docx");
  WriteZip(path, package);
  auto lines = OfficeText::Lines(path, 1, false, nullptr);
  return ReadAll(*lines);
}

// Each row pairs a body with the exact lines it must give, empty ones included. In the table with
// an empty cell, the cells "1", "" and "3" are joined by two TABs, while a row whose one cell is
// empty still gives an empty line. Ruby text precedes its base because the walk follows document
// order and rt comes first.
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
  // A fresh package is written for each case, and the label tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(WordLines(WordPackage(c.body)), c.expected) << c.what;
}

// Covers the order of body, footnotes and comments as well as the prefixes. The two separator
// notes are dropped by their type, and note 2 yields nothing because its one paragraph is empty.
// Note 1 gives two prefixed lines, its empty middle paragraph being left out.
TEST(DocxText, FootnotesAndCommentsWithPrefixes) {
  std::string footnotes =
      "<w:footnote w:type=\"separator\" w:id=\"-1\">" + P(R("sep")) +
      "</w:footnote><w:footnote w:type=\"continuationSeparator\" w:id=\"0\">" + P(R("cont")) +
      "</w:footnote><w:footnote w:id=\"1\">" + P(R("note one")) + "<w:p/>" + P(R("more")) +
      "</w:footnote><w:footnote w:id=\"2\"><w:p/></w:footnote>";
  // Comments have no separator types, so each one is read.
  std::string comments = "<w:comment w:id=\"0\">" + P(R("check this")) + "</w:comment>";
  EXPECT_EQ(WordLines(WordPackage(P(R("body")), footnotes, comments)),
            (V{"body", "[脚注] note one", "[脚注] more", "[コメント] check this"}));
  // Only the separators: no footnote line at all.
  std::string only_separators = "<w:footnote w:type=\"separator\">" + P(R("s")) +
                                "</w:footnote><w:footnote w:type=\"continuationNotice\">" + P(R("n")) + "</w:footnote>";
  // Notes that are separators must leave no trace, not even a bare prefix.
  EXPECT_EQ(WordLines(WordPackage(P(R("b")), only_separators)), (V{"b"}));
}

TEST(DocxText, PartNameCaseAndProgress) {
  std::string path = TempPath("case.docx");
  // The part is stored as "Word/Document.xml", so the exact lookup misses and the one that ignores
  // case has to find it.
  WriteZip(path, WordPackage(P(R("read")), "", "", "Word/Document.xml"));
  std::vector<double> reported;
  auto lines = OfficeText::Lines(path, 1, false, [&](double f) { reported.push_back(f); });
  EXPECT_EQ(ReadAll(*lines), (V{"read"}));
  // 0.2 follows the parsing of the body, 0.8 its last node and 1.0 the end of the comments. The
  // exact list also shows that no step is reported twice.
  EXPECT_EQ(reported, (std::vector<double>{0.2, 0.8, 1.0}));
}

TEST(DocxText, InternalEntitiesExpandButNothingIsFetched) {
  // Declares one internal and one external entity, but the text refers only to the internal one,
  // so a mere external declaration must do no harm.
  std::string doc = std::string("<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY co \"Tarnik\">"
                                "<!ENTITY ext SYSTEM \"file:///etc/hostname\">]><w:document xmlns:w=\"") +
                    testing::kWordNs + "\"><w:body>" + P("<w:r><w:t>&co; Ltd</w:t></w:r>") + "</w:body></w:document>";
  EXPECT_EQ(WordLines({{"word/document.xml", doc}}), (V{"Tarnik Ltd"}));

  // A reference to an external entity never reads the file it names: a file
  // of this test's own, so the outcome never depends on the machine.
  const std::string marker = TempPath("marker.txt");
  testing::WriteFile(marker, "zkt-external-entity-marker");
  std::string with_ext = doc;
  // The lengths 20 and 8 are those of the strings searched for. Changing either literal in the
  // document means changing its length here, or the replacement would cut into the markup.
  with_ext.replace(with_ext.find("file:///etc/hostname"), 20, "file://" + marker);
  with_ext.replace(with_ext.find("&co; Ltd"), 8, "[&ext;] Ltd");
  // The brackets prove that the text around the reference was read while the reference itself
  // added nothing. Had the file been fetched, the marker would stand between them.
  EXPECT_EQ(WordLines({{"word/document.xml", with_ext}}), (V{"[] Ltd"}));
}

// Each level names the one before it ten times, so after nine levels l8 stands for 10^9 copies of
// a, though the document itself stays tiny. The parse must end in a refusal instead of expanding
// it.
TEST(DocxText, EntityBombIsRefusedAsDamage) {
  std::string dtd = "<!DOCTYPE w:document [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
  std::string prev = "a";
  for (int i = 0; i < 9; ++i) {
    std::string name = "l" + std::to_string(i);
    dtd += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&" + prev + ";";
    dtd += "\">";
    // The next level refers to this one, and after the loop prev names the outermost entity, which
    // the paragraph uses.
    prev = name;
  }
  dtd += "]>";
  std::string doc = "<?xml version=\"1.0\"?>" + dtd + "<w:document xmlns:w=\"" + testing::kWordNs + "\"><w:body>" +
                    P("<w:r><w:t>&" + prev + ";</w:t></w:r>") + "</w:body></w:document>";
  std::string path = TempPath("bomb.docx");
  WriteZip(path, {{"word/document.xml", doc}});
  auto lines = OfficeText::Lines(path, 1, false, nullptr);
  // Only ReadAll is inside the check, so making the sequence must not throw.
  EXPECT_THROW(ReadAll(*lines), OfficeRejectedException);
}

// The archive's directory can lie about a part's size: what is inflated is
// counted as it is read, and the directory's own claim refuses early.
TEST(DocxText, PartSizesAreCheckedAsDeclaredAndAsRead) {
  // 9,437,184 spaces deflate to very little, which puts the part far above the allowed ratio
  // whatever size is declared.
  const std::string body = std::string(9u << 20, ' ') + P(R("x"));
  // Entry 1 of the package is the document part; the other entries are left out so that the
  // archive holds a single file.
  const std::string document = WordPackage(body)[1].second;
  const std::string clean = TempPath("sized.docx");
  WriteZip(clean, {{"word/document.xml", document}});
  const std::string bytes = testing::ReadFile(clean);
  // The uncompressed size in the local header (offset 22) and in the
  // central directory's entry (offset 24).
  auto with_size = [&](uint32_t size) {
    std::string patched = bytes;
    // With one entry in the archive, the first match of each signature is the header wanted.
    const size_t local = patched.find("PK\x03\x04");
    const size_t central = patched.find("PK\x01\x02");
    // Both copies get the same value, so the two headers agree with each other. It is written low
    // byte first, as ZIP stores it: 1000 becomes E8 03 00 00.
    for (size_t at : {local + 22, central + 24})
      for (int i = 0; i < 4; ++i) patched[at + i] = static_cast<char>(size >> (8 * i));
    return patched;
  };
  struct Case {
    const char* what;
    // 100 << 20 is 104,857,600, above the limit of 67,108,864, so the claim alone refuses the
    // part. 1000 passes that check, and the refusal must come from counting the bytes actually
    // inflated.
    uint32_t declared;
    std::string inside;
  } cases[] = {
      {"declared beyond the largest part", 100u << 20,
       "word/document.xml: the part inflates to more than 67,108,864 bytes, more than this reader loads as a whole"},
      {"declared small, inflating far more", 1000, "word/document.xml: the part inflates to more than 100 times"},
  };
  for (const auto& c : cases) {
    const std::string path = TempPath("lying.docx");
    testing::WriteFile(path, with_size(c.declared));
    auto lines = OfficeText::Lines(path, 1, false, nullptr);
    try {
      ReadAll(*lines);
      // Reached when nothing was thrown. An exception of another type is not caught here and fails
      // the test as well.
      ADD_FAILURE() << c.what << ": converted";
    } catch (const OfficeRejectedException& e) {
      EXPECT_NE(e.English().find(c.inside), std::string::npos) << c.what << ": " << e.English();
    }
  }
}

// A long document whose XML deflates as real text does converts, also
// beyond the size from which the ratio is looked at.
TEST(DocxText, ALargePartOfOrdinaryTextConverts) {
  std::string body;
  // A fixed seed gives the same document on every run, so a failure can be repeated.
  uint64_t state = 12345;
  V expected;
  // 17 << 19 is 8,912,896 bytes, or 8.5 MiB. The size is close to that of the run of spaces
  // refused elsewhere, so what differs is how well the content deflates.
  while (body.size() < (17u << 19)) {
    std::string text;
    for (int w = 0; w < 12; ++w) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // Takes the high 24 bits, which vary better than the low ones in such a generator. Numbers
      // of up to eight digits compress only moderately. The last word gets no blank, so the line
      // matches expected exactly.
      text += std::to_string(state >> 40) + (w == 11 ? "" : " ");
    }
    body += P(R(text));
    expected.push_back(text);
  }
  // Comparing all lines also shows that nothing is lost or reordered in a long body.
  EXPECT_EQ(WordLines(WordPackage(body)), expected);
}

// Whatever goes wrong inside a part must reach the caller as one kind of exception, with the file
// name, the part and the cause in its message. A missing document part and a missing body share a
// message because the reader treats them alike. The malformed footnotes are met only after the
// good body has been read, so that case depends on reading to the end.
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
      // An error libxml2 reports while the tree stays "well-formed".
      {"undeclared namespace prefix",
       {{"word/document.xml", "<w:document><w:body>" + P(R("x")) + "</w:body></w:document>"}},
       "word/document.xml: Namespace prefix w on document is not defined"},
      {"a part that inflates hundreds of times its stored size",
       {{"word/document.xml", WordPackage(std::string(9u << 20, ' ') + P(R("x")))[1].second}},
       "word/document.xml: the part inflates to more than 100 times its stored size ("},
  };
  for (const auto& c : cases) {
    // The name matters: both expected messages begin with it.
    std::string path = TempPath("bad.docx");
    WriteZip(path, c.package);
    auto lines = OfficeText::Lines(path, 1, false, nullptr);
    try {
      ReadAll(*lines);
      ADD_FAILURE() << c.what << ": no refusal";
    } catch (const OfficeRejectedException& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The opening
      // is compared in both languages, while the cause is looked for in the English text.
      EXPECT_EQ(e.English().rfind("bad.docx is damaged and cannot be read (", 0), 0u) << e.English();
      EXPECT_NE(e.English().find(c.inside), std::string::npos) << c.what << ": " << e.English();
      EXPECT_EQ(e.Japanese().rfind("bad.docx は壊れているので読めません（", 0), 0u) << e.Japanese();
      // The original error stays attached to the refusal.
      EXPECT_TRUE(e.Inner() != nullptr);
    }
  }
}

}  // namespace
}  // namespace tarnik::core::documents
