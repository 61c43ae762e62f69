// Per-block trigram marks: a bitmap in which every byte trigram of a
// container block (ASCII letters folded to lower case) sets one bit, with the
// 64 bytes on each side of the block's end. A block whose bitmap lacks a bit
// of every alternative of a search's literals cannot hold a match, so the
// search skips it without decompressing it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::qor::skeleton {
namespace detail {

constexpr std::array<uint8_t, 256> BuildAsciiFold() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  return t;
}

}  // namespace detail

class BlockMarks {
 public:
  static constexpr int32_t kMinTableBytes = 256;
  // Larger tables would push the trigram hash shift past its 32 bits.
  static constexpr int32_t kMaxTableBytes = 32'768;
  // Bytes of text kept on each side of a block's end.
  static constexpr int32_t kEdgeBytes = 64;
  static constexpr int32_t kEntryExtra = 2 * kEdgeBytes;
  static constexpr int32_t kVersion = 2;

  // Where one block's lines start, for both acceleration sections.
  struct BlockRow {
    int64_t First = 0;
    int64_t FirstLine = 0;
    int64_t Last = 0;
    int64_t LastLine = 0;
    bool operator==(const BlockRow&) const = default;
    std::string ToString() const;
  };

  class Index;
  class Clues;

  // The table size from a ZKQ_MARK_BYTES text: a decimal power of two from
  // 256 to 32,768 (white space and a sign allowed), else 0 for the default.
  static int32_t ReadTableBytes(std::string_view text);
  // Bitmap bytes per block for a block size, when nothing sets a size.
  static int32_t TableBytesFor(int32_t block_size);
  // True for a size a table may have: a power of two from 256 to 32,768.
  static bool IsValidTableBytes(int64_t table_bytes);

  static uint8_t Fold(uint8_t b) { return kFold[b]; }
  // Bit number of the folded trigram h (x * 65536 + y * 256 + z) in a table
  // of `table_bytes`.
  static uint32_t BitOf(uint32_t h, int32_t table_bytes);

  // Sets the bit of every trigram of `block` followed by `next` (0 to 2 bytes)
  // in `table`, which the caller zeroed.
  static void Fill(std::span<const uint8_t> block, std::span<const uint8_t> next, std::span<uint8_t> table);

  // The section head: magic, version, sizes, one row with the entry's
  // checksum per block, and the head checksum.
  static std::vector<uint8_t> SerializeHead(int32_t table_bytes, std::span<const BlockRow> rows,
                                            std::span<const std::vector<uint8_t>> entries);
  static constexpr int64_t HeadBytes(int64_t blocks) { return 24 + 40 * blocks; }

 private:
  static constexpr std::array<uint8_t, 256> kFold = detail::BuildAsciiFold();
};

}  // namespace tarnik::qor::skeleton
