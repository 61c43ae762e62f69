/*
 * Checks container reading from both sides: sound containers must give back the values they were
 * built from, and copies with a damaged field must be refused. The layout tests go through
 * temporary files because Read and IsCurrentVersion take a path, while the header test hands Parse
 * bytes in memory. Damage is written at literal byte positions, so the expected layout does not
 * silently follow a change of the tnkz constants. The last test covers the source key of sidecar
 * files.
 */
#include "container/format/tnkz_layout.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <tuple>

#include "container/format/sidecar_files.h"
#include "container/format/tnkz_test_support.h"
#include "core/text/test_files.h"
#include "runtime/errors.h"
#include "runtime/ticks.h"

namespace tarnik::qor {
namespace {

using core::test_files::ReadFile;
using core::test_files::WriteFile;
using core::test_files::WriteTempFile;
using test_support::MakeReference;

// The 8 bytes of text in blocks of 3 give blocks of 3, 3 and 2 bytes. With a checkpoint after
// every 2 lines, the positions are 0, 4 and 8; the last one equals the text length because the
// text ends exactly on a checkpoint.
TEST(TnkzLayoutTest, ReadsEveryRegionAndIgnoresWhatFollowsTheTail) {
  std::string text = "a\nb\nc\nd\n";
  auto ref = MakeReference(text, 3, 1234, 0, 0, 2);
  std::string path = WriteTempFile(ref.bytes, "a.tnkz");
  auto layout = TnkzLayout::Read(path);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->SourceLength, 8);
  EXPECT_EQ(layout->Mtime, 1234);
  EXPECT_EQ(layout->BlockSize, 3);
  EXPECT_EQ(layout->BlockCount, 3);
  EXPECT_EQ(layout->Offsets, ref.offsets);
  EXPECT_EQ(layout->Checksums.size(), 3u);
  EXPECT_EQ(layout->BomLength, 0);
  EXPECT_EQ(layout->Newline, core::NewlineStyle::Lf);
  EXPECT_EQ(layout->BlockLines, 2);
  EXPECT_EQ(layout->Checkpoints, (std::vector<int64_t>{0, 4, 8}));
  EXPECT_EQ(layout->TotalLines, 4);

  // Metadata and extra sections may be appended to a container later, so Read must find the tail
  // through the header and not from the file's end.
  WriteFile(path, ref.bytes + "metadata and sections after the tail");
  EXPECT_EQ(TnkzLayout::Read(path), layout);
  EXPECT_NE(layout->ToString().find("Checkpoints = [0, 4, 8]"), std::string::npos);
}

// Even without blocks there is one offset, 72, which marks where the first block would start. The
// checksum table is then empty, so checksums_pos and tail_pos are both 80, and the single
// checkpoint 0 remains.
TEST(TnkzLayoutTest, EmptyTextLayout) {
  auto ref = MakeReference("", 262144);
  EXPECT_EQ(ref.bytes.size(), 72u + 8 + 32 + 8);
  auto layout = TnkzLayout::Read(WriteTempFile(ref.bytes, "e.tnkz"));
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->BlockCount, 0);
  EXPECT_EQ(layout->Offsets, std::vector<int64_t>{72});
  EXPECT_EQ(layout->Checkpoints, std::vector<int64_t>{0});
  EXPECT_EQ(layout->TotalLines, 0);
  EXPECT_EQ(ref.offsets_pos, 72);
  EXPECT_EQ(ref.checksums_pos, 80);
  EXPECT_EQ(ref.tail_pos, 80);
}

// Each case starts from a sound container of 12 text bytes in 3 blocks and spoils one thing, so a
// refusal can be traced to that change. The huge counts must fail on the file's size before memory
// is reserved for them. Cutting 4 bytes leaves half of the only 8-byte checkpoint, and 4 / 8 = 0
// entries is less than the one the tail announces.
TEST(TnkzLayoutTest, RefusesFilesThatAreNotReadableContainers) {
  std::string good = MakeReference("hello\nworld\n", 4).bytes;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"71 bytes", good.substr(0, 71)},
      {"version 4", [&] { auto b = good; le::Write<int32_t>(b.data() + 4, 4); return b; }()},
      {"version 6", [&] { auto b = good; le::Write<int32_t>(b.data() + 4, 6); return b; }()},
      {"magic", [&] { auto b = good; b[0] = 'X'; return b; }()},
      {"tail at the file end", [&] { auto b = good; le::Write<int64_t>(b.data() + 56, b.size()); return b; }()},
      {"block size 0", [&] { auto b = good; le::Write<int32_t>(b.data() + 24, 0); return b; }()},
      {"huge block count", [&] { auto b = good; le::Write<int32_t>(b.data() + 28, INT32_MAX); return b; }()},
      {"huge checkpoint count",
       [&] { auto b = good; le::Write<int32_t>(b.data() + le::I64(b.data() + 56) + 12, INT32_MAX); return b; }()},
      {"negative checkpoint count",
       [&] { auto b = good; le::Write<int32_t>(b.data() + le::I64(b.data() + 56) + 12, -1); return b; }()},
      {"cut inside the checkpoints", good.substr(0, good.size() - 4)},
  };
  for (const auto& c : cases) EXPECT_FALSE(TnkzLayout::Read(WriteTempFile(c.bytes, "x.tnkz")).has_value()) << c.what;
  // A missing file and a directory must also give nothing instead of an exception.
  EXPECT_FALSE(TnkzLayout::Read(WriteTempFile(good) + ".missing").has_value());
  EXPECT_FALSE(TnkzLayout::Read(core::test_files::MakeTempDir()).has_value());
}

// A length taken from a crafted header may be anything up to the largest
// value; the count of its blocks must still be the true one.
TEST(TnkzLayoutTest, BlockCountsOfLengthsNearTheLargestValue) {
  // The volatile keeps the compiler from folding the calls below into constants. Rounding up by
  // adding block_size - 1 first would overflow at this length.
  volatile int64_t largest = INT64_MAX;  // read at run time, as a header is
  EXPECT_EQ(tnkz::BlockCountFor(largest, 262'144), INT64_MAX / 262'144 + 1);
  EXPECT_EQ(tnkz::BlockCountFor(largest, tnkz::kMaxBlockSize), INT64_MAX / tnkz::kMaxBlockSize + 1);
  EXPECT_EQ(tnkz::BlockCountFor(largest, 1), INT64_MAX);
  // INT64_MAX - 7 is 2^63 - 8, a multiple of 4, so no partial block is added, unlike with the
  // first two sizes.
  EXPECT_EQ(tnkz::BlockCountFor(largest - 7, 4), (INT64_MAX - 7) / 4);
  for (auto [length, size, blocks] : {std::tuple{0, 4, 0}, {-5, 4, 0}, {1, 4, 1}, {4, 4, 1}, {5, 4, 2}, {8, 4, 2}})
    EXPECT_EQ(tnkz::BlockCountFor(length, size), blocks) << length << " / " << size;
}

// Every header field that disagrees with the others or with the file makes
// the header unusable, so no reader relies on a position it names.
TEST(TnkzHeaderTest, EveryDamagedFieldIsRefused) {
  // The text has 1001 bytes: 15 blocks of 64 make 960, and the remaining 41 bytes need a 16th
  // block.
  const std::string good = MakeReference(std::string(1000, 'x') + "\n", 64).bytes;
  const int64_t length = static_cast<int64_t>(good.size());
  auto parse = [&](const std::string& bytes) {
    return TnkzHeader::Parse(reinterpret_cast<const unsigned char*>(bytes.data()), length);
  };
  const std::optional<TnkzHeader> sound = parse(good);
  ASSERT_TRUE(sound.has_value());
  EXPECT_EQ(sound->SourceLength, 1001);
  EXPECT_EQ(sound->BlockCount, 16);
  // `width` must match the field's stored size, since a wider write would spill into the next
  // field. Several values are wrong only in relation to others: 1001 + 64 bytes would need 17
  // blocks, and a block size of 128 only 8, while the header still says 16.
  struct Case {
    const char* field;
    int position;
    int width;
    int64_t value;
  } cases[] = {
      {"SourceLength beyond the blocks", 8, 8, 1001 + 64},
      {"SourceLength near the largest value", 8, 8, INT64_MAX - 3},
      {"SourceLength negative", 8, 8, -1},
      {"BlockSize 0", 24, 4, 0},
      {"BlockSize beyond the largest", 24, 4, tnkz::kMaxBlockSize + 4},
      {"BlockSize doubled", 24, 4, 128},
      {"BlockCount one more", 28, 4, 17},
      {"BlockCount one less", 28, 4, 15},
      {"BlockCount negative", 28, 4, -1},
      {"OffsetsPos inside the header", 40, 8, 8},
      {"OffsetsPos beyond the file", 40, 8, length + 1},
      {"ChecksumsPos one more", 48, 8, sound->ChecksumsPos + 1},
      {"ChecksumsPos near the largest value", 48, 8, INT64_MAX},
      {"TailPos one less", 56, 8, sound->TailPos - 1},
      {"TailPos beyond the file", 56, 8, length + 8},
      {"header size", 64, 8, 73},
  };
  // Every case damages a fresh copy, so no damage carries over to the next one.
  for (const Case& c : cases) {
    std::string bytes = good;
    if (c.width == 8) le::Write<int64_t>(bytes.data() + c.position, c.value);
    else le::Write<int32_t>(bytes.data() + c.position, static_cast<int32_t>(c.value));
    EXPECT_FALSE(parse(bytes).has_value()) << c.field;
  }
  // Here the header is intact and only the stated file length is too short, by one byte, to reach
  // the tail.
  EXPECT_FALSE(TnkzHeader::Parse(reinterpret_cast<const unsigned char*>(good.data()), sound->TailPos - 1).has_value());
}

// Eight bytes are enough for true and seven are not, because the version field ends at byte 8.
TEST(TnkzLayoutTest, IsCurrentVersionLooksAtMagicAndVersionOnly) {
  std::string good = MakeReference("x", 4).bytes;
  EXPECT_TRUE(TnkzLayout::IsCurrentVersion(WriteTempFile(good.substr(0, 8))));
  EXPECT_FALSE(TnkzLayout::IsCurrentVersion(WriteTempFile(good.substr(0, 7))));
  auto v4 = good;
  le::Write<int32_t>(v4.data() + 4, 4);
  EXPECT_FALSE(TnkzLayout::IsCurrentVersion(WriteTempFile(v4)));
  EXPECT_FALSE(TnkzLayout::IsCurrentVersion(WriteTempFile(std::string(72, '\0'))));
  EXPECT_FALSE(TnkzLayout::IsCurrentVersion("/nonexistent/dir/a.tnkz"));
}

// The key must describe the file a link points to, not the link, and must be the same whether
// taken by path or from an open descriptor.
TEST(SidecarFilesTest, SourceKeyFollowsLinksAndMatchesTheHandle) {
  std::string target = WriteTempFile("0123456789", "t.txt");
  std::string link = std::filesystem::path(target).parent_path() / "l.txt";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  SidecarSourceKey key = SidecarFiles::SourceKey(target);
  EXPECT_EQ(key.Length, 10);
  EXPECT_GT(key.Time, kUnixEpochTicks);
  // The mask covers the low 62 bits, so this requires the top two bits of Time to be clear.
  EXPECT_EQ(key.Time & ~0x3FFF'FFFF'FFFF'FFFFLL, 0);
  EXPECT_EQ(SidecarFiles::SourceKey(link), key);
  int fd = ::open(link.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SidecarFiles::SourceKeyOf(fd), key);
  ::close(fd);
  EXPECT_THROW(SidecarFiles::SourceKey(target + ".gone"), IoError);
}

}  // namespace
}  // namespace tarnik::qor
