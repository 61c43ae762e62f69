/*
 * Pins down the marks format from the bit up: table sizes, the trigram hash, the filling of a
 * bitmap and the bytes of the serialized head. Expected values come from fixed numbers or a plain
 * recomputation, so a change that would make stored sections unreadable or misread shows up here.
 * Fill is compared with a slow loop over random blocks that uses the same Fold and BitOf, which
 * have their own test.
 */
#include "container/format/block_marks.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "runtime/little_endian.h"
#include "runtime/xxh3.h"

namespace tarnik::qor::skeleton {
namespace {

TEST(BlockMarks, TableSizes) {
  // One table byte per 512 block bytes, kept within 256 and 32768. 262144 gives 512, while 65536
  // would give 128 and is raised to 256.
  EXPECT_EQ(BlockMarks::TableBytesFor(65'536), 256);
  EXPECT_EQ(BlockMarks::TableBytesFor(131'072), 256);
  EXPECT_EQ(BlockMarks::TableBytesFor(262'144), 512);
  EXPECT_EQ(BlockMarks::TableBytesFor(1 << 20), 2'048);
  EXPECT_EQ(BlockMarks::TableBytesFor(16'777'216), 32'768);
  EXPECT_EQ(BlockMarks::TableBytesFor(100'000), 256);
  EXPECT_EQ(BlockMarks::TableBytesFor(1), 256);
  EXPECT_EQ(BlockMarks::TableBytesFor(1 << 30), 32'768);

  // A `want` of 0 means the text is refused. Outer spaces and a plus sign are accepted.
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"4096", 4'096}, {" +4096 ", 4'096}, {"256", 256}, {"32768", 32'768},
      {"1000", 0},     {"128", 0},         {"65536", 0}, {"268435456", 0},  // too large: would overflow the shift
      {"-4096", 0},    {"", 0},            {"4k", 0},    {"99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(BlockMarks::ReadTableBytes(c.text), c.want) << c.text;
  // 768 lies within the limits but is not a power of two, which the hash's shift depends on.
  EXPECT_FALSE(BlockMarks::IsValidTableBytes(768));
  EXPECT_TRUE(BlockMarks::IsValidTableBytes(1'024));
}

TEST(BlockMarks, CaseFoldedTrigramsShareBits) {
  auto bit = [](const char* t) {
    uint32_t h = BlockMarks::Fold(t[0]) << 16 | BlockMarks::Fold(t[1]) << 8 | BlockMarks::Fold(t[2]);
    return BlockMarks::BitOf(h, 512);
  };
  EXPECT_EQ(bit("ERR"), bit("err"));
  EXPECT_EQ(bit("ErR"), bit("eRr"));
  EXPECT_LT(bit("xyz"), 512u * 8);
  // The multiplicative hash: the top bits of h * 9E3779B1.
  EXPECT_EQ(BlockMarks::BitOf(0x657272, 256), (0x657272u * 0x9E3779B1u) >> 21);
  // The shift leaves as many bits as the table can address: 32768 bytes are 2^18 bits, so 32 - 18
  // = 14, and 256 bytes are 2^11 bits, so 21.
  EXPECT_EQ(BlockMarks::BitOf(0x657272, 32'768), (0x657272u * 0x9E3779B1u) >> 14);
}

TEST(BlockMarks, FillAgreesWithNaiveTrigrams) {
  std::mt19937 rng(11);
  for (int round = 0; round < 100; ++round) {
    const int32_t t = 256 << (round % 4);
    // Lengths start at 0, so empty blocks and a missing next block occur too. Two following bytes
    // are enough to finish a trigram that starts on the block's last byte.
    std::vector<uint8_t> block(rng() % 200), next(rng() % 3);
    // About a quarter of the bytes are forced to capitals so that folding matters in most rounds.
    for (auto& b : block) b = static_cast<uint8_t>(rng() % 4 == 0 ? 'A' + rng() % 26 : rng());
    for (auto& b : next) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> got(t, 0), want(t, 0);
    BlockMarks::Fill(block, next, got);
    std::vector<uint8_t> all = block;
    all.insert(all.end(), next.begin(), next.end());
    // A trigram belongs to the block it starts in. A 5-byte block has starts 0 to 4 when two bytes
    // follow and 0 to 2 when none do. Writing k + 2 on the left avoids an unsigned wrap for short
    // input.
    for (size_t k = 0; k + 2 < all.size() && k < block.size(); ++k) {
      uint32_t h = BlockMarks::Fold(all[k]) << 16 | BlockMarks::Fold(all[k + 1]) << 8 | BlockMarks::Fold(all[k + 2]);
      uint32_t bit = BlockMarks::BitOf(h, t);
      // Bits count from the lowest in each byte: bit 11 is 0x08 in byte 1.
      want[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    }
    ASSERT_EQ(got, want) << "round " << round;
  }
  std::vector<uint8_t> table(256, 0);
  const uint8_t two[] = {'a', 'b'};
  // Two bytes with nothing after them form no trigram, so the table stays zero.
  BlockMarks::Fill(two, {}, table);
  EXPECT_EQ(std::count(table.begin(), table.end(), 0), 256);
}

TEST(BlockMarks, HeadLayout) {
  const int32_t t = 256;
  std::vector<BlockMarks::BlockRow> rows = {{0, 0, 40, 3}, {90, 4, 90, 4}};
  std::vector<std::vector<uint8_t>> entries(2, std::vector<uint8_t>(t + 128, 0));
  // Makes the two entries differ, so that swapped checksums would fail below.
  entries[1][5] = 9;
  std::vector<uint8_t> head = BlockMarks::SerializeHead(t, rows, entries);
  // 16 bytes of fixed fields, 40 per row and an 8-byte hash, 104 here.
  ASSERT_EQ(head.size(), 24u + 40 * 2);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "MARK");
  // This 2 is the format version; the 2 at offset 12 is the number of blocks.
  EXPECT_EQ(le::I32(&head[4]), 2);
  EXPECT_EQ(le::I32(&head[8]), t);
  EXPECT_EQ(le::I32(&head[12]), 2);
  EXPECT_EQ(le::I64(&head[16]), 0);
  EXPECT_EQ(le::I64(&head[16 + 16]), 40);
  EXPECT_EQ(le::I64(&head[16 + 24]), 3);
  // The second row starts at 16 + 40 = 56.
  EXPECT_EQ(le::I64(&head[56]), 90);
  EXPECT_EQ(le::I64(&head[56 + 8]), 4);
  EXPECT_EQ(le::U64(&head[16 + 32]), Xxh3(entries[0].data(), entries[0].size()));
  EXPECT_EQ(le::U64(&head[56 + 32]), Xxh3(entries[1].data(), entries[1].size()));
  // The closing hash covers the 96 bytes before it, row checksums included, and so ties the
  // entries to the head.
  EXPECT_EQ(le::U64(&head[96]), Xxh3(head.data(), 96));
  EXPECT_EQ(BlockMarks::BlockRow({1, 2, 3, 4}).ToString(), "BlockRow { First = 1, FirstLine = 2, Last = 3, LastLine = 4 }");
}

}  // namespace
}  // namespace tarnik::qor::skeleton
