// Helpers shared by this folder's tests: a temporary folder, ZIP packages
// built from XML strings, and reading a whole line sequence.
#pragma once

#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/text/test_files.h"
#include "documents/office/line_sequence.h"

namespace tarnik::core::documents::testing {

// One folder per test binary, removed when it exits.
inline std::string TempDir() {
  static std::string dir = test_files::MakeTempDir();
  return dir;
}

inline std::string TempPath(const std::string& name) { return TempDir() + "/" + name; }

using test_files::ReadFile;
using test_files::WriteFile;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes a ZIP archive holding the entries, deflated.
inline void WriteZip(const std::string& path, const Entries& entries) {
  std::filesystem::remove(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

inline std::vector<std::string> ReadAll(LineSequence& lines) {
  std::vector<std::string> out;
  std::string line;
  while (lines.Next(line)) out.push_back(line);
  return out;
}

constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A Word package whose body holds body_xml (elements with the w: prefix).
inline Entries WordPackage(const std::string& body_xml, const std::string& footnotes = "",
                           const std::string& comments = "", const std::string& document_name = "word/document.xml") {
  Entries e;
  e.push_back({"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"});
  e.push_back({document_name, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"") +
                                  kWordNs +
                                  "\" xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\">"
                                  "<w:body>" +
                                  body_xml + "</w:body></w:document>"});
  if (!footnotes.empty())
    e.push_back({"word/footnotes.xml", std::string("<w:footnotes xmlns:w=\"") + kWordNs + "\">" + footnotes +
                                           "</w:footnotes>"});
  if (!comments.empty())
    e.push_back({"word/comments.xml", std::string("<w:comments xmlns:w=\"") + kWordNs + "\">" + comments +
                                          "</w:comments>"});
  return e;
}

constexpr const char* kSheetNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

struct SheetSpec {
  std::string name;
  std::string target;    // relationship target
  std::string entry;     // entry name in the package ("" = no part)
  std::string rows_xml;  // the sheetData content
};

inline std::string SheetXml(const std::string& rows_xml) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"") + kSheetNs +
         "\"><sheetData>" + rows_xml + "</sheetData></worksheet>";
}

// An Excel package with the sheets, shared strings (si contents) and styles
// (the whole styleSheet content).
inline Entries ExcelPackage(const std::vector<SheetSpec>& sheets, const std::vector<std::string>& shared = {},
                            const std::string& styles = "", const std::string& workbook_pr = "") {
  Entries e;
  std::string rels = "<?xml version=\"1.0\"?><Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::string book = std::string("<?xml version=\"1.0\"?><workbook xmlns=\"") + kSheetNs + "\" xmlns:r=\"" + kRelNs +
                     "\">" + workbook_pr + "<sheets>";
  int n = 0;
  for (const auto& s : sheets) {
    ++n;
    std::string id = "rId" + std::to_string(n);
    rels += "<Relationship Id=\"" + id + "\" Type=\"ws\" Target=\"" + s.target + "\"/>";
    book += "<sheet name=\"" + s.name + "\" sheetId=\"" + std::to_string(n) + "\" r:id=\"" + id + "\"/>";
  }
  rels += "</Relationships>";
  book += "</sheets></workbook>";
  e.push_back({"xl/_rels/workbook.xml.rels", rels});
  e.push_back({"xl/workbook.xml", book});
  if (!shared.empty()) {
    std::string sst = std::string("<sst xmlns=\"") + kSheetNs + "\">";
    for (const auto& si : shared) sst += "<si>" + si + "</si>";
    e.push_back({"xl/sharedStrings.xml", sst + "</sst>"});
  }
  if (!styles.empty())
    e.push_back({"xl/styles.xml", std::string("<styleSheet xmlns=\"") + kSheetNs + "\">" + styles + "</styleSheet>"});
  for (const auto& s : sheets)
    if (!s.entry.empty()) e.push_back({s.entry, SheetXml(s.rows_xml)});
  return e;
}

// A small PDF with one page per content stream. Font F1 is Helvetica; font
// F2 maps the code of "A" to the Kangxi radical for 人 (U+2F08).
inline std::string BuildPdf(const std::vector<std::string>& pages, bool encrypted = false) {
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

// The drawing of one line of text at height y.
inline std::string PdfTextLine(const std::string& s, int y = 700, const char* font = "F1") {
  return std::string("BT /") + font + " 12 Tf 72 " + std::to_string(y) + " Td (" + s + ") Tj ET\n";
}

}  // namespace tarnik::core::documents::testing
