/*
 * Joins small writes in buffer_ and hands them to the inner stream in order, when the next piece
 * would not fit or on Flush.
 */
#include "core/text/output_writer.h"

namespace tarnik::core {

void OutputWriter::Write(std::span<const std::byte> bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    // With 65,000 bytes held, 600 more would make 65,600, so the held bytes go out first, which
    // also keeps them ahead of a large piece.
    Flush();
    if (bytes.size() >= kBufferSize) {
      inner_.Write(bytes);
      return;
    }
  }
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void OutputWriter::WriteLine(std::string_view text) {
  Write(text);
  Write(std::string_view("\n"));
}

void OutputWriter::Flush() {
  if (!buffer_.empty()) {
    std::string pending;
    pending.swap(buffer_);
    buffer_.reserve(kBufferSize);
    inner_.Write(std::string_view(pending));
  }
  inner_.Flush();
}

}  // namespace tarnik::core
