// Tells from a file's first bytes whether it is a Word, Excel or PDF
// document (which are converted to text lines rather than searched as
// bytes) and refuses up front the documents that cannot be converted: old
// binary Office files, password-protected packages and damaged ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/message_pair.h"

namespace tarnik::core {

enum class OfficeKind : int32_t { None = 0, Docx = 1, Xlsx = 2, Pdf = 3 };

enum class OfficeReject : int32_t { None = 0, LegacyWord = 1, LegacyExcel = 2, Encrypted = 3, Corrupt = 4 };

// Either a document kind, a refusal, or (None, None): not a document.
struct OfficeProbe {
  OfficeKind Kind = OfficeKind::None;
  OfficeReject Reject = OfficeReject::None;

  bool IsDocument() const { return Kind != OfficeKind::None; }
  bool IsRejected() const { return Reject != OfficeReject::None; }
  // A document, readable or not.
  bool IsOffice() const { return IsDocument() || IsRejected(); }

  bool operator==(const OfficeProbe&) const = default;
  std::string ToString() const;
};

class OfficeDocumentFile {
 public:
  static OfficeProbe Corrupt() { return {OfficeKind::None, OfficeReject::Corrupt}; }

  // Reads at most 1,024 bytes (and a zip file's central directory). Never
  // raises for a file that cannot be read or parsed: that is not a document.
  static OfficeProbe Probe(const std::string& path);
  // False when Probe is sure to answer (None, None) for a file of this name
  // whose first bytes are `head` (at least the first 1,024 when the file
  // has them): a caller that already holds the head skips the probe.
  static bool MayBeDocument(std::string_view path, std::span<const std::byte> head);
  // .docx, .docm, .xlsx or .xlsm, in any letter case.
  static bool NameLooksOoxml(const std::string& path);
  // The refusal of a compound file by its name: legacy Word or Excel, or an
  // encrypted Office Open XML package; None for any other name.
  static OfficeReject OleReject(const std::string& path);
  // The package kind from the zip archive's central directory read through
  // the descriptor (left open). Raises InvalidDataError or IoError when the
  // archive cannot be read.
  static OfficeKind ZipKind(int fd);
  // name followed by the refusal text, in both languages; empty for None.
  static MessagePair RejectText(OfficeReject reason, const std::string& name);
};

std::string ToString(OfficeKind kind);
std::string ToString(OfficeReject reason);

}  // namespace tarnik::core
