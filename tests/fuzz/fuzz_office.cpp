// Fuzzes the Word and Excel converters (with the Excel number formats) from
// the package down to the lines.
//
// Input: one flag byte, then the package. Flag bits 0-1 pick Word (1) or
// Excel (2, and 3 with raw cells); bit 2 takes the rest as the ZIP file
// itself. Otherwise the rest is a list of parts separated by the bytes 01 02,
// each a name, a zero byte and the content, which the harness packs into a
// ZIP archive: so the fuzzer mutates the XML, not deflate streams and CRCs.
#include "documents/office/office_text.h"
#include "documents/office/test_support.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnik::fuzz {
namespace {

// XML 1.0 forbids both control characters, so well-formed part content cannot contain the
// separator.
constexpr std::string_view kPartSeparator = "\x01\x02";
constexpr int kMostLines = 100'000;

// The inverse of Unpack: parts a=x and b=y become a 00 x 01 02 b 00 y. The zero goes in by
// push_back because appending it as a C string would add nothing.
std::string Parts(const core::documents::testing::Entries& entries) {
  std::string out;
  for (const auto& [name, content] : entries) {
    if (!out.empty()) out += kPartSeparator;
    out += name;
    out.push_back('\0');
    out += content;
  }
  return out;
}

// Takes any bytes: a piece without a zero byte, or with nothing before it, is dropped. Only the
// first zero splits a piece, so content may hold more of them.
core::documents::testing::Entries Unpack(std::string_view text) {
  core::documents::testing::Entries entries;
  size_t start = 0;
  // Reaching the end sets start two past the size, which ends the loop; start equal to the size is
  // still a legal substr and yields an empty last piece.
  while (start <= text.size()) {
    size_t end = text.find(kPartSeparator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    const size_t zero = part.find('\0');
    if (zero != std::string_view::npos && zero > 0) {
      std::string name(part.substr(0, zero));
      bool repeated = false;
      // The first part of a name wins; passed on, a later one would replace it under
      // ZIP_FL_OVERWRITE.
      for (const auto& e : entries) repeated = repeated || e.first == name;
      if (!repeated) entries.push_back({std::move(name), std::string(part.substr(zero + 1))});
    }
    start = end + kPartSeparator.size();
  }
  return entries;
}

std::string P(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }
// The text is not escaped, so a seed can pass an entity reference such as &co; into the XML.
std::string R(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }

// The parts as a ZIP archive of stored entries: deflating them would cost
// more than the conversion under test, and adds nothing to it.
bool WriteStoredZip(const std::string& path, const core::documents::testing::Entries& entries) {
  // Every input reuses one path, so the previous archive must go first: libzip writes no file for
  // an archive without entries, and the old one would be read instead.
  std::filesystem::remove(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  for (const auto& [name, content] : entries) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
    // zip_close, so entries must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = source == nullptr ? -1 : zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
      // A successful zip_file_add hands the source to the archive, and zip_discard then frees it;
      // only after a failed add is it still ours to free.
      if (index < 0) zip_source_free(source);
      zip_discard(archive);
      return false;
    }
  }
  return zip_close(archive) == 0;
}

}  // namespace

Seeds FuzzSeeds() {
  using namespace core::documents::testing;
  Seeds seeds;
  const std::string body =
      P(R("first") + "<w:r><w:tab/></w:r>" + R("second") + "<w:r><w:br/></w:r>" + R("third")) + "<w:p/>" +
      "<w:tbl><w:tr><w:tc>" + P(R("cell")) + "</w:tc><w:tc><w:p/></w:tc></w:tr></w:tbl>" +
      P("<mc:AlternateContent><mc:Choice>" + R("modern") + "</mc:Choice><mc:Fallback>" + R("old") +
        "</mc:Fallback></mc:AlternateContent><w:del><w:r><w:delText>gone</w:delText></w:r></w:del>" +
        "<w:r><w:drawing><w:txbxContent>" + P(R("box")) + "</w:txbxContent></w:drawing></w:r>") +
      "<w:sdt><w:sdtContent>" + P(R("wrapped")) + "</w:sdtContent></w:sdt>";
  const std::string note = std::string("<w:footnote w:type=\"separator\"><w:p/></w:footnote><w:footnote>") +
                           P(R("note")) + "</w:footnote>";
  const std::string comment = "<w:comment>" + P(R("remark")) + "</w:comment>";
  seeds.push_back({"word", "\x01" + Parts(WordPackage(body, note, comment))});
  seeds.push_back({"word-entities",
                   "\x01" + Parts({{"word/document.xml",
                                    std::string("<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY co \"Tarnik\">]>"
                                                "<w:document xmlns:w=\"") +
                                        kWordNs + "\"><w:body>" + P(R("&co; Ltd")) + "</w:body></w:document>"}})});

  // A cell's s attribute counts from zero into cellXfs, whose numFmtId names the format: s="2"
  // leads to 164, 0.0%, so 0.256 should show as 25.6%.
  const std::string styles =
      "<numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"0.0%\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"[$-411]ggge&quot;年&quot;m&quot;月&quot;d&quot;日&quot;\"/>"
      "<numFmt numFmtId=\"166\" formatCode=\"#,##0.00_);[Red]\\(#,##0.00\\);&quot;zero&quot;\"/></numFmts>"
      "<cellXfs count=\"6\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"165\"/>"
      "<xf numFmtId=\"166\"/><xf numFmtId=\"46\"/></cellXfs>";
  // The gap between A1 and C1 and the cells and row without an r attribute make the reader work
  // out positions itself.
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" s=\"1\"><v>45413</v></c><c s=\"2\"><v>0.256</v></c>"
      "</row><row><c t=\"inlineStr\"><is><t>in\tline</t></is></c><c t=\"b\"><v>1</v></c><c t=\"e\"><v>#DIV/0!</v>"
      "</c><c s=\"3\"><v>45413.5</v></c><c s=\"4\"><v>-1234.5</v></c><c s=\"5\"><v>1.5</v></c><c><f>A1</f></c>"
      "<c s=\"4\"><v>0</v></c></row>";
  // One sheet target is relative and the other starts with a slash, so both ways of resolving a
  // part are seeded.
  const auto book = ExcelPackage({{"Data", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml", rows},
                                  {"Two", "/xl/worksheets/sheet2.xml", "xl/worksheets/sheet2.xml",
                                   "<row r=\"3\"><c r=\"B3\"><v>1e300</v></c></row>"}},
                                 {"<t>shared</t>", "<r><t>rich</t></r><rPh><t>yomi</t></rPh>"}, styles,
                                 "<workbookPr date1904=\"0\"/>");
  seeds.push_back({"excel", "\x02" + Parts(book)});
  seeds.push_back({"excel-raw", "\x03" + Parts(book)});
  const std::string zip = ScratchFolder() + "/seed.docx";
  WriteZip(zip, WordPackage(body, note, comment));
  std::ifstream in(zip, std::ios::binary);
  // Flag 5 sets bit 0 for Word and bit 2 for a finished ZIP file.
  seeds.push_back({"word-zip", "\x05" + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
  return seeds;
}

void FuzzOne(uint8_t flags, std::string_view bytes) {
  // Flag value 0 also means Excel, so every flag byte selects a converter.
  const int kind = (flags & 3) == 1 ? 1 : 2;
  const bool raw = (flags & 3) == 3;
  const std::string path = ScratchFolder() + "/d.zip";
  if ((flags & 4) != 0) {
    WriteBytes(path, bytes);
  } else {
    if (!WriteStoredZip(path, Unpack(bytes))) return;  // a name libzip will not store
  }
  // Check has its own Refusable, so its refusal does not keep Lines from running on the same file.
  Refusable([&] { core::documents::OfficeText::Check(path); });
  Refusable([&] {
    auto lines = core::documents::OfficeText::Lines(path, kind, raw, [](double fraction) {
      // Written as a negated range so that NaN, which fails both comparisons, is reported too.
      // Fault aborts rather than throws, so Refusable cannot swallow it.
      if (!(fraction >= 0 && fraction <= 1)) Fault("progress out of range: " + std::to_string(fraction));
    });
    std::string line;
    // The lines are pulled only to drive the conversion, inside Refusable because an error may
    // come up midway.
    for (int n = 0; n < kMostLines && lines->Next(line); ++n) {
    }
  });
}

}  // namespace tarnik::fuzz
