/*
 * Builds a small bit table for a block of text, in which each trigram of case-table-folded bytes
 * sets one bit, and serializes the head that describes a set of such tables. The table size comes
 * from the environment or from the block size. Fill and BitOf must map a trigram to the same bit,
 * or a lookup would miss what was recorded. The head holds one row per block with a hash of its
 * table, followed by a checksum.
 */
#include "container/block_marks.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "runtime/little_endian.h"
#include "runtime/xxh3.h"

namespace tarnik::qor::skeleton {

std::string BlockMarks::BlockRow::ToString() const {
  return "BlockRow { First = " + std::to_string(First) + ", FirstLine = " + std::to_string(FirstLine) +
         ", Last = " + std::to_string(Last) + ", LastLine = " + std::to_string(LastLine) + " }";
}

bool BlockMarks::Enabled() {
  // Only the exact value "0" turns marks off; unset, empty or "false" leaves them on. The variable
  // is read once, so changing it later in the process has no effect.
  static const bool enabled = [] {
    const char* v = std::getenv("ZKQ_MARKS");
    return !(v && std::string_view(v) == "0");
  }();
  return enabled;
}

// The power of two matters: BitOf and Fill take their shift from the number of trailing zero bits.
bool BlockMarks::IsValidTableBytes(int64_t table_bytes) {
  return table_bytes >= kMinTableBytes && table_bytes <= kMaxTableBytes &&
         std::has_single_bit(static_cast<uint64_t>(table_bytes));
}

int32_t BlockMarks::ReadTableBytes(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "4096k" and values too large for 64 bits give 0, which
  // callers read as not configured.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  if (negative) value = -value;
  return IsValidTableBytes(value) ? static_cast<int32_t>(value) : 0;
}

int32_t BlockMarks::ConfiguredTableBytes() {
  static const int32_t configured = [] {
    const char* v = std::getenv("ZKQ_MARK_BYTES");
    return v ? ReadTableBytes(v) : 0;
  }();
  return configured;
}

int32_t BlockMarks::TableBytesFor(int32_t block_size) {
  if (int32_t configured = ConfiguredTableBytes(); configured > 0) return configured;
  // One table byte per 512 block bytes, rounded up to a power of two: 100'000 / 512 = 195 becomes
  // 256, before the limits apply. The minimum of 1 covers blocks below 512 bytes.
  uint32_t q = static_cast<uint32_t>(std::max(block_size / 512, 1));
  uint32_t t = std::bit_ceil(q);
  return static_cast<int32_t>(std::clamp<uint32_t>(t, kMinTableBytes, kMaxTableBytes));
}

uint32_t BlockMarks::BitOf(uint32_t h, int32_t table_bytes) {
  // Keeps as many top bits of the product as a bit index needs: 4'096 bytes are 2^15 bits, so the
  // shift is 17 and the result stays below 32'768.
  const int shift = 32 - std::countr_zero(static_cast<uint32_t>(table_bytes) * 8u);
  return (h * 0x9E3779B1u) >> shift;
}

// Bits are only added, never cleared, so the table must start zeroed to describe this block alone.
// Its size must be a power of two.
void BlockMarks::Fill(std::span<const uint8_t> block, std::span<const uint8_t> next, std::span<uint8_t> table) {
  const int shift = 32 - std::countr_zero(static_cast<uint32_t>(table.size()) * 8u);
  uint8_t* bits = table.data();
  uint32_t h = 0;
  auto step = [&](const uint8_t* p, size_t n, size_t& seen) {
    size_t i = 0;
    // The first two bytes of the text only prime the rolling trigram.
    for (; i < n && seen < 2; ++i, ++seen) h = ((h << 8) | kFold[p[i]]) & 0xFFFFFF;
    for (; i < n; ++i) {
      h = ((h << 8) | kFold[p[i]]) & 0xFFFFFF;
      uint32_t bit = (h * 0x9E3779B1u) >> shift;
      bits[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
    }
  };
  size_t seen = 0;
  step(block.data(), block.size(), seen);
  // The hash state and the count carry over from the block, so trigrams that straddle the border
  // are recorded as well as those inside next.
  step(next.data(), next.size(), seen);
}

std::vector<uint8_t> BlockMarks::SerializeHead(int32_t table_bytes, std::span<const BlockRow> rows,
                                               std::span<const std::vector<uint8_t>> entries) {
  const int64_t blocks = static_cast<int64_t>(rows.size());
  std::vector<uint8_t> head(static_cast<size_t>(HeadBytes(blocks)));
  uint8_t* p = head.data();
  std::memcpy(p, "MARK", 4);
  le::Write<int32_t>(p + 4, kVersion);
  le::Write<int32_t>(p + 8, table_bytes);
  le::Write<int32_t>(p + 12, static_cast<int32_t>(blocks));
  for (int64_t i = 0; i < blocks; ++i) {
    uint8_t* r = p + 16 + 40 * i;
    le::Write<int64_t>(r, rows[i].First);
    le::Write<int64_t>(r + 8, rows[i].FirstLine);
    le::Write<int64_t>(r + 16, rows[i].Last);
    le::Write<int64_t>(r + 24, rows[i].LastLine);
    // Needs an entry for each row, in the same order; the hash ties the row to its table's bytes.
    le::Write<uint64_t>(r + 32, Xxh3(entries[i].data(), entries[i].size()));
  }
  // The checksum covers the 16 leading bytes and the rows but not itself: with two rows it hashes
  // 96 bytes and is written at offset 96.
  const size_t checked = static_cast<size_t>(16 + 40 * blocks);
  le::Write<uint64_t>(p + checked, Xxh3(p, checked));
  return head;
}

}  // namespace tarnik::qor::skeleton
