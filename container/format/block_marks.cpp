#include "container/format/block_marks.h"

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

bool BlockMarks::IsValidTableBytes(int64_t table_bytes) {
  return table_bytes >= kMinTableBytes && table_bytes <= kMaxTableBytes &&
         std::has_single_bit(static_cast<uint64_t>(table_bytes));
}

int32_t BlockMarks::ReadTableBytes(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  if (negative) value = -value;
  return IsValidTableBytes(value) ? static_cast<int32_t>(value) : 0;
}

int32_t BlockMarks::TableBytesFor(int32_t block_size) {
  uint32_t q = static_cast<uint32_t>(std::max(block_size / 512, 1));
  uint32_t t = std::bit_ceil(q);
  return static_cast<int32_t>(std::clamp<uint32_t>(t, kMinTableBytes, kMaxTableBytes));
}

uint32_t BlockMarks::BitOf(uint32_t h, int32_t table_bytes) {
  const int shift = 32 - std::countr_zero(static_cast<uint32_t>(table_bytes) * 8u);
  return (h * 0x9E3779B1u) >> shift;
}

namespace {

// Folds A..Z to a..z in all eight bytes of a word at once.
inline uint64_t FoldWord(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t low7 = x & (0x7F * kOnes);
  const uint64_t at_least_a = low7 + (0x80 - 'A') * kOnes;
  const uint64_t above_z = low7 + (0x80 - 'Z' - 1) * kOnes;
  const uint64_t upper = at_least_a & ~above_z & ~x & (0x80 * kOnes);
  return x | (upper >> 2);
}

// The eight bytes at p with p[0] in the top byte, folded.
inline uint64_t LoadFoldedBigEndian(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  w = FoldWord(w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

}  // namespace

void BlockMarks::Fill(std::span<const uint8_t> block, std::span<const uint8_t> next, std::span<uint8_t> table) {
  const uint32_t bit_count = static_cast<uint32_t>(table.size()) * 8u;
  const int shift = 32 - std::countr_zero(bit_count);
  // One flag byte per bit: setting a flag is a plain store, where setting a
  // bit is a read-modify-write whose chains through the small table cost
  // nearly twice as much. The flags are packed into the table at the end.
  static thread_local std::vector<uint8_t> flag_buffer;
  flag_buffer.assign(bit_count, 0);
  uint8_t* flags = flag_buffer.data();
  auto set = [&](uint32_t h) { flags[(h * 0x9E3779B1u) >> shift] = 1; };

  const uint8_t* p = block.data();
  const size_t n = block.size();
  size_t i = 0;
  // Six trigrams from every eight bytes.
  for (; i + 8 <= n; i += 6) {
    const uint64_t w = LoadFoldedBigEndian(p + i);
    set(static_cast<uint32_t>(w >> 40) & 0xFFFFFF);
    set(static_cast<uint32_t>(w >> 32) & 0xFFFFFF);
    set(static_cast<uint32_t>(w >> 24) & 0xFFFFFF);
    set(static_cast<uint32_t>(w >> 16) & 0xFFFFFF);
    set(static_cast<uint32_t>(w >> 8) & 0xFFFFFF);
    set(static_cast<uint32_t>(w) & 0xFFFFFF);
  }
  // The rest, including the trigrams that start in the block's last two
  // bytes and end in the next bytes.
  auto byte_at = [&](size_t k) { return kFold[k < n ? p[k] : next[k - n]]; };
  for (const size_t end = n + next.size(); i < n && i + 2 < end; ++i)
    set(static_cast<uint32_t>(byte_at(i)) << 16 | static_cast<uint32_t>(byte_at(i + 1)) << 8 | byte_at(i + 2));

  uint8_t* bits = table.data();
  for (uint32_t k = 0; k < bit_count; k += 8) {
    uint64_t v;
    std::memcpy(&v, flags + k, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    // Gathers the low bit of each of the eight bytes into one byte, flag j to bit j.
    bits[k >> 3] |= static_cast<uint8_t>(((v & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56);
  }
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
    le::Write<uint64_t>(r + 32, Xxh3(entries[i].data(), entries[i].size()));
  }
  const size_t checked = static_cast<size_t>(16 + 40 * blocks);
  le::Write<uint64_t>(p + checked, Xxh3(p, checked));
  return head;
}

}  // namespace tarnik::qor::skeleton
