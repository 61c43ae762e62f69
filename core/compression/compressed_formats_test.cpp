/*
 * Checks how files are classified and how decoder threads are shared out, without decoding
 * anything. Most tests are tables of inputs and expected answers that sit right at the limits of
 * each rule, so a shifted bound fails at least one row. Classification is tested first on bytes in
 * memory, then on real files, including those that can't be read. The last test changes the
 * processor count the thread budget sees, which is shared state, and has to set it back before it
 * ends.
 */
#include "core/compression/compressed_formats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "core/compression/compression_test_support.h"
#include "core/text/thread_budget.h"

namespace tarnik::core {
namespace {

using testing::Bytes;

// Takes ints because values such as 0x8B don't fit a signed char and would not compile in a list
// of chars. Zero bytes are kept, since the string is built byte by byte.
std::string Hex(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// A valid 13-byte .lzma header: properties 0x5D, 8 MiB dictionary, size unknown.
std::string LzmaHeader() { return Hex({0x5D, 0x00, 0x00, 0x80, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}); }

// The values 9 and -1 lie just outside the enum on either side. Stored numbers can be turned into
// such values, so they must give "?" and no extensions.
TEST(CompressedFormats, NamesAndExtensionsFollowTheTable) {
  struct Case {
    CompressedKind kind;
    std::string_view name;
    std::vector<std::string_view> extensions;
  } cases[] = {
      {CompressedKind::None, "?", {}},
      {CompressedKind::Gzip, "gzip", {".gz"}},
      {CompressedKind::Zip, "zip", {}},
      {CompressedKind::Bzip2, "bzip2", {".bz2", ".bzip2"}},
      {CompressedKind::Xz, "xz", {".xz"}},
      {CompressedKind::Lzma, "lzma", {".lzma"}},
      {CompressedKind::Zstd, "zstd", {".zst", ".zstd"}},
      {CompressedKind::Lz4, "lz4", {".lz4"}},
      {CompressedKind::Brotli, "brotli", {".br"}},
      {static_cast<CompressedKind>(9), "?", {}},
      {static_cast<CompressedKind>(-1), "?", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(CompressedFormats::Name(c.kind), c.name);
    auto ext = CompressedFormats::Extensions(c.kind);
    // Copied into a vector because spans have no comparison of their own; this also checks the
    // order, with the usual extension first.
    EXPECT_EQ(std::vector<std::string_view>(ext.begin(), ext.end()), c.extensions);
    EXPECT_EQ(CompressedFormats::UsesDecodeThreads(c.kind), c.kind == CompressedKind::Xz);
  }
}

// The rows test the edges: "BZh0" and "BZh:" use the characters just before '1' and just after
// '9', and xz needs all six bytes. Lzma takes both a fitting name and a full 13-byte header, so 12
// bytes aren't enough. Brotli rests on the name alone, but an empty head still gives None.
TEST(CompressedFormats, SniffsMagicFirstThenNameBasedKinds) {
  struct Case {
    std::string head;
    std::string path;
    CompressedKind want;
  } cases[] = {
      {Hex({0x1F, 0x8B}), "", CompressedKind::Gzip},
      {Hex({0x1F}), "", CompressedKind::None},
      {Hex({0x50, 0x4B, 0x03, 0x04}), "a.txt", CompressedKind::Zip},
      {Hex({0x50, 0x4B, 0x05, 0x06}), "a.zip", CompressedKind::None},
      {"BZh1", "", CompressedKind::Bzip2},
      {"BZh9", "", CompressedKind::Bzip2},
      {"BZh0", "", CompressedKind::None},
      {"BZh:", "", CompressedKind::None},
      {"BZh", "", CompressedKind::None},
      {Hex({0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}), "", CompressedKind::Xz},
      {Hex({0xFD, 0x37, 0x7A, 0x58, 0x5A}), "", CompressedKind::None},
      {Hex({0x28, 0xB5, 0x2F, 0xFD}), "", CompressedKind::Zstd},
      {Hex({0x04, 0x22, 0x4D, 0x18}), "", CompressedKind::Lz4},
      // Magic wins over any name.
      {Hex({0x28, 0xB5, 0x2F, 0xFD}), "x.br", CompressedKind::Zstd},
      {LzmaHeader(), "a.lzma", CompressedKind::Lzma},
      {LzmaHeader(), "A.LZMA", CompressedKind::Lzma},
      {LzmaHeader(), "", CompressedKind::None},
      {LzmaHeader().substr(0, 12), "a.lzma", CompressedKind::None},
      {"x", "a.br", CompressedKind::Brotli},
      {"x", "a.BR", CompressedKind::Brotli},
      {"", "a.br", CompressedKind::None},
      {"x", ".b", CompressedKind::None},
      {"hello", "a.txt", CompressedKind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + std::to_string(c.head.size()));
    EXPECT_EQ(CompressedFormats::Sniff(Bytes(c.head), c.path), c.want);
  }
}

TEST(CompressedFormats, LzmaHeaderBounds) {
  // Builds a header with the properties in byte 0, the dictionary size in bytes 1 to 4 and the
  // uncompressed size in bytes 5 to 12, lowest byte first. A dictionary of 4096 (0x1000) puts 0x10
  // in byte 2 and zeros around it.
  auto with = [](int props, uint32_t dict, uint64_t size) {
    std::string h(13, '\0');
    h[0] = static_cast<char>(props);
    for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<char>(dict >> (8 * i));
    for (int i = 0; i < 8; ++i) h[5 + i] = static_cast<char>(size >> (8 * i));
    return CompressedFormats::LooksLikeLzma(Bytes(h));
  };
  // The rows fix both ends of each range: properties up to 0xE0, a dictionary from 4096 bytes to 1
  // GiB, and a size below 2^48. The one size allowed above that has all bits set, which means
  // unknown.
  EXPECT_TRUE(with(0x5D, 4096, 0));
  EXPECT_TRUE(with(0xE0, 1u << 30, (uint64_t{1} << 48) - 1));
  EXPECT_FALSE(with(0xE1, 1 << 23, 0));
  EXPECT_FALSE(with(0x5D, 4095, 0));
  EXPECT_FALSE(with(0x5D, (1u << 30) + 1, 0));
  EXPECT_FALSE(with(0x5D, 1 << 23, uint64_t{1} << 48));
  EXPECT_TRUE(with(0x5D, 1 << 23, UINT64_MAX));
}

TEST(CompressedFormats, SniffsFilesAndTreatsUnreadableAsNoMagic) {
  auto dir = testing::ScratchDir("sniff");
  testing::WriteFile(dir / "z.bin", Hex({0x28, 0xB5, 0x2F, 0xFD, 1, 2, 3}));
  testing::WriteFile(dir / "short.lzma", LzmaHeader().substr(0, 12));
  testing::WriteFile(dir / "ok.lzma", LzmaHeader() + "tail bytes beyond the sixteen sniffed");
  EXPECT_EQ(CompressedFormats::Sniff((dir / "z.bin").string()), CompressedKind::Zstd);
  EXPECT_EQ(CompressedFormats::Sniff((dir / "short.lzma").string()), CompressedKind::None);
  EXPECT_EQ(CompressedFormats::Sniff((dir / "ok.lzma").string()), CompressedKind::Lzma);
  EXPECT_EQ(CompressedFormats::Sniff((dir / "missing.xz").string()), CompressedKind::None);
  EXPECT_EQ(CompressedFormats::Sniff(dir.string()), CompressedKind::None);
  EXPECT_EQ(CompressedFormats::NameOf((dir / "z.bin").string()), "zstd");
  // NameOf goes by content only: the .xz in the name doesn't count, and an unreadable file gets
  // the fallback "gzip".
  EXPECT_EQ(CompressedFormats::NameOf((dir / "missing.xz").string()), "gzip");
  // A FIFO with no writer must not block the sniff.
  auto fifo = dir / "pipe.gz";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CompressedFormats::Sniff(fifo.string()), CompressedKind::None);
  std::filesystem::remove_all(dir);
}

// Only xz inputs count as sharers. Two of them with 8 threads get 4 each; three get 8 / 3 = 2, and
// the remainder goes unused. Sixteen are first capped at 8, giving 1 each. With no xz input the
// full number comes back, and 0 threads still gives 1.
TEST(CompressedFormats, DecodeThreadsAreSharedAmongXzInputs) {
  using K = CompressedKind;
  struct Case {
    std::vector<K> kinds;
    int threads, want;
  } cases[] = {
      {{}, 8, 8},
      {{K::Gzip, K::Zstd}, 8, 8},
      {{K::Xz, K::Gzip, K::Xz, K::Bzip2}, 8, 4},
      {{K::Xz, K::Xz, K::Xz}, 8, 2},
      {std::vector<K>(16, K::Xz), 8, 1},
      {{K::Xz}, 0, 1},
      {{}, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompressedFormats::DecodeThreadsFor(c.kinds, c.threads), c.want);
}

TEST(CompressedFormats, DefaultDecodeThreadsIsTheBudgetWithoutASetting) {
  // Three processors lie below the default of 8 and win; twelve lie above it and are capped to 8.
  // The final call with 0 keeps neither number in force for tests that run later in the same
  // process.
  core::ThreadBudget::OverrideProcessorCountForTesting(3);
  EXPECT_EQ(CompressedFormats::DefaultDecodeThreads(), 3);
  core::ThreadBudget::OverrideProcessorCountForTesting(12);
  EXPECT_EQ(CompressedFormats::DefaultDecodeThreads(), 8);
  core::ThreadBudget::OverrideProcessorCountForTesting(0);
}

}  // namespace
}  // namespace tarnik::core
