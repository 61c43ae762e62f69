// Compressing output streams, one per compressed kind, for results written
// to a compressed output file.
#pragma once

#include <memory>
#include <string>

#include "core/text/byte_stream.h"
#include "core/compression/compressed_formats.h"
#include "core/compression/native_compression.h"
#include "runtime/cancellation.h"
#include "runtime/errors.h"

namespace tarnik::core {

class CompressedWriters {
 public:
  // A stream that compresses what is written to it into `stream`:
  //   Gzip    deflate at zlib's default level, gzip wrapper, 32 KiB window
  //   Bzip2   block size 9; the system libbz2, else the linked-in copy
  //   Xz      preset 6, CRC-64, `threads` encoder threads (<= 0: the default
  //           decode thread count); system liblzma only
  //   Lzma    legacy alone format, preset 6; system liblzma only
  //   Zstd    level 3
  //   Lz4     frame format, fastest level, 64 KiB linked blocks
  //   Brotli  quality 6, the library's default window
  // Xz and Lzma without a usable system liblzma raise Unavailable(...) before
  // anything is written; None, Zip and unknown kinds raise UnsupportedError
  // "cannot write <name>". Close() of the result writes the trailers and
  // closes `stream` unless `leave_open`. Writing and finishing raise
  // CancelledError between slices of work once `cancel` is cancelled; after
  // any failure the writer only releases what it holds (EncoderStream).
  // Bzip2, xz and lzma are written by the system libraries only when
  // `libraries` allow them.
  static std::unique_ptr<OutputStream> Create(OutputStream& stream, CompressedKind kind, bool leave_open,
                                              int32_t threads, const CancellationToken& cancel = {},
                                              const CodecLibraries& libraries = {});
  // The same over a stream the result owns; a null stream is an
  // ArgumentError naming "stream".
  static std::unique_ptr<OutputStream> Create(std::unique_ptr<OutputStream> stream, CompressedKind kind,
                                              int32_t threads, const CancellationToken& cancel = {},
                                              const CodecLibraries& libraries = {});

  // "cannot write .<format> in this environment (the <library> library was
  // not found) / この環境では .<format> を書き出せません（<library> が見つかりません）"
  static UnsupportedError Unavailable(const std::string& format, const std::string& library);

 private:
  static std::unique_ptr<OutputStream> Create(OutputTarget target, CompressedKind kind, int32_t threads,
                                              const CancellationToken& cancel, const CodecLibraries& libraries);
};

}  // namespace tarnik::core
