// Binding of the system's zlib, libbz2 and liblzma at run time, with the copy
// of the same library linked into the program as the fallback.
//
// Each library is one table of function pointers. The system table is filled
// once per process from the first soname that dlopen accepts, with every
// function resolved at once; when no soname loads or the library lacks a
// required function there is no system table and callers use the built-in
// table, which points at the statically linked copy (linked with
// --exclude-libs so that it never interposes on other libraries' zlib). One
// stream implementation runs over either table.
//
// The switches are environment variables read whenever a decoder or writer
// is created; only the exact value "0" switches a library off.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnik::core {

struct ZlibApi {
  int (*InflateInit2)(z_streamp strm, int window_bits, const char* version, int stream_size);
  int (*Inflate)(z_streamp strm, int flush);
  int (*InflateReset)(z_streamp strm);
  int (*InflateEnd)(z_streamp strm);
  bool is_system;
};

struct Bzip2Api {
  int (*DecompressInit)(bz_stream* strm, int verbosity, int small);
  int (*Decompress)(bz_stream* strm);
  int (*DecompressEnd)(bz_stream* strm);
  int (*CompressInit)(bz_stream* strm, int block_size_100k, int verbosity, int work_factor);
  int (*Compress)(bz_stream* strm, int action);
  int (*CompressEnd)(bz_stream* strm);
  bool is_system;
};

struct LzmaApi {
  lzma_ret (*StreamDecoder)(lzma_stream* strm, uint64_t memlimit, uint32_t flags);
  // Optional: liblzma before 5.4 has no multi-threaded decoder (nullptr).
  lzma_ret (*StreamDecoderMt)(lzma_stream* strm, const lzma_mt* options);
  lzma_ret (*AloneDecoder)(lzma_stream* strm, uint64_t memlimit);
  lzma_ret (*Code)(lzma_stream* strm, lzma_action action);
  void (*End)(lzma_stream* strm);
  // Optional: a liblzma built without threads has no multi-threaded encoder.
  lzma_ret (*StreamEncoderMt)(lzma_stream* strm, const lzma_mt* options);
  lzma_ret (*EasyEncoder)(lzma_stream* strm, uint32_t preset, lzma_check check);
  lzma_bool (*LzmaPreset)(lzma_options_lzma* options, uint32_t preset);
  lzma_ret (*AloneEncoder)(lzma_stream* strm, const lzma_options_lzma* options);
  bool is_system;
};

// Which libraries decode and write, as the run's configuration says.
struct CodecLibraries {
  // The system libbz2 and liblzma, for decoding and for writing (off with
  // TARNIK_SYSTEM_DECODERS=0: the built-in copies decode, and xz and lzma
  // cannot be written).
  bool System = true;
  // The system zlib, for gzip decoding only (off with TARNIK_SYSTEM_ZLIB=0).
  bool SystemZlib = true;
  bool operator==(const CodecLibraries&) const = default;
};

class NativeCompression {
 public:

  // The system library's table, bound on first use (once per process, under
  // a lock, so concurrent first uses load it once); nullptr when it is not
  // available. The run's CodecLibraries are not applied here.
  static const ZlibApi* SystemZlib();
  static const Bzip2Api* SystemBzip2();
  static const LzmaApi* SystemLzma();

  // Tables over the statically linked copies; always available.
  static const ZlibApi& BuiltinZlib();
  static const Bzip2Api& BuiltinBzip2();
  static const LzmaApi& BuiltinLzma();

  // The sonames tried, in order, for "libz", "libbz2" and "liblzma"; empty for
  // any other import name.
  static std::span<const char* const> Candidates(std::string_view import_name);

  // Binds a table from explicit candidates without caching: the first
  // candidate that dlopen accepts is used, and a missing required function
  // means no table. A handle that fails to bind is closed again.
  static std::optional<ZlibApi> BindZlib(std::span<const char* const> candidates, std::string* loaded_path = nullptr);
  static std::optional<Bzip2Api> BindBzip2(std::span<const char* const> candidates, std::string* loaded_path = nullptr);
  static std::optional<LzmaApi> BindLzma(std::span<const char* const> candidates, std::string* loaded_path = nullptr);

  // Diagnostics: the soname loaded for an import name (binding it if not yet
  // done; "" when none loaded) and how often the process-wide binding ran (0
  // before first use, then 1).
  static std::string LoadedPath(std::string_view import_name);
  static int BindCount(std::string_view import_name);
};

}  // namespace tarnik::core
