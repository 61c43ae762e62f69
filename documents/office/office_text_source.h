// A Word, Excel or PDF document as the text a container is built from: its
// lines as UTF-8, one LF after each. The document is opened at the first read
// and converted on the reading thread; progress is told in file bytes.
#pragma once

#include <atomic>
#include <string>

#include "container/text/sequential_text_source.h"
#include "documents/office/office_text.h"

namespace tarnik::core::documents {

class OfficeTextSource : public qor::ISequentialTextSource {
 public:
  // kind 1 Word, 2 Excel (raw: cells as stored), 3 PDF; another kind throws
  // ArgumentOutOfRangeError("kind"). A missing file raises IoError.
  OfficeTextSource(const std::string& path, int kind, bool raw);
  ~OfficeTextSource() override;

  int32_t ReadBlock(std::span<std::byte> destination) override;
  int64_t CompressedPosition() const override;
  int64_t CompressedLength() const override { return length_; }
  qor::SidecarSource Source() const override { return source_; }
  bool NeedsWholeCrc() const override { return false; }
  // A document that converts without error is complete.
  void VerifyComplete(int64_t, uint32_t, const SuffixCrc&) override {}
  void Dispose() override { stream_.Dispose(); }

 private:
  qor::SidecarSource source_;
  int64_t length_ = 0;
  std::atomic<double> progress_{0.0};
  OfficeText::LineStream stream_;
};

}  // namespace tarnik::core::documents
