// The entry points through which the rest of the system reads Word, Excel and
// PDF documents as text lines, and the byte stream over those lines that a
// container build or a merged input reads.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "documents/office/line_sequence.h"
#include "documents/office/office_rejected_exception.h"
#include "core/compression/zip_archive.h"

namespace tarnik::core::documents {

class OfficeText {
 public:
  // The kind of a readable document: 1 Word, 2 Excel, 3 PDF, 0 when the file
  // is no document. A legacy, encrypted or damaged Office file throws
  // OfficeRejectedException with the file name and the reason's texts.
  static int Check(const std::string& path);

  // The lazy lines of a document of kind 1 (Word), 2 (Excel, raw: cells as
  // stored) or 3 (PDF). Another kind throws ArgumentOutOfRangeError("kind")
  // at once; nothing is opened before the first line is asked for. Damage
  // found while reading raises the damage refusal.
  static LineSequencePtr Lines(const std::string& path, int kind, bool raw, ProgressCallback progress);

  // Opens path as a ZIP package at the first line request and yields the
  // lines of open(package). Invalid archives and XML or invalid-data errors
  // met while a line is produced become Broken(path, error); other errors
  // pass unchanged. Destruction closes the converter, then the archive.
  static LineSequencePtr ZipLines(const std::string& path, std::function<LineSequencePtr(const ZipArchive&)> open);

  // The damage refusal (returned, not thrown); error is its inner error and
  // its message stands inside the parentheses.
  static OfficeRejectedException Broken(const std::string& path, const std::exception_ptr& error);

  // The last component of a path, as refusals name the file.
  static std::string FileName(std::string_view path);
  // The message of a failure, for texts that quote it.
  static std::string MessageOf(const std::exception_ptr& error);

  // A read-only stream of the lines, each as UTF-8 followed by one LF (bytes
  // that are no UTF-8 become U+FFFD). Reads fill the request unless the lines
  // run out; 0 only at the end.
  class LineStream {
   public:
    explicit LineStream(LineSequencePtr lines);
    size_t Read(std::span<std::byte> destination);
    size_t Read(char* destination, size_t count);
    // Releases the line sequence (which closes the document); later reads
    // return 0.
    void Dispose();

   private:
    bool Fetch();
    LineSequencePtr lines_;
    std::string line_;
    std::vector<char> buffer_;
    size_t position_ = 0;
    size_t length_ = 0;
    bool ended_ = false;
  };
};

}  // namespace tarnik::core::documents
