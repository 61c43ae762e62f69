/*
 * Turns an Excel workbook package into text lines that the caller pulls one at a time. The first
 * pull reads the sheet list, the shared strings and the cell formats; after that one worksheet
 * part at a time is streamed, and each cell is turned into text and placed by its column. Cells
 * refer to shared strings and formats by position, so both lists must keep file order. The parsing
 * steps leave the shared reader at a known place, which lets the loops over rows, cells and rich
 * text nest.
 */
#include "documents/office/xlsx_text.h"

#include <charconv>
#include <cmath>
#include <map>
#include <exception>
#include <memory>
#include <set>

#include "documents/office/excel_number_format.h"
#include "runtime/errors.h"
#include "runtime/number_format.h"
#include "runtime/strings.h"

namespace tarnik::core::documents {

namespace {

constexpr const char* kRelationshipsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A 32-bit decimal integer with optional surrounding white space and sign.
std::optional<int32_t> ParseInt(std::string_view text) {
  // from_chars takes no plus sign, so one is dropped here; the check after it keeps "+-5" from
  // passing as -5.
  text = Trim(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int32_t value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Culture-invariant floating-point text: sign, decimal point, exponent,
// surrounding white space, and the NaN and infinity words.
std::optional<double> ParseDouble(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves value unchanged when the number does not fit, so the result is worked out
  // from the text: "1e999" has no minus after the e and gives infinity, "-1e-999" has one and
  // gives negative zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is infinity, underflow zero, as the parsers of the format do.
    bool negative = text.front() == '-';
    size_t e = text.find_first_of("eE");
    bool big = e != std::string_view::npos && text.find('-', e) == std::string_view::npos;
    if (e == std::string_view::npos) big = true;
    return big ? (negative ? -HUGE_VAL : HUGE_VAL) : (negative ? -0.0 : 0.0);
  }
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::optional<int> XlsxText::ColumnOf(std::string_view reference) {
  int column = 0;
  size_t i = 0;
  // Letters count as digits of base 26 with A as 1 and no zero: "AA" is 1 * 26 + 1 = 27. Reading
  // stops at the first other character, so the row number is ignored.
  for (; i < reference.size(); ++i) {
    char c = reference[i];
    int letter;
    if (c >= 'A' && c <= 'Z') letter = c - 'A' + 1;
    else if (c >= 'a' && c <= 'z') letter = c - 'a' + 1;
    else break;
    // Past the last column the value sticks at kMaxColumn + 1, so a long run of letters cannot
    // overflow int.
    if (column <= kMaxColumn) column = column * 26 + letter;
    if (column > kMaxColumn) column = kMaxColumn + 1;
  }
  if (i == 0) return std::nullopt;
  return column;
}

void XlsxText::Flatten(std::string& text) {
  if (text.find_first_of("\r\n\t") == std::string::npos) return;
  size_t w = 0;
  for (size_t r = 0; r < text.size(); ++r) {
    char c = text[r];
    if (c == '\r' && r + 1 < text.size() && text[r + 1] == '\n') {
      text[w++] = ' ';
      ++r;
    } else if (c == '\r' || c == '\n' || c == '\t') {
      text[w++] = ' ';
    } else {
      text[w++] = c;
    }
  }
  text.resize(w);
}

XlsxText::WorkbookInfo XlsxText::Workbook(const ZipArchive& archive) {
  std::map<std::string, std::string> relationships;
  std::string id, target;
  if (auto rels = Entry(archive, "xl/_rels/workbook.xml.rels")) {
    XmlPartReader reader(archive, *rels);
    while (reader.Read()) {
      if (!reader.IsElement() || !reader.LocalNameIs("Relationship")) continue;
      if (!reader.Attribute("Id", id) || !reader.Attribute("Target", target)) continue;
      std::string part;
      // A target with a leading slash counts from the package root, others from xl/:
      // "/xl/worksheets/sheet2.xml" loses its slash, and "worksheets/sheet1.xml" becomes
      // "xl/worksheets/sheet1.xml".
      if (!target.empty() && target.front() == '/') {
        size_t k = target.find_first_not_of('/');
        part = k == std::string::npos ? std::string() : target.substr(k);
      } else {
        part = "xl/" + target;
      }
      relationships[id] = std::move(part);
    }
  }
  auto workbook = Entry(archive, "xl/workbook.xml");
  if (!workbook) throw InvalidDataError("xl/workbook.xml is missing");
  WorkbookInfo info;
  XmlPartReader reader(archive, *workbook);
  std::string value, name;
  while (reader.Read()) {
    if (!reader.IsElement()) continue;
    if (reader.LocalNameIs("workbookPr")) {
      info.date1904 = reader.Attribute("date1904", value) && (value == "1" || value == "true");
    } else if (reader.LocalNameIs("sheet")) {
      if (!reader.Attribute("name", name)) continue;
      // The id is looked up by namespace first, whatever its prefix; the literal name r:id serves
      // a file that does not bind the prefix to this namespace.
      if (!reader.AttributeNs("id", kRelationshipsNs, id) && !reader.Attribute("r:id", id)) continue;
      auto found = relationships.find(id);
      if (found == relationships.end()) continue;
      info.sheets.push_back({name, found->second});
    }
  }
  return info;
}

void XlsxText::RichText(XmlPartReader& reader, std::string& out) {
  // An empty element has no end of its own, so the loop below would run on into what follows it.
  if (reader.IsEmptyElement()) return;
  int depth = reader.Depth();
  bool more = reader.Read();
  while (more) {
    if (reader.IsEndElement() && reader.Depth() == depth) return;
    if (reader.IsElement()) {
      std::string_view name = reader.LocalName();
      if (name == "rPh" || name == "phoneticPr") {
        // Skip already moves on to the node after the skipped element, so reading again here would
        // lose that node.
        more = reader.Skip();
        continue;
      }
      if (name == "t") reader.AppendElementText(out);
    }
    more = reader.Read();
  }
}

std::vector<std::string> XlsxText::SharedStrings(const ZipArchive& archive) {
  std::vector<std::string> strings;
  auto part = Entry(archive, "xl/sharedStrings.xml");
  if (!part) return strings;
  XmlPartReader reader(archive, *part);
  while (reader.Read()) {
    if (!reader.IsElement() || !reader.LocalNameIs("si")) continue;
    std::string text;
    RichText(reader, text);
    // An empty string is stored too: cells name strings by position, and leaving one out would
    // shift the later ones.
    strings.push_back(std::move(text));
  }
  return strings;
}

std::vector<std::string> XlsxText::Styles(const ZipArchive& archive) {
  std::vector<std::string> formats;
  auto part = Entry(archive, "xl/styles.xml");
  if (!part) return formats;
  std::map<int, std::string> custom;
  bool in_cell_formats = false;
  XmlPartReader reader(archive, *part);
  std::string value, code;
  while (reader.Read()) {
    if (reader.IsEndElement()) {
      if (reader.LocalNameIs("cellXfs")) in_cell_formats = false;
      continue;
    }
    if (!reader.IsElement()) continue;
    std::string_view name = reader.LocalName();
    if (name == "numFmt") {
      if (!reader.Attribute("numFmtId", value)) continue;
      auto id = ParseInt(value);
      if (!id) continue;
      if (!reader.Attribute("formatCode", code)) code = "General";
      custom[*id] = code;
    } else if (name == "cellXfs") {
      // cellStyleXfs holds xf elements as well, and counting those would shift the indexes that
      // cells use. An empty cellXfs sends no end element, so the flag would stay set if it were
      // raised for one.
      if (!reader.IsEmptyElement()) in_cell_formats = true;
    } else if (name == "xf" && in_cell_formats) {
      int id = 0;
      if (reader.Attribute("numFmtId", value)) id = ParseInt(value).value_or(0);
      // Custom codes are looked up at this point, so a numFmt element must come before the cellXfs
      // that uses it. A custom code wins over a built-in one with the same id.
      auto found = custom.find(id);
      formats.push_back(found != custom.end() ? found->second : std::string(ExcelNumberFormat::BuiltInCode(id)));
    }
  }
  return formats;
}

void XlsxText::CellValue(XmlPartReader& reader, const std::vector<std::string>& shared_strings,
                         const std::vector<std::string>& formats, bool date1904, bool raw, std::string& out,
                         const std::vector<ExcelNumberFormat::Plan>* plans) {
  out.clear();
  char type[16] = "n";
  int style = 0;
  reader.ForEachAttribute([&](std::string_view name, std::string_view value) {
    if (name == "t") {
      // At most 15 characters are copied, which leaves room for the closing zero. A longer type
      // gets "?" in front, so its cut-off text cannot match a known type and the cell is handled
      // as a number.
      size_t n = std::min(value.size(), sizeof type - 1);
      value.copy(type, n);
      type[n] = 0;
      if (value.size() >= sizeof type) type[0] = '?';  // no known type is that long
    } else if (name == "s") {
      style = ParseInt(value).value_or(0);
    }
  });
  if (reader.IsEmptyElement()) return;

  // The stored value ("v") and the inline rich text ("is"), when present.
  std::string stored;
  bool has_stored = false;
  std::string inline_text;
  bool has_inline = false;
  int depth = reader.Depth();
  bool more = reader.Read();
  while (more) {
    if (reader.IsEndElement() && reader.Depth() == depth) break;
    if (reader.IsElement()) {
      std::string_view name = reader.LocalName();
      if (name == "v") {
        stored.clear();
        reader.AppendElementText(stored);
        has_stored = true;
      } else if (name == "is") {
        inline_text.clear();
        RichText(reader, inline_text);
        has_inline = true;
      } else {
        more = reader.Skip();
        continue;
      }
    }
    more = reader.Read();
  }

  std::string_view t(type);
  if (t == "s") {
    if (!has_stored) return;
    auto index = ParseInt(stored);
    if (index && *index >= 0 && static_cast<size_t>(*index) < shared_strings.size()) out = shared_strings[*index];
  } else if (t == "inlineStr") {
    if (has_inline) out = std::move(inline_text);
    else if (has_stored) out = std::move(stored);
  } else if (t == "str" || t == "e" || t == "d") {
    if (has_stored) out = std::move(stored);
  } else if (t == "b") {
    if (!has_stored) return;
    if (stored == "1") out = "TRUE";
    else if (stored == "0") out = "FALSE";
    else out = std::move(stored);
  } else {
    if (!has_stored) return;
    // raw matters in this branch alone: booleans still become TRUE or FALSE, and shared strings
    // are still looked up.
    if (raw) {
      out = std::move(stored);
      return;
    }
    auto number = ParseDouble(stored);
    if (!number) {
      out = std::move(stored);
      return;
    }
    bool known = style >= 0 && static_cast<size_t>(style) < formats.size();
    // The style is checked against formats but indexes plans, so a caller must pass one plan for
    // each format in the same order. A style out of range falls back to General.
    if (plans != nullptr && known) {
      out = ExcelNumberFormat::Format(*number, (*plans)[static_cast<size_t>(style)], date1904);
    } else {
      out = ExcelNumberFormat::Format(*number, known ? std::string_view(formats[style]) : std::string_view("General"),
                                      date1904);
    }
  }
}

namespace {

// Walks the sheets as a state machine: a null reader_ means the sheet at sheet_ is still to be
// opened, and later calls go on with the open reader until its rows run out.
class XlsxLines : public LineSequence {
 public:
  XlsxLines(const ZipArchive& archive, bool raw, ProgressCallback progress)
      : archive_(archive), raw_(raw), progress_(std::move(progress)) {}

  bool Next(std::string& line) override {
    // A retry after a failure must not go on as if the text were complete.
    if (failure_) std::rethrow_exception(failure_);
    try {
      return Advance(line);
    } catch (...) {
      // Covers the set-up as well: started_ is already true by then, and without the kept failure
      // a second call could find no sheets and report a clean end.
      failure_ = std::current_exception();
      throw;
    }
  }

 private:
  bool Advance(std::string& line) {
    if (!started_) Start();
    for (;;) {
      if (!reader_) {
        if (sheet_ >= sheets_.size()) return false;
        part_size_ = static_cast<uint64_t>(sheets_[sheet_].entry->Size);
        reader_ = std::make_unique<XmlPartReader>(archive_, *sheets_[sheet_].entry);
        row_number_ = 0;
      }
      if (NextRow(line)) return true;
      reader_.reset();
      done_bytes_ += part_size_;
      ++sheet_;
      // Progress moves when a part is finished, by the share of its Size in the total: parts of
      // 300 and 100 report 0.75 and then 1.0.
      if (progress_) progress_(static_cast<double>(done_bytes_) / denominator_);
    }
  }

  void Start() {
    started_ = true;
    workbook_ = XlsxText::Workbook(archive_);
    shared_strings_ = XlsxText::SharedStrings(archive_);
    formats_ = XlsxText::Styles(archive_);
    for (const auto& code : formats_) plans_.push_back(ExcelNumberFormat::Compile(code));
    // Sheets whose part exists, each part once: a workbook that lists one
    // part many times would otherwise have it read that many times.
    std::set<uint64_t> seen;
    uint64_t total = 0;
    for (const auto& sheet : workbook_.sheets) {
      auto part = XlsxText::Entry(archive_, sheet.Part);
      // Parts are compared by their index in the archive, so two spellings that differ in case
      // count as one.
      if (part == nullptr || !seen.insert(part->Index).second) continue;
      std::string prefix = sheet.Name;
      // A line end or TAB in a sheet name would break the line or add a column.
      XlsxText::Flatten(prefix);
      prefix.push_back('!');
      sheets_.push_back({part, std::move(prefix)});
      total += static_cast<uint64_t>(part->Size);
    }
    denominator_ = total < 2 ? 1.0 : static_cast<double>(total);
  }

  // The next row of the open sheet that has a non-empty cell.
  bool NextRow(std::string& line) {
    XmlPartReader& r = *reader_;
    while (r.Read()) {
      if (!r.IsElement() || !r.LocalNameIs("row")) continue;
      std::optional<int32_t> number;
      r.ForEachAttribute([&](std::string_view name, std::string_view value) {
        if (name == "r") number = ParseRowNumber(value);
      });
      // A row without a readable number follows the one before, and rows that give no line count
      // too: after an empty row 9, an unnumbered row is 10.
      row_number_ = number ? static_cast<int64_t>(*number) : row_number_ + 1;
      used_ = 0;
      const std::string& prefix = sheets_[sheet_].prefix;
      // The prefix, the row number and its TAB; with a TAB counted for every
      // cell below, an upper bound of the line.
      row_bytes_ = prefix.size() + 21;
      if (!r.IsEmptyElement()) ReadCells(r);
      if (used_ == 0) continue;
      line.clear();
      line.append(prefix);
      AppendInt(line, row_number_);
      line.push_back('\t');
      for (size_t i = 0; i < used_; ++i) {
        if (i > 0) line.push_back('\t');
        line.append(cells_[i]);
      }
      return true;
    }
    return false;
  }

  static std::optional<int32_t> ParseRowNumber(std::string_view text) { return ParseInt(text); }

  void ReadCells(XmlPartReader& r) {
    int depth = r.Depth();
    int column = 0;
    while (r.Read()) {
      if (r.IsEndElement() && r.Depth() == depth) return;
      if (!r.IsElement() || !r.LocalNameIs("c")) continue;
      std::optional<int> referenced;
      r.ForEachAttribute([&](std::string_view name, std::string_view value) {
        if (name == "r") referenced = XlsxText::ColumnOf(value);
      });
      // A cell without a reference follows the previous one, even an empty one: after A3 with no
      // value comes column 2. The check below runs before the column can be used to grow cells_.
      column = referenced ? *referenced : column + 1;
      if (column > XlsxText::kMaxColumn)
        throw InvalidDataError(r.PartName() + ": a cell lies beyond the last column XFD (row " +
                               std::to_string(row_number_) + ")");
      XlsxText::CellValue(r, shared_strings_, formats_, workbook_.date1904, raw_, value_, &plans_);
      // An empty value takes up its column but adds no TAB, so empty cells at the end of a row
      // leave no trace, and an empty repeat of a column keeps the earlier value.
      if (value_.empty()) continue;
      XlsxText::Flatten(value_);
      size_t index = static_cast<size_t>(column - 1);
      // cells_ only grows, so its strings keep their memory from row to row; entries at used_ and
      // beyond may still hold an older row's text.
      if (cells_.size() <= index) cells_.resize(index + 1);
      // The row's line as it grows: each new column adds its TAB, a cell
      // given twice replaces its earlier value.
      const size_t replaced = index < used_ ? cells_[index].size() : 0;
      const size_t tabs = index < used_ ? 0 : index + 1 - used_;
      // With used_ at 1, a value for index 2 adds two TABs; a repeat of a column already in the
      // row adds none and takes off the old length. The sum is checked before the value is stored
      // in the row.
      row_bytes_ += value_.size() + tabs - replaced;
      if (row_bytes_ > XlsxText::kMaxRowBytes)
        throw InvalidDataError(r.PartName() + ": row " + std::to_string(row_number_) +
                               " makes a line of more than " +
                               FormatN0(static_cast<int64_t>(XlsxText::kMaxRowBytes)) + " bytes");
      while (used_ <= index) cells_[used_++].clear();
      cells_[index].swap(value_);
    }
  }

  const ZipArchive& archive_;
  bool raw_;
  ProgressCallback progress_;
  bool started_ = false;
  XlsxText::WorkbookInfo workbook_;
  std::vector<std::string> shared_strings_;
  std::vector<std::string> formats_;
  std::vector<ExcelNumberFormat::Plan> plans_;
  struct SheetPart {
    const ZipArchive::Entry* entry;
    std::string prefix;  // the sheet's name as a line shows it, and "!"
  };
  std::vector<SheetPart> sheets_;
  std::exception_ptr failure_;
  size_t row_bytes_ = 0;
  double denominator_ = 1;
  uint64_t done_bytes_ = 0;
  uint64_t part_size_ = 0;
  size_t sheet_ = 0;
  std::unique_ptr<XmlPartReader> reader_;
  // 64 bits wide, so that counting on from the largest 32-bit row number does not overflow.
  int64_t row_number_ = 0;
  // Cells of the current row by column - 1; used_ of them are in the row.
  std::vector<std::string> cells_;
  size_t used_ = 0;
  std::string value_;
};

}  // namespace

// Reads nothing yet: the parts are opened on the first Next, and their errors come from there.
LineSequencePtr XlsxText::Lines(const ZipArchive& archive, bool raw, ProgressCallback progress) {
  return std::make_unique<XlsxLines>(archive, raw, std::move(progress));
}

}  // namespace tarnik::core::documents
