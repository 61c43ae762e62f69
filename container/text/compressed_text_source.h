// The decoded bytes of a bzip2, xz, lzma, zstd, LZ4 or Brotli file as a
// sequential text source; Open picks the gzip source for gzip files. These
// decoders report damage themselves while decoding, so nothing is left to
// verify at the end.
#pragma once

#include <memory>
#include <string>

#include "container/text/sequential_position.h"
#include "container/text/sequential_text_source.h"
#include "core/compression/compressed_formats.h"
#include "core/compression/native_compression.h"

namespace tarnik::qor {

class CompressedTextSource final : public ISequentialTextSource {
 public:
  // `threads`: xz decoder threads, 0 or less for the default; `libraries`:
  // which libraries may decode. Errors of the open propagate; the file is
  // closed when the decoder cannot be made.
  CompressedTextSource(const std::string& path, core::CompressedKind kind, int32_t threads,
                       const core::CodecLibraries& libraries = {});
  ~CompressedTextSource() override;

  // A GzipTextSource for Gzip, else a CompressedTextSource.
  static std::unique_ptr<ISequentialTextSource> Open(const std::string& path, core::CompressedKind kind,
                                                     int32_t threads, const core::CodecLibraries& libraries = {});

  int32_t ReadBlock(std::span<std::byte> destination) override;
  int64_t CompressedPosition() const override { return SequentialPosition::Of(*progress_, length_); }
  int64_t CompressedLength() const override { return length_; }
  SidecarSource Source() const override { return source_; }
  bool NeedsWholeCrc() const override { return false; }
  void VerifyComplete(int64_t, uint32_t, const SuffixCrc&) override {}
  void Dispose() override;

 private:
  std::shared_ptr<FileProgress> progress_;
  int64_t length_ = 0;
  std::unique_ptr<core::InputStream> decoder_;
  SidecarSource source_;
};

}  // namespace tarnik::qor
