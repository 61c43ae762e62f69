/*
 * Turns a compressed file into blocks of decoded bytes. The constructor hands the file stream to a
 * decoder, ReadBlock pulls from that decoder, and Dispose closes it, after which a read throws.
 * Position and length stay readable even then, since neither goes through the decoder.
 */
#include "container/text/compressed_text_source.h"

#include "container/text/gzip_text_source.h"
#include "core/text/byte_stream.h"
#include "runtime/errors.h"

namespace tarnik::qor {

CompressedTextSource::CompressedTextSource(const std::string& path, core::CompressedKind kind, int32_t threads,
                                           const core::CodecLibraries& libraries) {
  auto file = std::make_unique<TrackedFileStream>(path);
  // Progress and length have to be taken before the stream is handed over, because the move into
  // Open leaves file null.
  progress_ = file->Progress();
  length_ = file->Length();
  decoder_ = core::CompressedFormats::Open(std::move(file), kind, path, threads, libraries);
  source_ = SidecarSource::FromFile(SidecarSource::KindOf(kind), path);
}

CompressedTextSource::~CompressedTextSource() { Dispose(); }

std::unique_ptr<ISequentialTextSource> CompressedTextSource::Open(const std::string& path, core::CompressedKind kind,
                                                                  int32_t threads,
                                                                  const core::CodecLibraries& libraries) {
  if (kind == core::CompressedKind::Gzip) return std::make_unique<GzipTextSource>(path, libraries);
  return std::make_unique<CompressedTextSource>(path, kind, threads, libraries);
}

int32_t CompressedTextSource::ReadBlock(std::span<std::byte> destination) {
  if (!decoder_) throw ObjectDisposedError("Cannot access a disposed object: CompressedTextSource");
  // The minimum asked for is the whole span, so a short count comes only at the end of the data.
  return static_cast<int32_t>(core::ReadAtLeast(*decoder_, destination, destination.size()));
}

void CompressedTextSource::Dispose() {
  if (decoder_) decoder_->Close();
  decoder_.reset();
}

}  // namespace tarnik::qor
