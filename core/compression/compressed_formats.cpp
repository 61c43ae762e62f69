/*
 * Identifies the compression format of a file and opens a stream that yields its decompressed
 * bytes. Detection looks at the leading bytes first and uses the file name only for the two
 * formats without a signature. Opening passes through one switch that picks the decoder, trying a
 * system library before the built-in one where both exist. Except for gzip, the result is wrapped
 * so that decode failures carry the format's name. Ownership of the input moves into the decoder,
 * so closing or destroying the returned stream takes care of the source too.
 */
#include "core/compression/compressed_formats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "core/compression/checked_brotli_stream.h"
#include "core/compression/decode_failure_stream.h"
#include "core/compression/gzip_decoder.h"
#include "core/compression/lz4_frame_stream.h"
#include "core/compression/native_compression.h"
#include "core/compression/system_bzip2_stream.h"
#include "core/compression/system_lzma_stream.h"
#include "core/text/thread_budget.h"
#include "core/compression/zstd_decode_stream.h"
#include "runtime/ascii.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/posix_file.h"

namespace tarnik::core {

namespace {

// The arrays have static lifetime, so the spans handed out by Extensions stay valid for callers
// that keep them.
constexpr std::string_view kGzipExt[] = {".gz"};
constexpr std::string_view kBzip2Ext[] = {".bz2", ".bzip2"};
constexpr std::string_view kXzExt[] = {".xz"};
constexpr std::string_view kLzmaExt[] = {".lzma"};
constexpr std::string_view kZstdExt[] = {".zst", ".zstd"};
constexpr std::string_view kLz4Ext[] = {".lz4"};
constexpr std::string_view kBrotliExt[] = {".br"};

bool StartsWith(std::span<const std::byte> head, std::initializer_list<uint8_t> magic) {
  // A head shorter than the signature is a mismatch, which also keeps the loop inside the span.
  if (head.size() < magic.size()) return false;
  size_t i = 0;
  for (uint8_t b : magic)
    if (static_cast<uint8_t>(head[i++]) != b) return false;
  return true;
}

}  // namespace

std::string_view CompressedFormats::Name(CompressedKind kind) {
  switch (kind) {
    case CompressedKind::Gzip: return "gzip";
    case CompressedKind::Zip: return "zip";
    case CompressedKind::Bzip2: return "bzip2";
    case CompressedKind::Xz: return "xz";
    case CompressedKind::Lzma: return "lzma";
    case CompressedKind::Zstd: return "zstd";
    case CompressedKind::Lz4: return "lz4";
    case CompressedKind::Brotli: return "brotli";
    default: return "?";
  }
}

// Zip has a name but no extensions here, so it gets the empty span just as None does.
std::span<const std::string_view> CompressedFormats::Extensions(CompressedKind kind) {
  switch (kind) {
    case CompressedKind::Gzip: return kGzipExt;
    case CompressedKind::Bzip2: return kBzip2Ext;
    case CompressedKind::Xz: return kXzExt;
    case CompressedKind::Lzma: return kLzmaExt;
    case CompressedKind::Zstd: return kZstdExt;
    case CompressedKind::Lz4: return kLz4Ext;
    case CompressedKind::Brotli: return kBrotliExt;
    default: return {};
  }
}

// The format has no signature, so its 13-byte header is judged by plausibility. The properties
// byte packs three settings whose maximum is (4 * 5 + 4) * 9 + 8 = 224, or 0xE0. The dictionary
// must lie between 4 KiB and 1 GiB, and the size must be below 2^48 or all ones for unknown. The
// bytes 5D 00 00 80 00 followed by eight FF pass, with an 8 MiB dictionary.
bool CompressedFormats::LooksLikeLzma(std::span<const std::byte> head) {
  if (head.size() < 13) return false;
  if (static_cast<uint8_t>(head[0]) > 0xE0) return false;
  uint32_t dictionary = le::U32(head.data() + 1);
  if (dictionary < 4096 || dictionary > (1u << 30)) return false;
  uint64_t size = le::U64(head.data() + 5);
  return size == UINT64_MAX || size < (uint64_t{1} << 48);
}

// Signatures win over the name, so a gzip file called "x.br" is still gzip. Every signature fits
// in 6 bytes, but the lzma check needs 13, so a shorter head can miss that format.
CompressedKind CompressedFormats::Sniff(std::span<const std::byte> head, std::string_view path) {
  if (StartsWith(head, {0x1F, 0x8B})) return CompressedKind::Gzip;
  if (StartsWith(head, {0x50, 0x4B, 0x03, 0x04})) return CompressedKind::Zip;
  // "BZh" could also begin ordinary text, so the fourth byte must be a block-size digit from '1'
  // to '9'.
  if (StartsWith(head, {0x42, 0x5A, 0x68}) && head.size() >= 4) {
    uint8_t level = static_cast<uint8_t>(head[3]);
    if (level >= 0x31 && level <= 0x39) return CompressedKind::Bzip2;
  }
  if (StartsWith(head, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00})) return CompressedKind::Xz;
  if (StartsWith(head, {0x28, 0xB5, 0x2F, 0xFD})) return CompressedKind::Zstd;
  if (StartsWith(head, {0x04, 0x22, 0x4D, 0x18})) return CompressedKind::Lz4;
  if (path.size() >= 5 && EndsWithIgnoreAsciiCase(path, ".lzma") && LooksLikeLzma(head)) return CompressedKind::Lzma;
  // Brotli has nothing to check in its bytes, so the extension decides alone and wrong content
  // shows up only when decoding. An empty file is None.
  if (path.size() >= 3 && EndsWithIgnoreAsciiCase(path, ".br") && !head.empty()) return CompressedKind::Brotli;
  return CompressedKind::None;
}

// An empty optional means the file could not be examined; None means it was read and matched no
// format. Callers that treat the two differently need this method rather than Sniff.
std::optional<CompressedKind> CompressedFormats::TrySniff(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const PosixFile file = PosixFile::Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!file.IsOpen()) return std::nullopt;
  struct stat st;
  // The type is checked before the read, so devices, pipes and directories are turned away without
  // taking bytes from them.
  if (!file.Stat(st) || !S_ISREG(st.st_mode)) return std::nullopt;
  // 16 bytes cover the 13 that the longest check needs; a shorter file passes on only what was
  // read.
  std::array<std::byte, 16> head;
  int error;
  const size_t got = file.ReadFull(head.data(), head.size(), error);
  if (error != 0) return std::nullopt;
  return Sniff(std::span<const std::byte>(head.data(), got), path);
}

CompressedKind CompressedFormats::Sniff(const std::string& path) { return TrySniff(path).value_or(CompressedKind::None); }

// An unrecognised or unreadable file is also called "gzip", so the answer does not prove the
// format.
std::string_view CompressedFormats::NameOf(const std::string& path) {
  CompressedKind kind = Sniff(path);
  return kind == CompressedKind::None ? std::string_view("gzip") : Name(kind);
}

// Shares `threads` among the inputs whose decoders can use several. With 8 threads, 3 such inputs
// get 2 each, 20 get 1 each, and none at all leaves the full 8. The divisor and the result are
// both held at 1 or more, so a `threads` of 0 gives 1.
int32_t CompressedFormats::DecodeThreadsFor(std::span<const CompressedKind> kinds, int32_t threads) {
  int64_t n = std::count_if(kinds.begin(), kinds.end(), UsesDecodeThreads);
  n = std::max<int64_t>(std::min<int64_t>(n, threads), 1);
  return std::max<int32_t>(static_cast<int32_t>(threads / n), 1);
}

int32_t CompressedFormats::DefaultDecodeThreads() { return ThreadBudget::Clamp(8); }

std::unique_ptr<InputStream> CompressedFormats::Open(const std::string& path, CompressedKind kind,
                                                     const CodecLibraries& libraries) {
  // The decoders read in 1 MiB pieces straight from the descriptor; the file
  // is closed by the unique_ptr when the decoder cannot be created.
  if (kind == CompressedKind::Gzip) {
    return GzipDecoder::Open(std::make_unique<FileInputStream>(path), GzipDecoder::ReopenFile(path), libraries)
        .stream;
  }
  // The 0 leaves the thread count open; for xz, OpenRaw replaces it with the default.
  return Open(std::make_unique<FileInputStream>(path), kind, path, 0, libraries);
}

std::unique_ptr<InputStream> CompressedFormats::Open(std::unique_ptr<InputStream> stream, CompressedKind kind,
                                                     const std::string& path, int32_t threads,
                                                     const CodecLibraries& libraries) {
  // Gzip is returned without the DecodeFailureStream wrapper that the other kinds get.
  if (kind == CompressedKind::Gzip) return OpenRaw(std::move(stream), kind, path, threads, libraries);
  std::string name(Name(kind));
  std::unique_ptr<InputStream> decoder;
  try {
    decoder = OpenRaw(std::move(stream), kind, path, threads, libraries);
  } catch (const std::exception& error) {
    // Some decoders read input while being created, so a decode failure can occur before there is
    // a stream to wrap. It is given the format name here, and other errors pass through unchanged.
    if (!DecodeFailureStream::IsDecodeFailure(error)) throw;
    DecodeFailureStream::ThrowWrapped(name, error);
  }
  return std::make_unique<DecodeFailureStream>(std::move(decoder), std::move(name));
}

std::unique_ptr<InputStream> CompressedFormats::OpenRaw(std::unique_ptr<InputStream> stream, CompressedKind kind,
                                                        const std::string& path, int32_t threads,
                                                        const CodecLibraries& libraries) {
  switch (kind) {
    case CompressedKind::Gzip:
      return GzipDecoder::Open(std::move(stream), libraries).stream;
    case CompressedKind::Bzip2: {
      if (libraries.System) {
        // `stream` is passed without std::move because the fallback needs it: when TryCreate
        // returns null, it must have left the stream in place and unread.
        if (auto system = SystemBzip2Stream::TryCreate(stream)) return system;
      }
      if (auto builtin = SystemBzip2Stream::Create(NativeCompression::BuiltinBzip2(), stream)) return builtin;
      throw std::bad_alloc();
    }
    case CompressedKind::Xz: {
      // Zero or a negative count means the caller has no preference.
      if (threads <= 0) threads = DefaultDecodeThreads();
      if (libraries.System) {
        if (auto system = SystemLzmaStream::TryCreate(stream, true, threads)) return system;
      }
      // The built-in xz decoder runs on one thread.
      if (auto builtin = SystemLzmaStream::Create(NativeCompression::BuiltinLzma(), stream, true, 1)) return builtin;
      throw std::bad_alloc();
    }
    case CompressedKind::Lzma: {
      if (libraries.System) {
        if (auto system = SystemLzmaStream::TryCreate(stream, false, 1)) return system;
      }
      // Only the built-in decoder takes this path, which reads the header up front.
      return OpenLzma(std::move(stream));
    }
    case CompressedKind::Zstd:
      return std::make_unique<ZstdDecodeStream>(std::move(stream));
    case CompressedKind::Lz4:
      return std::make_unique<Lz4FrameStream>(std::move(stream));
    case CompressedKind::Brotli:
      return std::make_unique<CheckedBrotliStream>(std::move(stream));
    default:
      // Zip and None end here: zip can be recognised but has no stream decoder in this switch.
      throw UnsupportedError("cannot decompress as " + std::string(Name(kind)) + ": " + path);
  }
}

std::unique_ptr<InputStream> CompressedFormats::OpenLzma(std::unique_ptr<InputStream> stream) {
  // 5 bytes of properties and the 64-bit uncompressed size (all ones when
  // unknown); the decoder reads them again from the replayed prefix.
  std::string header(13, '\0');
  // Input shorter than 13 bytes fails here with EndOfStreamError, before any decoder exists.
  ReadExactly(*stream, std::span<std::byte>(reinterpret_cast<std::byte*>(header.data()), header.size()));
  std::unique_ptr<InputStream> prefixed = std::make_unique<PrefixedInputStream>(std::move(header), std::move(stream));
  if (auto decoder = SystemLzmaStream::Create(NativeCompression::BuiltinLzma(), prefixed, false, 1)) return decoder;
  throw std::bad_alloc();
}

}  // namespace tarnik::core
