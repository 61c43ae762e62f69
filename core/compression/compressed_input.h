// The input probe: whether a path is plain text, a compressed input zkt can
// read, or an input refused with a reason; and the end-of-file check of a
// gzip decode that did not check trailers itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/compression/compressed_formats.h"
#include "core/compression/native_compression.h"

namespace tarnik::core {

// Numbers are part of the interface; never renumber.
enum class CompressedReject : int32_t {
  None = 0,
  NotGzip = 1,            // named .gz without the gzip magic
  NotZip = 2,             // named .zip without a local-file header
  TarArchive = 3,         // .tgz / .tar.gz, or a tar header in the decoded head
  NestedGzip = 4,         // gzip whose content is gzip again
  NotText = 5,            // decoded head has a zero byte and no Unicode byte-order mark
  WrongFormat = 6,        // named like a compressed format but no magic found
  NestedCompression = 7,  // decoded head starts with a compression magic again
  Corrupt = 8,            // the head does not decode
  Unreadable = 9,         // the file cannot be opened or read
};

std::string_view ToString(CompressedKind kind);
std::string_view ToString(CompressedReject reject);

// What the probe found. Either Kind or Reject is None: (None, None) is plain
// input, (k, None) a compressed input of kind k, (None, r) a refusal.
struct CompressedProbe {
  CompressedKind Kind = CompressedKind::None;
  CompressedReject Reject = CompressedReject::None;

  bool IsCompressed() const { return Kind != CompressedKind::None; }
  bool IsRejected() const { return Reject != CompressedReject::None; }
  // "CompressedProbe { Kind = Gzip, Reject = None, IsCompressed = True, IsRejected = False }"
  std::string ToString() const;
  friend bool operator==(const CompressedProbe&, const CompressedProbe&) = default;
};

struct GzipTrailer {
  bool Found = false;  // the file had 8 trailer bytes
  uint32_t Crc = 0;    // CRC-32 stored in the last member's trailer
  uint32_t Size = 0;   // that member's decoded length modulo 2^32
};

class CompressedInput {
 public:
  // Classifies a file by name and content without decoding more than 512
  // bytes. Never raises for a file that cannot be read (Unreadable); other
  // failures (memory, cancellation) propagate. The head is decoded by the
  // `libraries` allowed.
  static CompressedProbe Probe(const std::string& path, const CodecLibraries& libraries = {});
  // The plain probe when neither the name looks compressed nor `head` starts
  // with a compression magic; otherwise nothing and the caller must Probe.
  static std::optional<CompressedProbe> PlainFromHead(std::string_view path, std::span<const std::byte> head);
  // The path ends (ignoring ASCII case) in .tgz, .gz, .zip or an entry of the
  // compressed-extension list.
  static bool NameLooksCompressed(std::string_view path);
  // The extensions that make a name look compressed besides .gz, .zip and
  // .tgz: ".bz2", ".bzip2", ".xz", ".lzma", ".zst", ".zstd", ".lz4", ".br",
  // ".tbz2", ".txz".
  static std::span<const std::string_view> CompressedExtensions();

  // The CRC and size in the file's last 8 bytes; Found false when the file
  // is shorter or cannot be read.
  static GzipTrailer ReadTrailer(const std::string& path);

  // The CRC-32 of the last n decoded bytes.
  using SuffixCrc = std::function<uint32_t(int64_t n)>;
  // Checks a whole gzip decode (`written` bytes with finished CRC-32 `crc`)
  // against the file's last trailer; raises InvalidDataError when they do not
  // match. With `suffix_crc`, a multi-member file passes when its last
  // member's share of the output matches.
  static void VerifyGzipOutput(const GzipTrailer& trailer, int64_t written, uint32_t crc,
                               const SuffixCrc& suffix_crc = {});
};

}  // namespace tarnik::core
