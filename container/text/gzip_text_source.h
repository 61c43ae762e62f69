// The decoded bytes of a gzip file as a sequential text source. With the
// system zlib (and ISA-L's inflater in front of it, which can reopen the
// file) every member's trailer is checked while decoding; with the
// built-in decoder the build keeps a CRC-32 of the text and the source checks
// it against the file's last trailer at the end.
#pragma once

#include <memory>
#include <string>

#include "container/text/sequential_position.h"
#include "container/text/sequential_text_source.h"
#include "core/compression/native_compression.h"

namespace tarnik::qor {

class GzipTextSource final : public ISequentialTextSource {
 public:
  // Opens the file and its decoder, one of the `libraries` allowed; errors
  // of either propagate.
  explicit GzipTextSource(const std::string& path, const core::CodecLibraries& libraries = {});
  ~GzipTextSource() override;

  int32_t ReadBlock(std::span<std::byte> destination) override;
  int64_t CompressedPosition() const override { return SequentialPosition::Of(*progress_, length_); }
  int64_t CompressedLength() const override { return length_; }
  SidecarSource Source() const override { return source_; }
  bool NeedsWholeCrc() const override { return !decoder_checks_trailers_; }
  // Nothing when the decoder checked the trailers itself; otherwise the text's
  // length and CRC-32 must match the file's last trailer (InvalidDataError).
  void VerifyComplete(int64_t written, uint32_t crc, const SuffixCrc& suffix_crc) override;
  void Dispose() override;

  bool DecoderChecksTrailers() const { return decoder_checks_trailers_; }
  // The CRC-32 of decoded bytes [total - n, total) found by decoding the file
  // again: for a caller that no longer holds those bytes.
  uint32_t SuffixCrcByDecodingAgain(int64_t total, int64_t n) const;

 private:
  std::string path_;
  core::CodecLibraries libraries_;
  std::shared_ptr<FileProgress> progress_;
  int64_t length_ = 0;
  std::unique_ptr<core::InputStream> decoder_;
  bool decoder_checks_trailers_ = false;
  SidecarSource source_;
};

}  // namespace tarnik::qor
