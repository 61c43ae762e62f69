/*
 * Checks two recognisers, one for Office and PDF documents and one for OSM PBF extracts, mostly
 * against files generated in a scratch folder. One table of files with expected answers feeds two
 * tests: the first compares the probe's answer, the second shows that the head-only shortcut skips
 * no file the probe would accept or refuse. The rest pin the flags, name rules and refusal texts,
 * then the PBF limits at their exact edges.
 */
#include "core/files/office_document_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <span>

#include "core/files/osm_pbf_file.h"
#include "runtime/scratch_dir.h"

namespace tarnik::core {

// googletest finds this by argument-dependent lookup, so it has to sit in the namespace of
// OfficeProbe. Inside the unnamed namespace below it would be missed, and failures would print raw
// bytes.
void PrintTo(const OfficeProbe& probe, std::ostream* os) { *os << probe.ToString(); }

namespace {

namespace fs = std::filesystem;

using Entries = std::vector<std::pair<std::string, std::string>>;

// A zip archive holding the given members; stored (not deflated) when
// asked, so that member bytes show up in the archive's head.
std::string MakeZip(const ScratchDir& dir, const std::string& name, const Entries& entries, bool stored = false) {
  std::string path = dir / name;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& [member, content] : entries) {
    // The final 0 tells libzip not to free the buffer, and libzip takes no copy: the strings in
    // entries must stay alive until zip_close, which reads them while writing the archive.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(archive, member.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0);
    if (stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  EXPECT_EQ(zip_close(archive), 0);
  return path;
}

// Only the eight signature bytes are real and the rest is zeros, so the table can tell these files
// apart by name alone. A size below 8 would cut the signature.
std::string Compound(size_t size = 2048) {
  std::string bytes = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  bytes.resize(size, '\0');
  return bytes;
}

constexpr OfficeProbe kNotDocument{};
constexpr OfficeProbe kDocx{OfficeKind::Docx, OfficeReject::None};
constexpr OfficeProbe kXlsx{OfficeKind::Xlsx, OfficeReject::None};
constexpr OfficeProbe kPdf{OfficeKind::Pdf, OfficeReject::None};
constexpr OfficeProbe kCorrupt{OfficeKind::None, OfficeReject::Corrupt};

struct Case {
  std::string name;
  std::string path;
  OfficeProbe want;
};

// Documents, refusals and look-alikes written into `dir`.
std::vector<Case> GeneratedFiles(const ScratchDir& dir) {
  const Entries word = {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document/>"}};
  const Entries excel = {{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}};
  // The first 60 bytes keep the start of the member but lose the end of the archive, which is
  // where a zip's central directory is located from.
  std::string full_zip = ScratchDir::Read(MakeZip(dir, "full.zip", {{"a.txt", std::string(5000, 'a')}}));

  // All files are written before the first probe, so each needs its own name in dir or a later one
  // would replace it. For the 1,024-byte limit, 1,020 spaces put the five bytes of %PDF- at
  // offsets 1020 to 1024, so the last one falls just outside the head.
  return {
      {"word", MakeZip(dir, "report.docx", word), kDocx},
      {"word named .zip", MakeZip(dir, "report.zip", word), kDocx},
      {"word without extension", MakeZip(dir, "report", word), kDocx},
      {"excel", MakeZip(dir, "book.xlsx", excel), kXlsx},
      {"excel named .zip", MakeZip(dir, "data.zip", excel), kXlsx},
      {"macro workbook", MakeZip(dir, "book.XLSM", excel), kXlsx},
      {"entry names ignore case", MakeZip(dir, "case.docx", {{"WORD/Document.XML", "x"}}), kDocx},
      {"first of the two wins", MakeZip(dir, "both.docx", {{"xl/workbook.xml", "x"}, {"word/document.xml", "x"}}),
       kXlsx},
      {"only a prefix of the name", MakeZip(dir, "prefix.docx", {{"word/document.xml.bak", "x"}}), kCorrupt},
      {"ordinary zip named .docx", MakeZip(dir, "plain.docx", {{"a.txt", "x"}}), kCorrupt},
      {"ordinary zip", MakeZip(dir, "plain.zip", {{"a.txt", "x"}}), kNotDocument},
      {"cut-short .docx", dir.Write("cut.docx", full_zip.substr(0, 60)), kCorrupt},
      {"cut-short .zip", dir.Write("cut.zip", full_zip.substr(0, 60)), kNotDocument},
      {"encrypted .docx", dir.Write("secret.docx", Compound()), OfficeProbe{OfficeKind::None, OfficeReject::Encrypted}},
      {"encrypted .xlsx", dir.Write("secret.xlsx", Compound()), OfficeProbe{OfficeKind::None, OfficeReject::Encrypted}},
      {"legacy Word", dir.Write("report.doc", Compound()), OfficeProbe{OfficeKind::None, OfficeReject::LegacyWord}},
      {"legacy Word template", dir.Write("t.DOT", Compound()), OfficeProbe{OfficeKind::None, OfficeReject::LegacyWord}},
      {"legacy Excel", dir.Write("book.xls", Compound()), OfficeProbe{OfficeKind::None, OfficeReject::LegacyExcel}},
      {"legacy Excel template", dir.Write("t.xlt", Compound()), OfficeProbe{OfficeKind::None, OfficeReject::LegacyExcel}},
      {"legacy PowerPoint", dir.Write("slides.ppt", Compound()), kNotDocument},
      {"short compound head", dir.Write("short.doc", Compound().substr(0, 7)), kNotDocument},
      {"PDF", dir.Write("a.pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"), kPdf},
      {"PDF under any name", dir.Write("download.bin", "%PDF-1.4\n"), kPdf},
      {"PDF header at byte 100", dir.Write("late.PDF", std::string(100, ' ') + "%PDF-1.4\n"), kPdf},
      {"header past the head", dir.Write("later.pdf", std::string(1020, ' ') + "%PDF-1.4\n"), kNotDocument},
      {"log that mentions %PDF-", dir.Write("notes.txt", "saw a header %PDF-1.4 in the upload\n"), kNotDocument},
      {"zip whose first member is a PDF",
       MakeZip(dir, "papers.zip", {{"a.pdf", "%PDF-1.4\n" + std::string(3000, 'x')}}, true), kNotDocument},
      {"empty .xlsx", dir.Write("empty.xlsx", ""), kCorrupt},
      {"text named .xlsx", dir.Write("text.xlsx", "a,b,c\n"), kCorrupt},
      {"empty text", dir.Write("notes2.txt", ""), kNotDocument},
      {"missing file", dir / "missing.docx", kNotDocument},
      {"folder named .docx", dir.Mkdir("folder.docx"), kNotDocument},
      {"text PDF of plain bytes", dir.Write("plain.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n"), kPdf},
      {"zip magic under a log's name", dir.Write("zipped.log", "PK\x03\x04 not really an archive\n"),
       kNotDocument},
  };
}

TEST(OfficeDocumentFile, ProbesGeneratedHeads) {
  ScratchDir dir;
  for (const Case& c : GeneratedFiles(dir)) EXPECT_EQ(OfficeDocumentFile::Probe(c.path), c.want) << c.name << ": " << c.path;

  // A pipe given a document's name answers at once (it reads as empty).
  std::string fifo = dir / "pipe.docx";
  // With no writer, a blocking open for reading would hang here. A non-blocking one succeeds and
  // reads no bytes, so the .docx name gets the same answer as the empty .xlsx in the table.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(OfficeDocumentFile::Probe(fifo), kCorrupt);
}

// A caller holding a file's head may skip the probe only where the probe
// would find no document.
TEST(OfficeDocumentFile, TheHeadTellsWhenNoProbeIsNeeded) {
  ScratchDir dir;
  // Counts the files the shortcut rules out. Without the minimum checked after the loop, a
  // MayBeDocument that returned true for everything would pass, since true is allowed for a file
  // that is no document.
  size_t skipped = 0;
  for (const Case& c : GeneratedFiles(dir)) {
    std::string head;
    if (fs::is_regular_file(c.path)) head = ScratchDir::Read(c.path).substr(0, 4096);
    const bool may = OfficeDocumentFile::MayBeDocument(c.path, std::as_bytes(std::span(head.data(), head.size())));
    if (!may) {
      EXPECT_EQ(OfficeDocumentFile::Probe(c.path), kNotDocument) << c.name;
      ++skipped;
    }
    if (OfficeDocumentFile::Probe(c.path) != kNotDocument) {
      EXPECT_TRUE(may) << c.name;
    }
  }
  EXPECT_GE(skipped, 5u);
  auto may = [](const char* name, const std::string& head) {
    return OfficeDocumentFile::MayBeDocument(name, std::as_bytes(std::span(head.data(), head.size())));
  };
  // Name and bytes count together: .DOCX is enough even over plain text, a PDF header after a
  // space needs the .pdf name, and compound bytes under .ppt lead to no refusal.
  EXPECT_FALSE(may("a.log", "plain log line\n"));
  EXPECT_TRUE(may("a.DOCX", "plain log line\n"));
  EXPECT_TRUE(may("a.pdf", " %PDF-1.4\n"));
  EXPECT_FALSE(may("a.txt", " %PDF-1.4\n"));
  EXPECT_FALSE(may("slides.ppt", Compound()));
}

TEST(OfficeDocumentFile, ProbeRecordsTellTheirFlags) {
  EXPECT_EQ(kDocx.ToString(),
            "OfficeProbe { Kind = Docx, Reject = None, IsDocument = True, IsRejected = False, IsOffice = True }");
  EXPECT_EQ(OfficeDocumentFile::Corrupt(), kCorrupt);
  EXPECT_FALSE(kCorrupt.IsDocument());
  EXPECT_TRUE(kCorrupt.IsRejected());
  EXPECT_TRUE(kCorrupt.IsOffice());
  EXPECT_FALSE(kNotDocument.IsOffice());
  // The extension belongs to the last path part: a folder called x.docx does not count, nor does a
  // bare docx without a dot.
  EXPECT_TRUE(OfficeDocumentFile::NameLooksOoxml("/x/A.DocM"));
  EXPECT_FALSE(OfficeDocumentFile::NameLooksOoxml("/x.docx/file"));
  EXPECT_FALSE(OfficeDocumentFile::NameLooksOoxml("docx"));
  EXPECT_EQ(OfficeDocumentFile::OleReject("a.txt"), OfficeReject::None);
}

// The sentence follows the reason, not the name: a.doc gets the .xls text when LegacyExcel is
// passed. The value 9 has no enumerator but is legal to hold, as the enum has a fixed int32_t
// base, and must give empty texts like None.
TEST(OfficeDocumentFile, RejectTextsInBothLanguages) {
  struct Case {
    OfficeReject reason;
    std::string en, ja;
  } cases[] = {
      {OfficeReject::LegacyWord, "a.doc is an old Word file (.doc) and cannot be read (save it as .docx in Word)",
       "a.doc は古い Word（.doc）です。読めません（Word で .docx に保存し直してください）"},
      {OfficeReject::LegacyExcel, "a.doc is an old Excel file (.xls) and cannot be read (save it as .xlsx in Excel)",
       "a.doc は古い Excel（.xls）です。読めません（Excel で .xlsx に保存し直してください）"},
      {OfficeReject::Encrypted, "a.doc is password-protected and cannot be read (remove the password and save it again)",
       "a.doc はパスワード付きです。読めません（パスワードを外して保存し直してください）"},
      {OfficeReject::Corrupt, "a.doc is damaged and cannot be read (it is cut short or not in the Word/Excel form)",
       "a.doc は壊れているので読めません（途中で切れているか、Word・Excel の形になっていません）"},
      {OfficeReject::None, "", ""},
      {static_cast<OfficeReject>(9), "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OfficeDocumentFile::RejectText(c.reason, "a.doc").en, c.en);
    EXPECT_EQ(OfficeDocumentFile::RejectText(c.reason, "a.doc").ja, c.ja);
  }
}

// Writes the length in big-endian order, so 13 becomes 00 00 00 0D. It is not derived from header,
// which lets a case state any length. The size test keeps resize from cutting a header longer than
// pad_to.
std::string PbfHead(uint32_t length, const std::string& header, size_t pad_to = 64) {
  std::string head;
  head.push_back(static_cast<char>(length >> 24));
  head.push_back(static_cast<char>(length >> 16));
  head.push_back(static_cast<char>(length >> 8));
  head.push_back(static_cast<char>(length));
  head += header;
  if (head.size() < pad_to) head.resize(pad_to, '\x01');
  return head;
}

TEST(OsmPbfFile, RecognisesTheFirstBlobHeader) {
  // BlobHeader: field 1 (type) "OSMHeader", field 3 (datasize) 200.
  const std::string blob_header = std::string("\x0A\x09OSMHeader\x18\xC8\x01", 14);
  // Offsets include the 4-byte length: 51 filler bytes put OSMHeader at 55 to 63, the last place
  // it fits, while 56 put it at 60 to 68, past the 64-byte window. The 16-byte case is 4 + 11
  // bytes and one of padding. In blob_header, C8 01 is the varint 72 + 128 = 200.
  struct Case {
    std::string name;
    std::string head;
    bool want;
  } cases[] = {
      {"real header", PbfHead(13, blob_header), true},
      {"length 9", PbfHead(9, blob_header), true},
      {"length 64", PbfHead(64, blob_header), true},
      {"length 65", PbfHead(65, blob_header), false},
      {"length 8", PbfHead(8, blob_header), false},
      {"15 bytes", PbfHead(13, blob_header).substr(0, 15), false},
      {"16 bytes", PbfHead(13, "\x0A\x09OSMHeader", 16), true},
      {"type after byte 64", PbfHead(13, std::string(56, 'x') + "OSMHeader", 80), false},
      {"type ending at byte 64", PbfHead(13, std::string(51, 'x') + "OSMHeader", 80), true},
      {"data block first", PbfHead(13, "\x0A\x07OSMData"), false},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(c.head.data()), c.head.size());
    EXPECT_EQ(OsmPbfFile::IsHead(bytes), c.want) << c.name;
    EXPECT_EQ(OsmPbfFile::Is(dir.Write("f.osm.pbf", c.head)), c.want) << c.name;
  }
  EXPECT_FALSE(OsmPbfFile::Is(dir / "missing.pbf"));
  // A folder can be opened for reading but not read, and a pipe without a writer gives zero bytes.
  // Both must come back as false rather than raise or wait.
  EXPECT_FALSE(OsmPbfFile::Is(dir.Mkdir("folder.pbf")));
  std::string fifo = dir / "pipe.pbf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(OsmPbfFile::Is(fifo));
}

}  // namespace
}  // namespace tarnik::core
