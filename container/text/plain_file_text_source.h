// The bytes of a plain file as they are, as a sequential text source (for a
// plain file that must go through the transcoding wrapper).
#pragma once

#include <memory>
#include <string>

#include "container/text/sequential_position.h"
#include "container/text/sequential_text_source.h"

namespace tarnik::qor {

class PlainFileTextSource final : public ISequentialTextSource {
 public:
  // Opens the file and records its length; errors of the open propagate.
  explicit PlainFileTextSource(const std::string& path);
  ~PlainFileTextSource() override;

  int32_t ReadBlock(std::span<std::byte> destination) override;
  int64_t CompressedPosition() const override { return SequentialPosition::Of(*progress_, length_); }
  int64_t CompressedLength() const override { return length_; }
  SidecarSource Source() const override { return source_; }
  bool NeedsWholeCrc() const override { return false; }
  void VerifyComplete(int64_t, uint32_t, const SuffixCrc&) override {}
  void Dispose() override;

 private:
  std::unique_ptr<TrackedFileStream> file_;
  std::shared_ptr<FileProgress> progress_;
  int64_t length_;
  SidecarSource source_;
};

}  // namespace tarnik::qor
