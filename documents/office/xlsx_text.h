// Excel workbooks (SpreadsheetML packages) as text lines: one line per row
// with a non-empty cell, "Sheet!row", a TAB, then the cells joined by TABs,
// each cell as the spreadsheet displays it (or as stored, with raw cells).
// Worksheets are streamed, so memory holds one row, the shared strings and
// the format list, whatever the sheet's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/office/excel_number_format.h"
#include "documents/office/line_sequence.h"
#include "documents/office/xml_part.h"

namespace tarnik::core::documents {

class XlsxText {
 public:
  // The last column a worksheet can have (XFD).
  static constexpr int kMaxColumn = 16384;
  // The longest line a row may make. Every cell copies its shared string, so
  // a few kilobytes of workbook can otherwise ask for gigabytes per row.
  static constexpr size_t kMaxRowBytes = 64u << 20;

  struct Sheet {
    std::string Name;
    std::string Part;
    bool operator==(const Sheet&) const = default;
    std::string ToString() const { return "Sheet { Name = " + Name + ", Part = " + Part + " }"; }
  };

  struct WorkbookInfo {
    std::vector<Sheet> sheets;
    bool date1904 = false;
  };

  // archive must outlive the sequence. Malformed parts, a document type
  // declaration in any part, a cell beyond column XFD and a row whose line
  // would pass kMaxRowBytes raise InvalidDataError. A worksheet part listed
  // for several sheets is read once, for the first of them. After a failure
  // every later call raises the same failure.
  static LineSequencePtr Lines(const ZipArchive& archive, bool raw, ProgressCallback progress);

  static const ZipArchive::Entry* Entry(const ZipArchive& archive, std::string_view name) {
    return archive.FindFoldingCase(name);
  }
  static WorkbookInfo Workbook(const ZipArchive& archive);
  static std::vector<std::string> SharedStrings(const ZipArchive& archive);
  static std::vector<std::string> Styles(const ZipArchive& archive);

  // With the reader on an "si" or "is" element: its text without phonetic
  // runs; the reader is left on the element's end.
  static void RichText(XmlPartReader& reader, std::string& out);
  // With the reader on a "c" element: the cell's displayed text; the reader is
  // left on the cell's end.
  // plans, when given, are the formats compiled once (same order).
  static void CellValue(XmlPartReader& reader, const std::vector<std::string>& shared_strings,
                        const std::vector<std::string>& formats, bool date1904, bool raw, std::string& out,
                        const std::vector<ExcelNumberFormat::Plan>* plans = nullptr);
  // Column number of a reference ("C5" -> 3); nothing without leading
  // letters. A column beyond XFD gives kMaxColumn + 1.
  static std::optional<int> ColumnOf(std::string_view reference);
  // CR LF, LF, CR and TAB each become one space, so that a cell never breaks
  // the line or adds a column.
  static void Flatten(std::string& text);
};

}  // namespace tarnik::core::documents
