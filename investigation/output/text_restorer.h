// A container's text given back whole: as UTF-8 (cat), or a stretch of it in
// the form its source had (restore), converted in parallel chunks and
// written in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "container/format/sidecar_source.h"
#include "container/text/newline_folding.h"
#include "core/text/byte_source.h"
#include "core/text/byte_stream.h"
#include "core/text/document_session.h"
#include "core/text/text_encoding.h"
#include "runtime/buffer_pool.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::investigation {

class TextRestorer {
 public:
  // Container text is restored in chunks of this many bytes.
  static constexpr int64_t kRestoreChunk = 8'388'608;

  // Writes the session's whole text, after its byte-order mark, as UTF-8;
  // line ends stay as the text has them.
  static void CatAsync(core::DocumentSession& session, core::OutputStream& stream, const CancellationToken& cancel);

  // Writes [start, start + length) of a container's text back in the form
  // its source had (encoding, byte-order mark, line ends); nothing recorded
  // means the text as it is. Chunks are converted in parallel and written in
  // order. Returns the bytes written, byte-order mark included. Raises
  // InvalidDataError "tnkz ended early at <position>/<end>", the reader's and
  // the stream's errors and CancelledError.
  static int64_t RestoreAsync(core::IByteSource& reader, int64_t start, int64_t length,
                              const std::optional<SourceEncoding>& source_encoding, core::OutputStream& stream,
                              const CancellationToken& cancel);
  // One converted chunk: the first Length bytes of Buffer.
  struct RestoredChunk {
    PooledBuffer Buffer;
    size_t Length = 0;
    std::span<const std::byte> Bytes() const { return {Buffer.data(), Length}; }
  };
  // The chunk [from, to) of the stretch [start, end), converted to
  // `encoding` (none: kept as UTF-8) with its line ends unfolded.
  static RestoredChunk RestoreChunk(core::IByteSource& reader, int64_t from, int64_t to, int64_t start, int64_t end,
                                    const core::TextEncoding* encoding, NewlineFold newline_mode, bool source_is_utf8);
};

}  // namespace tarnik::qor::investigation
