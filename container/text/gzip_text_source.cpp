/*
 * Decodes a gzip file in blocks and, when the decoder does not check trailers, has the finished
 * text's length and CRC-32 compared with the trailer read back from the file. Blocks come from the
 * decoder made in the constructor, while VerifyComplete and SuffixCrcByDecodingAgain go back to
 * the stored path and so do not depend on how far the reads have got. The file must therefore stay
 * in place and unchanged until the last of these calls.
 */
#include "container/text/gzip_text_source.h"

#include <algorithm>

#include "core/text/byte_stream.h"
#include "core/compression/compressed_input.h"
#include "core/compression/crc32.h"
#include "core/compression/gzip_decoder.h"
#include "runtime/buffer_pool.h"
#include "runtime/errors.h"

namespace tarnik::qor {

GzipTextSource::GzipTextSource(const std::string& path, const core::CodecLibraries& libraries)
    : path_(path), libraries_(libraries) {
  auto file = std::make_unique<TrackedFileStream>(path);
  progress_ = file->Progress();
  length_ = file->Length();
  core::GzipDecoderChoice choice =
      core::GzipDecoder::Open(std::move(file), core::GzipDecoder::ReopenFile(path), libraries);
  decoder_ = std::move(choice.stream);
  decoder_checks_trailers_ = choice.checks_trailers;
  source_ = SidecarSource::FromFile("gz", path);
}

GzipTextSource::~GzipTextSource() { Dispose(); }

int32_t GzipTextSource::ReadBlock(std::span<std::byte> destination) {
  if (!decoder_) throw ObjectDisposedError("Cannot access a disposed object: GzipTextSource");
  return static_cast<int32_t>(core::ReadAtLeast(*decoder_, destination, destination.size()));
}

void GzipTextSource::VerifyComplete(int64_t written, uint32_t crc, const SuffixCrc& suffix_crc) {
  if (decoder_checks_trailers_) return;
  const core::GzipTrailer trailer = core::CompressedInput::ReadTrailer(path_);
  if (!trailer.Found) return;
  core::CompressedInput::VerifyGzipOutput(trailer, written, crc, suffix_crc);
}

uint32_t GzipTextSource::SuffixCrcByDecodingAgain(int64_t total, int64_t n) const {
  auto decoder = core::GzipDecoder::Open(std::make_unique<core::FileInputStream>(path_), libraries_).stream;
  PooledBuffer buffer = BufferPool::Shared().Rent(1 << 20);
  // An n larger than total is clamped to the whole text.
  const int64_t from = std::max<int64_t>(total - n, 0);
  int64_t position = 0;
  // CRC-32 starts from all ones and is inverted on return, so an empty range gives 0.
  uint32_t crc = 0xFFFFFFFFu;
  while (position < total) {
    // The cap at total keeps decoded bytes beyond it out of the CRC.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), total - position));
    const size_t got = decoder->Read({buffer.data(), want});
    if (got == 0) break;
    const int64_t end = position + static_cast<int64_t>(got);
    if (end > from) {
      // Only the read that crosses from has bytes to skip. With total 200,000 and n 1,000, from is
      // 199,000; if one read returns all 200,000 bytes, skip is 199,000 and the last 1,000 enter
      // the CRC.
      const size_t skip = position < from ? static_cast<size_t>(from - position) : 0;
      crc = core::Crc32::Update(crc, {buffer.data() + skip, got - skip});
    }
    position = end;
  }
  decoder->Close();
  return ~crc;
}

void GzipTextSource::Dispose() {
  // The decoder owns the file and closes it after itself.
  if (decoder_) decoder_->Close();
  // The reset makes a second Dispose, such as the destructor's, do nothing, and makes later reads
  // throw.
  decoder_.reset();
}

}  // namespace tarnik::qor
