/*
 * Decodes a container's stored bytes into checked fields, at two levels of strictness.
 * TnkzHeader::Parse works on a header already in memory and demands that the offset table,
 * checksum table and tail follow each other without a gap. TnkzLayout::Read opens the file itself
 * and goes from header to tables to tail to checkpoints, checking that each piece can be read in
 * full but not that the pieces adjoin. Either one gives up with nullopt at the first field it
 * refuses, so a caller gets a complete result or none.
 */
#include "container/format/tnkz_layout.h"

#include <cstring>

#include "runtime/little_endian.h"
#include "runtime/posix_file.h"
#include "runtime/strings.h"

namespace tarnik::qor {

namespace {

template <typename T>
std::string List(const std::vector<T>& values) {
  return "[" + Join(values, ", ") + "]";
}

// Count, buffer and step are fixed at 8 bytes, so T must be an 8-byte type. With 20 bytes left
// after `position` the bound is 20 / 8 = 2, and a count of 3 is refused. `out` changes only once
// the whole read has succeeded.
template <typename T>
bool ReadArray(const PosixFile& file, int64_t position, int64_t count, int64_t file_length, std::vector<T>& out) {
  // The bound comes before the allocation: a crafted count must not reserve
  // more memory than the file could hold.
  if (count < 0 || position < 0 || count > (file_length - position) / 8) return false;
  std::string raw(static_cast<size_t>(count) * 8, '\0');
  if (!file.TryReadExactly(position, raw.data(), raw.size())) return false;
  out.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out[i] = le::Read<T>(raw.data() + i * 8);
  return true;
}

}  // namespace

// A file shorter than a header is refused before `h` is touched; in the other cases `h` must point
// to 72 readable bytes.
std::optional<TnkzHeader> TnkzHeader::Parse(const unsigned char* h, int64_t file_length) {
  if (file_length < tnkz::kHeaderSize) return std::nullopt;
  if (std::memcmp(h, tnkz::kMagic, 4) != 0 || le::I32(h + 4) != tnkz::kVersion) return std::nullopt;
  TnkzHeader header;
  header.SourceLength = le::I64(h + tnkz::kSourceLengthPos);
  header.Mtime = le::I64(h + tnkz::kMtimePos);
  header.BlockSize = le::I32(h + tnkz::kBlockSizePos);
  header.BlockCount = le::I32(h + tnkz::kBlockCountPos);
  header.OffsetsPos = le::I64(h + tnkz::kOffsetsPosPos);
  header.ChecksumsPos = le::I64(h + tnkz::kChecksumsPosPos);
  header.TailPos = le::I64(h + tnkz::kTailPosPos);
  // This has to come before the block count check, because BlockCountFor divides by BlockSize.
  if (header.BlockSize < 1 || header.BlockSize > tnkz::kMaxBlockSize || header.BlockCount < 0 ||
      header.SourceLength < 0)
    return std::nullopt;
  // The block count must describe exactly the text, so that no read can ask
  // for a block outside the tables.
  if (tnkz::BlockCountFor(header.SourceLength, header.BlockSize) != header.BlockCount) return std::nullopt;
  if (le::I64(h + tnkz::kHeaderSizePos) != tnkz::kHeaderSize) return std::nullopt;
  // Each position is bounded by the file before the next is derived from it,
  // so no sum below can overflow.
  if (header.OffsetsPos < tnkz::kHeaderSize || header.OffsetsPos > file_length) return std::nullopt;
  // With OffsetsPos 100 and 3 blocks, the offsets take 8 x 4 = 32 bytes and the checksums 8 x 3 =
  // 24, so only ChecksumsPos 132 and TailPos 156 pass. The count is widened first because
  // INT32_MAX + 1 does not fit an int32_t.
  if (header.ChecksumsPos != header.OffsetsPos + 8 * (int64_t{header.BlockCount} + 1)) return std::nullopt;
  // TailPos may equal the file length here, so an accepted header does not promise that a tail
  // follows.
  if (header.TailPos != header.ChecksumsPos + 8 * int64_t{header.BlockCount} || header.TailPos > file_length)
    return std::nullopt;
  return header;
}

std::string TnkzLayout::ToString() const {
  return "TnkzLayout { SourceLength = " + std::to_string(SourceLength) + ", Mtime = " + std::to_string(Mtime) +
         ", BlockSize = " + std::to_string(BlockSize) + ", BlockCount = " + std::to_string(BlockCount) +
         ", Offsets = " + List(Offsets) + ", Checksums = " + List(Checksums) +
         ", BomLength = " + std::to_string(BomLength) + ", Newline = " + core::ToString(Newline) +
         ", BlockLines = " + std::to_string(BlockLines) + ", Checkpoints = " + List(Checkpoints) +
         ", TotalLines = " + std::to_string(TotalLines) + " }";
}

std::optional<TnkzLayout> TnkzLayout::Read(const std::string& path) {
  PosixFile file = PosixFile::TryOpenRead(path);
  int64_t length = file.LengthOrNegative();
  // Also turns away the negative length that LengthOrNegative can report, before anything is read.
  if (length < tnkz::kHeaderSize) return std::nullopt;
  unsigned char h[tnkz::kHeaderSize];
  if (!file.TryReadExactly(0, h, sizeof h)) return std::nullopt;
  if (std::memcmp(h, tnkz::kMagic, 4) != 0 || le::I32(h + 4) != tnkz::kVersion) return std::nullopt;
  TnkzLayout l;
  l.SourceLength = le::I64(h + tnkz::kSourceLengthPos);
  l.Mtime = le::I64(h + tnkz::kMtimePos);
  l.BlockSize = le::I32(h + tnkz::kBlockSizePos);
  l.BlockCount = le::I32(h + tnkz::kBlockCountPos);
  int64_t offsets_pos = le::I64(h + tnkz::kOffsetsPosPos);
  int64_t checksums_pos = le::I64(h + tnkz::kChecksumsPosPos);
  int64_t tail_pos = le::I64(h + tnkz::kTailPosPos);
  // Unlike in Parse, BlockSize has no upper limit here: no buffer is sized by it.
  if (l.BlockSize < 1 || l.BlockCount < 0 || offsets_pos < 1 || tail_pos < 0 || tail_pos >= length)
    return std::nullopt;
  if (!ReadArray(file, offsets_pos, int64_t{l.BlockCount} + 1, length, l.Offsets)) return std::nullopt;
  if (!ReadArray(file, checksums_pos, l.BlockCount, length, l.Checksums)) return std::nullopt;
  // Bytes 24 to 31 of the fixed part hold the checkpoint hash, which is read along but not
  // compared.
  unsigned char t[tnkz::kTailFixedSize];
  if (!file.TryReadExactly(tail_pos, t, sizeof t)) return std::nullopt;
  l.BomLength = le::I32(t);
  l.Newline = static_cast<core::NewlineStyle>(le::I32(t + 4));
  l.BlockLines = le::I32(t + 8);
  int32_t checkpoint_count = le::I32(t + 12);
  l.TotalLines = le::I64(t + 16);
  if (checkpoint_count < 0) return std::nullopt;
  if (!ReadArray(file, tail_pos + tnkz::kTailFixedSize, checkpoint_count, length, l.Checkpoints))
    return std::nullopt;
  return l;
}

// Needs just the first 8 bytes, so true does not mean that Read will accept the file.
bool TnkzLayout::IsCurrentVersion(const std::string& path) {
  PosixFile file = PosixFile::TryOpenRead(path);
  unsigned char h[8];
  if (!file.TryReadExactly(0, h, sizeof h)) return false;
  return std::memcmp(h, tnkz::kMagic, 4) == 0 && le::I32(h + 4) == tnkz::kVersion;
}

}  // namespace tarnik::qor
