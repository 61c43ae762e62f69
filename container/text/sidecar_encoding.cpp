/*
 * Decides from at most the first 256 KiB of a file whether its encoding, byte-order mark or line
 * ends call for transcoding.
 */
#include "container/text/sidecar_encoding.h"

#include "container/text/newline_folding.h"
#include "container/text/utf8_transcoder.h"
#include "core/text/byte_stream.h"
#include "core/text/encoding_detector.h"
#include "runtime/buffer_pool.h"
#include "runtime/errors.h"

namespace tarnik::qor {

bool SidecarEncoding::FileNeedsTranscoding(const std::string& path) {
  constexpr size_t kHead = 262'144;
  try {
    core::FileInputStream file(path);
    PooledBuffer head = BufferPool::Shared().Rent(kHead);
    // A file shorter than the head gives a smaller n, and only those n bytes are examined.
    const size_t n = core::ReadAtLeast(file, head.span().first(kHead), kHead);
    const std::span<const std::byte> bytes(head.data(), n);
    const core::DetectedEncoding detected = core::EncodingDetector::Detect(bytes, kHead);
    // Encodings that need transcoding answer first, so the tests for a mark and for line ends
    // below see only UTF-8.
    if (Utf8Transcoder::Applies(*detected.Encoding)) return true;
    if (detected.Encoding->CodePage() != core::CodePage::Utf8)
      return false;  // UTF-32 is refused by the plain build itself
    if (detected.BomLength > 0) return true;
    // Only a choice of Cr counts; CR LF files answer false.
    return NewlineFolding::Decide(*detected.Encoding, bytes) == NewlineFold::Cr;
  } catch (const IoError&) {  // AccessDeniedError included
    return false;
  }
}

}  // namespace tarnik::qor
