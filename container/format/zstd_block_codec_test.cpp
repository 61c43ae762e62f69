// The block compressor of a container build: a frame that cannot be made
// for want of memory raises std::bad_alloc, so that the run names the
// shortage instead of failing as if zstd had been misused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/format/tnkz_layout.h"
#include "container/format/zstd_block_compressor.h"
#include "container/format/zstd_block_decompressor.h"
#include "runtime/memory_starvation_test_support.h"

namespace tarnik::qor {
namespace {

using tarnik::testing::RunStarved;
using tarnik::testing::Starved;

std::vector<std::byte> Block() {
  std::vector<std::byte> block(262'144);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::byte>("0123456789 ERROR code\n"[i % 22]);
  return block;
}

TEST(ZstdBlockCodec, ACompressorOutOfMemoryRaisesItAsSuch) {
  if (!tarnik::testing::kStarvingWorks) GTEST_SKIP() << "no address-space limit under a sanitizer";
  const std::vector<std::byte> block = Block();
  std::vector<std::byte> frame(static_cast<size_t>(tnkz::CompressedBound(static_cast<int64_t>(block.size()))));
  ZstdBlockCompressor compressor(1);
  EXPECT_EQ(RunStarved([&] { compressor.Wrap(block, frame); }), Starved::OutOfMemory);
  // With memory to spare it makes a frame that reads back.
  const size_t n = compressor.Wrap(block, frame);
  std::vector<std::byte> back(block.size());
  ZstdBlockDecompressor decompressor;
  EXPECT_EQ(decompressor.Unwrap(std::span(frame).first(n), back), block.size());
  EXPECT_EQ(back, block);
}

}  // namespace
}  // namespace tarnik::qor
