/*
 * Tells from a file's first bytes, its extension and, for a zip, its entry names whether it is a
 * Word, Excel or PDF document, or one to be refused and why. Probe reads the file and tests
 * signatures first, then asks OleReject or ZipKind; the extension settles whether a mismatch is
 * Corrupt or simply no document. MayBeDocument is a rougher test on bytes already in memory: it
 * does not look inside a zip, so it can say yes where Probe finds nothing. RejectText words a
 * reason for the user.
 */
#include "core/files/office_document_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/compression/zip_archive.h"
#include "runtime/errors.h"
#include "runtime/message_pair.h"
#include "runtime/posix_file.h"

namespace tarnik::core {
namespace {

// Probe and MayBeDocument share this limit, so both search the same stretch for a late PDF header.
constexpr size_t kHeadBytes = 1024;
constexpr unsigned char kCompoundFile[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr unsigned char kZipLocal[] = {0x50, 0x4B, 0x03, 0x04};
constexpr std::string_view kPdf = "%PDF-";

// The extension from the last dot of the file name, lower-cased.
std::string ExtensionOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot in a folder name ("/a.b/file") or at the very end ("x.") gives no extension.
  // "/d/Report.DOCX" gives ".docx", and a file named just ".pdf" gives ".pdf".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size()) return {};
  std::string ext(path.substr(dot));
  for (char& c : ext) {
    // Only ASCII letters change, 32 being the distance between the cases; bytes of UTF-8 names
    // pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return ext;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool StartsWith(std::string_view head, const unsigned char* magic, size_t n) {
  // The length is tested first so that memcmp cannot read past a short head.
  return head.size() >= n && std::memcmp(head.data(), magic, n) == 0;
}

}  // namespace

std::string ToString(OfficeKind kind) {
  switch (kind) {
    case OfficeKind::None: return "None";
    case OfficeKind::Docx: return "Docx";
    case OfficeKind::Xlsx: return "Xlsx";
    case OfficeKind::Pdf: return "Pdf";
  }
  // A value with no case above prints as its number.
  return std::to_string(static_cast<int32_t>(kind));
}

std::string ToString(OfficeReject reason) {
  switch (reason) {
    case OfficeReject::None: return "None";
    case OfficeReject::LegacyWord: return "LegacyWord";
    case OfficeReject::LegacyExcel: return "LegacyExcel";
    case OfficeReject::Encrypted: return "Encrypted";
    case OfficeReject::Corrupt: return "Corrupt";
  }
  return std::to_string(static_cast<int32_t>(reason));
}

std::string OfficeProbe::ToString() const {
  auto flag = [](bool b) { return b ? "True" : "False"; };
  // The core:: prefix is needed: inside this member the plain name ToString finds the member
  // itself, which hides the free functions.
  return "OfficeProbe { Kind = " + core::ToString(Kind) + ", Reject = " + core::ToString(Reject) +
         ", IsDocument = " + flag(IsDocument()) + ", IsRejected = " + flag(IsRejected()) +
         ", IsOffice = " + flag(IsOffice()) + " }";
}

bool OfficeDocumentFile::NameLooksOoxml(const std::string& path) {
  std::string ext = ExtensionOf(path);
  return ext == ".docx" || ext == ".docm" || ext == ".xlsx" || ext == ".xlsm";
}

// Expects a file already known to be a compound file. Password-protected .docx and .xlsx files are
// wrapped in that container, hence Encrypted for those names. Other programs use it too, so an
// unlisted extension gives None.
OfficeReject OfficeDocumentFile::OleReject(const std::string& path) {
  std::string ext = ExtensionOf(path);
  if (ext == ".doc" || ext == ".dot") return OfficeReject::LegacyWord;
  if (ext == ".xls" || ext == ".xlt") return OfficeReject::LegacyExcel;
  if (NameLooksOoxml(path)) return OfficeReject::Encrypted;
  return OfficeReject::None;
}

// The first entry that matches, in archive order, decides. Only names are compared, so a damaged
// main part is not noticed here. Errors from the archive reader pass up to Probe, which catches
// them.
OfficeKind OfficeDocumentFile::ZipKind(int fd) {
  const auto archive = ZipArchive::OpenDescriptor(fd, {.RawNames = true});
  for (const ZipArchive::Entry& entry : archive->Entries()) {
    if (EqualsIgnoringAsciiCase(entry.Name, "word/document.xml")) return OfficeKind::Docx;
    if (EqualsIgnoringAsciiCase(entry.Name, "xl/workbook.xml")) return OfficeKind::Xlsx;
  }
  return OfficeKind::None;
}

OfficeProbe OfficeDocumentFile::Probe(const std::string& path) {
  // Non-blocking, so that a pipe given a document's name cannot hang us.
  const PosixFile fd = PosixFile::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // A file that cannot be opened or read gives the default probe, not Corrupt, even if it is named
  // .docx.
  if (!fd.IsOpen()) return {};
  char buffer[kHeadBytes];
  int error;
  const size_t got = fd.ReadFull(buffer, kHeadBytes, error);
  if (error != 0) return {};
  std::string_view head(buffer, got);
  const bool ooxml_name = NameLooksOoxml(path);

  // At offset 0 the PDF header is enough whatever the file is called.
  if (head.starts_with(kPdf)) return {OfficeKind::Pdf, OfficeReject::None};
  // The package signatures come before any search for "%PDF-" in the head:
  // a zip whose first member is a PDF is an archive, not a PDF.
  if (StartsWith(head, kCompoundFile, sizeof kCompoundFile)) return {OfficeKind::None, OleReject(path)};
  if (StartsWith(head, kZipLocal, sizeof kZipLocal)) {
    OfficeKind kind;
    try {
      // The archive reader starts from offset 0. A descriptor that cannot seek, such as a pipe,
      // makes lseek fail, and the throw lands in the IoError handler below.
      if (::lseek(fd.Fd(), 0, SEEK_SET) < 0) throw IoError("zip: cannot rewind");
      kind = ZipKind(fd.Fd());
    } catch (const InvalidDataError&) {
      // An unreadable zip named a.docx is a broken document; named a.zip it is just not a
      // document.
      return ooxml_name ? Corrupt() : OfficeProbe{};
    } catch (const IoError&) {
      return ooxml_name ? Corrupt() : OfficeProbe{};
    }
    if (kind != OfficeKind::None) return {kind, OfficeReject::None};
    // The zip was readable but has neither main part: a plain archive renamed to a.xlsx is
    // Corrupt, while a.zip gives the default probe.
    return ooxml_name ? Corrupt() : OfficeProbe{};
  }
  // PDF readers accept a header a little way into the file, but only a
  // file named as a PDF is taken for one on that ground: a log that merely
  // mentions "%PDF-" near its start is text.
  if (head.find(kPdf) != std::string_view::npos && ExtensionOf(path) == ".pdf") {
    return {OfficeKind::Pdf, OfficeReject::None};
  }
  // No signature fitted. Plain text named a.docx ends here as Corrupt, and the same text named
  // a.txt as no document.
  return ooxml_name ? Corrupt() : OfficeProbe{};
}

// The bytes must come from the start of the file, since signatures are compared at offset 0. An
// OOXML name suffices alone, because Probe may have a Corrupt verdict to report for it.
bool OfficeDocumentFile::MayBeDocument(std::string_view path, std::span<const std::byte> bytes) {
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kHeadBytes));
  const std::string name(path);
  if (head.starts_with(kPdf) || StartsWith(head, kZipLocal, sizeof kZipLocal) || NameLooksOoxml(name)) return true;
  // OOXML names have already returned true, so this accepts the old Word and Excel extensions and
  // turns down other compound files.
  if (StartsWith(head, kCompoundFile, sizeof kCompoundFile)) return OleReject(name) != OfficeReject::None;
  return ExtensionOf(path) == ".pdf" && head.find(kPdf) != std::string_view::npos;
}

MessagePair OfficeDocumentFile::RejectText(OfficeReject reason, const std::string& name) {
  // The reason numbered n uses entry n - 1, so the order here must follow the enum's numbering.
  static const MessagePair kTexts[] = {
      {" は古い Word（.doc）です。読めません（Word で .docx に保存し直してください）",
       " is an old Word file (.doc) and cannot be read (save it as .docx in Word)"},
      {" は古い Excel（.xls）です。読めません（Excel で .xlsx に保存し直してください）",
       " is an old Excel file (.xls) and cannot be read (save it as .xlsx in Excel)"},
      {" はパスワード付きです。読めません（パスワードを外して保存し直してください）",
       " is password-protected and cannot be read (remove the password and save it again)"},
      {" は壊れているので読めません（途中で切れているか、Word・Excel の形になっていません）",
       " is damaged and cannot be read (it is cut short or not in the Word/Excel form)"},
  };
  auto index = static_cast<int32_t>(reason);
  // Numbers outside 1 to 4 give an empty pair, without the name, and would otherwise index outside
  // the table. A new text needs this bound raised.
  if (index < 1 || index > 4) return {};
  return {name + kTexts[index - 1].ja, name + kTexts[index - 1].en};
}

}  // namespace tarnik::core
