// PDF files as text lines, page by page, each page introduced by a marker
// line "## page N"; refuses encrypted, damaged and image-only files (no OCR is
// done). Text extraction is poppler's, in content order.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/office/line_sequence.h"
#include "documents/office/office_rejected_exception.h"

namespace tarnik::core::documents {

class PdfText {
 public:
  // The document's lines. Opening problems surface at the first line; a
  // document without any visible text raises the no-text refusal after its
  // last page (the marker lines have been delivered by then).
  static LineSequencePtr Lines(const std::string& path, ProgressCallback progress);

  // The refusal the document would meet, without extracting its text: stops
  // at the first page that has a visible letter. Nothing when it has text.
  static std::optional<OfficeRejectedException> Precheck(const std::string& path);

  // Whether a failure counts as damage of the file: anything except a
  // refusal, a cancellation and running out of memory.
  static bool IsDamage(const std::exception_ptr& error);

  // The lines of one page's extracted text: split at LF, trailing CR, space,
  // TAB (and the library's page-end form feed) removed, radicals folded,
  // blank lines dropped.
  static void PageLines(std::string_view text, std::vector<std::string>& lines);

  static OfficeRejectedException NoTextRefusal(const std::string& path);
  static OfficeRejectedException PasswordRefusal(const std::string& path, std::exception_ptr inner);
};

}  // namespace tarnik::core::documents
