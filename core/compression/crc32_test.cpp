/*
 * Checks the running CRC against published check values and against a slow bit-at-a-time
 * reference. The reference shares no code with the tested path, so an error in folding or in the
 * table tails shows as a mismatch.
 */
#include "core/compression/crc32.h"

#include <gtest/gtest.h>

#include "core/compression/compression_test_support.h"

namespace tarnik::core {
namespace {

uint32_t BitwiseUpdate(uint32_t crc, std::string_view bytes) {
  for (unsigned char c : bytes) {
    crc ^= c;
    // The mask 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, which applies
    // the polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;
}

TEST(Crc32, CheckValueAndRegisterConvention) {
  EXPECT_EQ(~Crc32::Update(0xFFFFFFFFu, std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32::Of(std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32::Update(0x12345678u, std::string_view()), 0x12345678u);
  EXPECT_EQ(Crc32::Of(std::string_view()), 0u);
}

TEST(Crc32, MatchesABitwiseReferenceAcrossSplitsAndAlignments) {
  std::string data = testing::RandomBytes(300000, 11);
  for (size_t offset : {0, 1, 3, 7, 15}) {
    for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 191, 4097, 9000, 299000}) {
      std::string_view piece = std::string_view(data).substr(offset, length);
      uint32_t want = BitwiseUpdate(0xFFFFFFFFu, piece);
      EXPECT_EQ(Crc32::Update(0xFFFFFFFFu, piece), want) << offset << "+" << length;
      // Continuing across a split gives the same register.
      size_t cut = length / 3 + offset;
      // substr throws when its start is past the end: length 1 at offset 3 gives cut 3, clamped to
      // 1.
      if (cut > length) cut = length;
      EXPECT_EQ(Crc32::Update(Crc32::Update(0xFFFFFFFFu, piece.substr(0, cut)), piece.substr(cut)), want);
    }
  }
}

}  // namespace
}  // namespace tarnik::core
