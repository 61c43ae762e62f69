// The one table of compressed formats: kinds, names, extensions, magic
// numbers, the decoder each kind gets, and how many threads an xz decoder
// may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/compression/native_compression.h"
#include "core/text/byte_stream.h"

namespace tarnik::core {

// Numbers are stored (source records, output formats); never renumber.
enum class CompressedKind : int32_t {
  None = 0,
  Gzip = 1,
  Zip = 2,
  Bzip2 = 3,
  Xz = 4,
  Lzma = 5,
  Zstd = 6,
  Lz4 = 7,
  Brotli = 8,
};

class CompressedFormats {
 public:
  // "gzip", "zip", "bzip2", "xz", "lzma", "zstd", "lz4", "brotli"; "?" for
  // None and anything outside the table.
  static std::string_view Name(CompressedKind kind);
  // The file extensions of a kind, the usual one first (".gz"; ".bz2",
  // ".bzip2"; ...); empty for None, Zip and anything else.
  static std::span<const std::string_view> Extensions(CompressedKind kind);

  // Classifies the first bytes of a file by magic number. `path` only serves
  // the two kinds that have no magic (.lzma, .br); an empty path disables them.
  static CompressedKind Sniff(std::span<const std::byte> head, std::string_view path);
  // Sniffs the first 16 bytes of a file; a file that cannot be read has no
  // magic (None).
  static CompressedKind Sniff(const std::string& path);
  // The same, but nothing when the file cannot be opened or read. Only
  // regular files are read: a pipe or device answers nothing without
  // losing bytes to the sniff, and never blocks it.
  static std::optional<CompressedKind> TrySniff(const std::string& path);
  // Whether 13 bytes look like the header of a legacy .lzma file.
  static bool LooksLikeLzma(std::span<const std::byte> head);
  // The format name of a file by its magic; "gzip" when nothing is recognised
  // (also when the file cannot be read).
  static std::string_view NameOf(const std::string& path);

  static bool UsesDecodeThreads(CompressedKind kind) { return kind == CompressedKind::Xz; }
  // Decoder threads each xz input gets when the given inputs decode at once
  // with `threads` in total: threads / min(#xz, threads), at least 1.
  static int32_t DecodeThreadsFor(std::span<const CompressedKind> kinds, int32_t threads);
  // The xz thread count used when a caller passes 0 or less: the thread
  // budget with no setting (8, capped at the logical processors). A run
  // passes its own thread ceiling instead.
  static int32_t DefaultDecodeThreads();

  // Opens a decoding stream over a compressed file (read sequentially),
  // decoded by the `libraries` the run allows. Decoder failures come out as
  // InvalidDataError "<name>: <message>".
  static std::unique_ptr<InputStream> Open(const std::string& path, CompressedKind kind,
                                           const CodecLibraries& libraries = {});
  // The same over an open stream, which the result owns. `path` is used only
  // in messages; `threads` <= 0 means DefaultDecodeThreads (xz only).
  static std::unique_ptr<InputStream> Open(std::unique_ptr<InputStream> stream, CompressedKind kind,
                                           const std::string& path, int32_t threads,
                                           const CodecLibraries& libraries = {});
  // The bare decoder per kind, without the failure wrapping of Open. None,
  // Zip and unknown kinds raise UnsupportedError "cannot decompress as
  // <name>: <path>".
  static std::unique_ptr<InputStream> OpenRaw(std::unique_ptr<InputStream> stream, CompressedKind kind,
                                              const std::string& path, int32_t threads,
                                              const CodecLibraries& libraries = {});
  // The built-in decoder of the legacy .lzma format: reads the 13-byte header
  // (EndOfStreamError when the stream is shorter) and decodes the rest.
  static std::unique_ptr<InputStream> OpenLzma(std::unique_ptr<InputStream> stream);
};

}  // namespace tarnik::core
