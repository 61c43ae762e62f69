/*
 * Checks the text lines made from workbooks, mostly end to end: a case builds a small package,
 * writes it as a zip to a temporary path and reads it back through OfficeText. That outer layer
 * reports damage as OfficeRejectedException, while the tests that open the archive themselves see
 * InvalidDataError or call the parsing steps directly. Expected lines spell out their TABs, so an
 * empty column between two values shows as two TABs in a row.
 */
#include "documents/office/xlsx_text.h"

#include <gtest/gtest.h>

#include "documents/office/office_text.h"
#include "documents/office/test_support.h"
#include "runtime/errors.h"

namespace tarnik::core::documents {
namespace {

using testing::ExcelPackage;
using testing::ReadAll;
using testing::SheetSpec;
using testing::TempPath;
using testing::WriteZip;
using V = std::vector<std::string>;

// progress, when given, collects the reported values in order and must outlive the reading, since
// the lambda keeps the bare pointer.
V ExcelLines(const testing::Entries& package, bool raw = false, std::vector<double>* progress = nullptr) {
  std::string path = TempPath("book.xlsx");
  WriteZip(path, package);
  auto lines = OfficeText::Lines(path, 2, raw, [progress](double f) {
    if (progress) progress->push_back(f);
  });
  return ReadAll(*lines);
}

// The fields are set by position: the sheet's name, the target relative to xl/, the same part's
// path in the zip, and the rows. Sheets of one package need different n, or their parts would
// share a path.
SheetSpec Sheet(const std::string& name, const std::string& rows, int n = 1) {
  std::string entry = "xl/worksheets/sheet" + std::to_string(n) + ".xml";
  return {name, "worksheets/sheet" + std::to_string(n) + ".xml", entry, rows};
}

// Styles: index 0 General, 1 built-in date 14, 2 custom 164 "0.0%".
const std::string kStyles =
    "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.0%\"/></numFmts>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"14\"/></cellStyleXfs>"
    "<cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\" applyNumberFormat=\"1\"/><xf numFmtId=\"164\"/>"
    "</cellXfs>";

// C5 after A5 leaves column 2 empty, hence the two TABs before the 3. The unnumbered row after an
// empty row 9 becomes 10, since rows without output are counted too.
TEST(XlsxText, RowsAndCells) {
  struct Case {
    const char* what;
    std::string rows;
    V expected;
  } cases[] = {
      {"references place cells",
       "<row r=\"5\"><c r=\"A5\" t=\"s\"><v>0</v></c><c r=\"C5\"><v>3</v></c></row>", {"Data!5\tx\t\t3"}},
      {"no references: consecutive columns and rows",
       "<row><c><v>1</v></c><c><v>2</v></c></row><row><c t=\"s\"><v>0</v></c></row><row r=\"9\"/><row>"
       "<c><v>4</v></c></row>",
       {"Data!1\t1\t2", "Data!2\tx", "Data!10\t4"}},
      {"line ends and tabs flattened",
       "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a\nb\r\nc\rd\te</t></is></c></row>", {"Data!1\ta b c d e"}},
      {"booleans, errors, texts and dates as stored",
       "<row r=\"2\"><c t=\"b\"><v>1</v></c><c t=\"b\"><v>0</v></c><c t=\"b\"><v>x</v></c><c t=\"e\"><v>#DIV/0!</v>"
       "</c><c t=\"str\"><f>A1</f><v>res</v></c><c t=\"d\"><v>2024-05-01T00:00:00</v></c></row>",
       {"Data!2\tTRUE\tFALSE\tx\t#DIV/0!\tres\t2024-05-01T00:00:00"}},
      {"a formula without value still takes its column",
       "<row r=\"3\"><c r=\"A3\"><f>1+1</f></c><c><v>7</v></c></row>", {"Data!3\t\t7"}},
      {"empty rows and cells give nothing",
       "<row r=\"1\"><c r=\"A1\"/><c r=\"B1\" t=\"s\"/></row><row r=\"2\"></row>", {}},
      {"shared string index out of range or bad",
       "<row r=\"1\"><c t=\"s\"><v>99</v></c><c t=\"s\"><v>-1</v></c><c t=\"s\"><v>z</v></c><c><v>1</v></c></row>",
       {"Data!1\t\t\t\t1"}},
      {"a later cell in the same column replaces",
       "<row r=\"1\"><c r=\"B1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row>", {"Data!1\t\t2"}},
      {"numbers that do not parse come as written", "<row r=\"1\"><c><v> 1e3 </v></c><c><v>abc</v></c></row>",
       {"Data!1\t1000\tabc"}},
      {"lower-case references", "<row r=\"1\"><c r=\"b1\"><v>1</v></c></row>", {"Data!1\t\t1"}},
  };
  // The cases share one string table with "x" at index 0, so index 99 is out of range.
  for (const auto& c : cases)
    EXPECT_EQ(ExcelLines(ExcelPackage({Sheet("Data", c.rows)}, {"<t>x</t>"})), c.expected) << c.what;
}

TEST(XlsxText, NumberFormatsAndRawCells) {
  // The third cell names style 9, but kStyles has three cell formats, 0 to 2, so the value is
  // shown as General.
  std::string rows =
      "<row r=\"1\"><c s=\"1\"><v>45292</v></c><c s=\"2\"><v>0.256</v></c><c s=\"9\"><v>0.5</v></c><c><v>1.5</v>"
      "</c></row>";
  auto package = ExcelPackage({Sheet("S", rows)}, {}, kStyles);
  EXPECT_EQ(ExcelLines(package), (V{"S!1\t2024/1/1\t25.6%\t0.5\t1.5"}));
  EXPECT_EQ(ExcelLines(package, true), (V{"S!1\t45292\t0.256\t0.5\t1.5"}));
  // The 1904 system only with date1904 written "1" or "true".
  auto book1904 = ExcelPackage({Sheet("S", "<row r=\"1\"><c s=\"1\"><v>0</v></c></row>")}, {}, kStyles,
                               "<workbookPr date1904=\"true\"/>");
  EXPECT_EQ(ExcelLines(book1904), (V{"S!1\t1904/1/1"}));
  auto capitals = ExcelPackage({Sheet("S", "<row r=\"1\"><c s=\"1\"><v>1</v></c></row>")}, {}, kStyles,
                               "<workbookPr date1904=\"TRUE\"/>");
  // The capitals are not recognised, so serial 1 is counted in the default system, where it is 1
  // January 1900.
  EXPECT_EQ(ExcelLines(capitals), (V{"S!1\t1900/1/1"}));
}

// String 0 is split over two runs that must be joined with the leading space kept, while the
// reading in rPh is left out. String 2 is empty but holds its place in the table, and its cell
// shows as two TABs.
TEST(XlsxText, SharedStringsWithoutPhoneticRuns) {
  std::vector<std::string> shared = {
      "<r><t>東京</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\"> 都</t></r><rPh sb=\"0\" eb=\"2\"><t>トウキョウ"
      "</t></rPh><phoneticPr fontId=\"1\"/>",
      "<t>plain</t>", ""};
  auto package = ExcelPackage(
      {Sheet("S", "<row r=\"1\"><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>2</v></c>"
                  "<c t=\"s\"><v>1</v></c></row>")},
      shared);
  EXPECT_EQ(ExcelLines(package), (V{"S!1\t東京 都\tplain\t\tplain"}));
}

TEST(XlsxText, SheetsInOrderWithProgress) {
  // Gone has no part in the package and is passed over. Two gives its target from the package
  // root, with a leading slash. Empty has a part but no rows.
  auto package = ExcelPackage({Sheet("One", "<row r=\"1\"><c><v>1</v></c></row>", 1),
                               {"Gone", "worksheets/missing.xml", "", ""},
                               {"Two", "/xl/worksheets/sheet2.xml", "xl/worksheets/sheet2.xml",
                                "<row r=\"1\"><c><v>2</v></c></row>"},
                               Sheet("Empty", "", 3)});
  std::vector<double> progress;
  EXPECT_EQ(ExcelLines(package, false, &progress), (V{"One!1\t1", "Two!1\t2"}));
  // One report for each part read, the one without rows included; Gone adds none.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_LT(progress[0], progress[1]);
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

// A workbook that lists one worksheet part many times gets it read once,
// under the first sheet's name; a line end or TAB in a sheet name would
// break the line or add a column, so each becomes a space.
TEST(XlsxText, EachPartOnceAndSheetNamesThatCannotBreakTheLine) {
  // The line end and the TAB are written as character references, because an XML parser turns
  // literal ones in an attribute into spaces by itself and Flatten would have nothing to do.
  std::vector<SheetSpec> sheets = {Sheet("Data&#10;1&#9;x", "<row r=\"1\"><c><v>1</v></c></row>", 1)};
  for (int i = 0; i < 1000; ++i)
    sheets.push_back({"Again" + std::to_string(i), "worksheets/sheet1.xml", "", ""});
  // Differs from the first target only in case, and so leads to the same archive entry.
  sheets.push_back({"Cased", "WORKSHEETS/sheet1.xml", "", ""});
  sheets.push_back(Sheet("CR&#13;&#10;LF", "<row r=\"2\"><c><v>2</v></c></row>", 2));
  std::vector<double> progress;
  EXPECT_EQ(ExcelLines(ExcelPackage(sheets), false, &progress), (V{"Data 1 x!1\t1", "CR LF!2\t2"}));
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

// Every cell copies its shared string: a row whose line would pass the limit
// is refused instead of being built, and the failure stays.
TEST(XlsxText, ARowBeyondTheLineLimitIsRefused) {
  std::string row = "<row r=\"3\">";
  // kMaxRowBytes is 64 MiB and the shared string 1 MiB, so this makes 65 cells. The limit is
  // passed at the 64th: the strings alone then fill 64 MiB, and the prefix and TABs come on top.
  const size_t cells = XlsxText::kMaxRowBytes / (1u << 20) + 1;
  for (size_t i = 0; i < cells; ++i) row += "<c t=\"s\"><v>0</v></c>";
  row += "</row>";
  const std::string path = TempPath("wide.xlsx");
  WriteZip(path, ExcelPackage({Sheet("S", "<row r=\"1\"><c><v>1</v></c></row>" + row)},
                              {"<t>" + std::string(1u << 20, 'w') + "</t>"}));
  auto lines = OfficeText::Lines(path, 2, false, nullptr);
  std::string line;
  // Row 1 is delivered before row 3 is looked at, as rows are streamed.
  ASSERT_TRUE(lines->Next(line));
  EXPECT_EQ(line, "S!1\t1");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      lines->Next(line);
      ADD_FAILURE() << "attempt " << attempt << ": a line of " << line.size() << " bytes";
    } catch (const OfficeRejectedException& e) {
      EXPECT_NE(e.English().find("xl/worksheets/sheet1.xml: row 3 makes a line of more than 67,108,864 bytes"),
                std::string::npos)
          << e.English();
    }
  }
}

// A failure of the workbook part is raised again on every later call, never
// followed by a clean end as if the workbook had no sheets.
TEST(XlsxText, AFailureStaysFailed) {
  const std::string path = TempPath("broken.xlsx");
  // The XML ends with its elements still open, so reading it fails while the sequence sets itself
  // up on the first call.
  WriteZip(path, {{"xl/workbook.xml", "<workbook><sheets>"}});
  const auto archive = ZipArchive::Open(path, kOfficePackage);
  auto lines = XlsxText::Lines(*archive, false, nullptr);
  std::string line;
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_THROW(lines->Next(line), InvalidDataError) << attempt;
}

TEST(XlsxText, ColumnsAndFlatten) {
  EXPECT_EQ(XlsxText::ColumnOf("A1"), 1);
  EXPECT_EQ(XlsxText::ColumnOf("Z9"), 26);
  EXPECT_EQ(XlsxText::ColumnOf("AA1"), 27);
  // 24 * 676 + 6 * 26 + 4 = 16384, the last column. One letter further gives 16385, the value that
  // stands for any column beyond it, however long the reference.
  EXPECT_EQ(XlsxText::ColumnOf("xfd1"), 16384);
  EXPECT_EQ(XlsxText::ColumnOf("XFE1"), 16385);
  EXPECT_EQ(XlsxText::ColumnOf("ZZZZZZZZZZZZ1"), 16385);
  EXPECT_EQ(XlsxText::ColumnOf("1"), std::nullopt);
  EXPECT_EQ(XlsxText::ColumnOf(""), std::nullopt);
  std::string text = "a\r\nb\nc\rd\te";
  XlsxText::Flatten(text);
  EXPECT_EQ(text, "a b c d e");
}

// Two checks for each package: the outer message names the file as damaged, and the text in inside
// shows that the refusal came for the expected reason.
TEST(XlsxText, RefusalsAsDamage) {
  struct Case {
    const char* what;
    testing::Entries package;
    std::string inside;
  } cases[] = {
      {"a DTD in a sheet",
       {{"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"r1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
        {"xl/workbook.xml", std::string("<workbook xmlns:r=\"") + testing::kRelNs + "\"><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>"},
        {"xl/worksheets/sheet1.xml",
         "<?xml version=\"1.0\"?><!-- c --><!DOCTYPE w [<!ENTITY e \"x\">]><worksheet><sheetData><row><c "
         "t=\"inlineStr\"><is><t>&e;</t></is></c></row></sheetData></worksheet>"}},
       "document type declaration"},
      {"a DTD in the workbook",
       {{"xl/workbook.xml", "<!DOCTYPE workbook SYSTEM \"http://example.invalid/x.dtd\"><workbook/>"}},
       "document type declaration"},
      {"malformed sheet", ExcelPackage({Sheet("S", "<row><c><v>1</v></row>")}), "xl/worksheets/sheet1.xml: "},
      {"a cell beyond XFD", ExcelPackage({Sheet("S", "<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>")}),
       "beyond the last column XFD"},
      {"no workbook part", {{"xl/other.xml", "<x/>"}}, "xl/workbook.xml is missing"},
  };
  for (const auto& c : cases) {
    std::string path = TempPath("bad.xlsx");
    WriteZip(path, c.package);
    auto lines = OfficeText::Lines(path, 2, false, nullptr);
    try {
      // The parts are read while the lines are pulled, so the refusal is expected here and not
      // when the sequence is made.
      ReadAll(*lines);
      ADD_FAILURE() << c.what << ": no refusal";
    } catch (const OfficeRejectedException& e) {
      EXPECT_EQ(e.English().rfind("bad.xlsx is damaged and cannot be read (", 0), 0u) << e.English();
      EXPECT_NE(e.English().find(c.inside), std::string::npos) << c.what << ": " << e.English();
    }
  }
}

TEST(XlsxText, WorkbookFacts) {
  std::string path = TempPath("facts.xlsx");
  // B and C are given no parts, yet Workbook lists them: it resolves names only, and missing parts
  // are dropped later, when the lines are set up.
  WriteZip(path, ExcelPackage({Sheet("A", "", 1), {"B", "/xl/worksheets/b.xml", "", ""},
                               {"C", "../c.xml", "", ""}},
                              {}, "", "<workbookPr date1904=\"1\"/>"));
  const auto archive = ZipArchive::Open(path, kOfficePackage);
  auto info = XlsxText::Workbook(*archive);
  EXPECT_TRUE(info.date1904);
  ASSERT_EQ(info.sheets.size(), 3u);
  EXPECT_EQ(info.sheets[0], (XlsxText::Sheet{"A", "xl/worksheets/sheet1.xml"}));
  EXPECT_EQ(info.sheets[1].Part, "xl/worksheets/b.xml");
  // The dot segments are kept as written, not resolved.
  EXPECT_EQ(info.sheets[2].Part, "xl/../c.xml");
  EXPECT_EQ(XlsxText::Styles(*archive), V{});
  EXPECT_EQ(XlsxText::SharedStrings(*archive), V{});
}

}  // namespace
}  // namespace tarnik::core::documents
