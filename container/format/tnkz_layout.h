// The binary layout of a .tnkz container: a 72-byte header, the zstd blocks,
// the offset and checksum tables and the tail with the line checkpoints. This
// header also holds the constants every reader and writer of the layout uses.
//
// Regions in file order: header (72 bytes) | blocks | offsets (8 x (count+1))
// | checksums (8 x count) | tail (32 + 8 x checkpoints) | metadata record and
// extra sections (optional, found from the end of the file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text/encoding_detector.h"

namespace tarnik::qor {

namespace tnkz {
inline constexpr char kMagic[4] = {'T', 'N', 'K', 'Z'};
inline constexpr int32_t kVersion = 5;
inline constexpr int32_t kHeaderSize = 72;
// Fixed part of the tail before the checkpoints.
inline constexpr int32_t kTailFixedSize = 32;
// Header positions.
inline constexpr int kSourceLengthPos = 8;
inline constexpr int kMtimePos = 16;
inline constexpr int kBlockSizePos = 24;
inline constexpr int kBlockCountPos = 28;
inline constexpr int kOffsetsPosPos = 40;
inline constexpr int kChecksumsPosPos = 48;
inline constexpr int kTailPosPos = 56;
inline constexpr int kHeaderSizePos = 64;
// Largest block size a reader accepts. Writers never go beyond it, and the
// bound keeps a crafted header from asking for huge buffers.
inline constexpr int32_t kMaxBlockSize = 16 * 1024 * 1024;
// Room a block of n expanded bytes may take once compressed; the writers give
// the compressor exactly this much.
inline constexpr int64_t CompressedBound(int64_t n) { return n + n / 16 + 1024; }
// Blocks of a text of `length` bytes (block_size at least 1). Divides
// before it adds, so a length read from a crafted header, however large,
// cannot overflow.
inline constexpr int64_t BlockCountFor(int64_t length, int64_t block_size) {
  return length <= 0 ? 0 : length / block_size + (length % block_size != 0 ? 1 : 0);
}
}  // namespace tnkz

// The 72-byte header of a container whose fields agree with each other and
// with the file's length: a reader may rely on every position it names.
struct TnkzHeader {
  int64_t SourceLength = 0;
  int64_t Mtime = 0;
  int32_t BlockSize = 0;
  int32_t BlockCount = 0;
  int64_t OffsetsPos = 0;
  int64_t ChecksumsPos = 0;
  int64_t TailPos = 0;

  // The header in `bytes` (the file's first 72 bytes) of a file of
  // `file_length` bytes, or nothing when any field is out of place.
  static std::optional<TnkzHeader> Parse(const unsigned char* bytes, int64_t file_length);
};

// A container's layout as stored, read without opening it for block reads.
struct TnkzLayout {
  int64_t SourceLength = 0;
  int64_t Mtime = 0;
  int32_t BlockSize = 0;
  int32_t BlockCount = 0;
  std::vector<int64_t> Offsets;
  std::vector<uint64_t> Checksums;
  int32_t BomLength = 0;
  core::NewlineStyle Newline = core::NewlineStyle::Lf;
  int32_t BlockLines = 0;
  std::vector<int64_t> Checkpoints;
  int64_t TotalLines = 0;

  bool operator==(const TnkzLayout&) const = default;
  std::string ToString() const;

  // The layout of a container, or nothing when the file is not a readable
  // container. Checks only what it needs to read safely: the tables and the
  // checkpoint hash are not validated against each other.
  static std::optional<TnkzLayout> Read(const std::string& path);
  // The file starts with the magic and the current version.
  static bool IsCurrentVersion(const std::string& path);
};

}  // namespace tarnik::qor
