/*
 * Checks the reader against containers built from known text: what it returns must equal the same
 * slice of the original. Damage is made by changing bytes or tables before the open, or by cutting
 * or replacing the file afterwards. What the caches hold is seen from outside, through the count
 * of decompressed blocks and through reads that still succeed, or fail with an exact size, after
 * the file was cut. The last part of the first group covers the refusal of UTF-32 text.
 */
#include "container/compressed_byte_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <random>
#include <thread>

#include "container/format/sidecar_files.h"
#include "container/format/tnkz_test_support.h"
#include "container/text/utf32_guard.h"
#include "core/text/test_files.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using core::test_files::ReadFile;
using core::test_files::WriteFile;
using core::test_files::WriteTempFile;
using test_support::LogText;
using test_support::MakeReference;

// Calls Read until n bytes have arrived or it returns nothing more. The result is cut to what
// came, so a range that passes the end compares equal to the remaining text.
std::string ReadAll(CompressedByteSource& r, int64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    int32_t k = r.Read(offset + static_cast<int64_t>(got),
                       {reinterpret_cast<std::byte*>(out.data()) + got, n - got});
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  out.resize(got);
  return out;
}

// Returns an empty string when the read succeeds, so comparing with a message also fails if no
// error was raised.
std::string ErrorOf(CompressedByteSource& r, int64_t offset, size_t n) {
  try {
    ReadAll(r, offset, n);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// With no blocks the offset table has a single entry. Offsets at or past the end read as zero
// bytes, but a negative one throws even here, because ReadBlocks tests the sign before the length.
TEST(CompressedByteSourceTest, EmptyContainerOpensAndReadsNothing) {
  auto reader = CompressedByteSource::TryOpen(WriteTempFile(MakeReference("", 1024).bytes, "e.tnkz"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Length(), 0);
  EXPECT_EQ(reader->BlockCount(), 0);
  std::byte buf[16];
  EXPECT_EQ(reader->Read(0, buf), 0);
  EXPECT_EQ(reader->Read(100, buf), 0);
  EXPECT_THROW(reader->Read(-1, buf), ArgumentOutOfRangeError);
}

TEST(CompressedByteSourceTest, RandomReadsMatchTheTextOnManyThreads) {
  std::string text = LogText(3000);
  const int32_t block = 4096;
  auto reader = CompressedByteSource::TryOpen(WriteTempFile(MakeReference(text, block).bytes, "r.tnkz"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Length(), static_cast<int64_t>(text.size()));
  // Asks for ten bytes past the end, so the last Read of the loop returns 0.
  EXPECT_EQ(ReadAll(*reader, 0, text.size() + 10), text);

  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number: the threads read different places, and another run of the
      // test repeats the same reads.
      std::mt19937_64 rng(t);
      for (int i = 0; i < 400; ++i) {
        // Offsets reach up to 99 bytes past the end, and lengths run from 0 to 12287 bytes, enough
        // to touch four blocks of 4096.
        int64_t off = static_cast<int64_t>(rng() % (text.size() + 100));
        size_t n = rng() % (3 * block);
        std::string want = off < static_cast<int64_t>(text.size()) ? text.substr(off, n) : "";
        // Only counted here and asserted after the join. An exception leaving this function would
        // end the whole process, as it does for any std::thread.
        if (ReadAll(*reader, off, n) != want) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(CompressedByteSourceTest, TwoBlockCacheAvoidsDecompressingAgain) {
  std::string text = LogText(500);
  const int32_t block = 1024;
  auto reader = CompressedByteSource::TryOpen(WriteTempFile(MakeReference(text, block).bytes, "c.tnkz"));
  ASSERT_TRUE(reader);
  // From the middle of block 2 to the middle of block 4: three blocks.
  EXPECT_EQ(ReadAll(*reader, 2 * block + 100, 2 * block), text.substr(2 * block + 100, 2 * block));
  EXPECT_EQ(reader->BlocksDecompressed(), 3);
  // The last two blocks stay cached: a span over them costs nothing again.
  EXPECT_EQ(ReadAll(*reader, 3 * block + 5, block), text.substr(3 * block + 5, block));
  EXPECT_EQ(reader->BlocksDecompressed(), 3);
  // A line crossing the boundary of two cached blocks, read again and again.
  int64_t before = reader->BlocksDecompressed();
  // Bytes 5110 to 5129 lie in blocks 4 and 5. Block 4 is still in a slot, so the first pass needs
  // block 5 only; the limit of 2 would also allow for both being decoded.
  for (int i = 0; i < 10; ++i) ReadAll(*reader, 5 * block - 10, 20);
  EXPECT_LE(reader->BlocksDecompressed() - before, 2);
  // The limit is still counted from `before`, so this second round may not add to what the first
  // was allowed.
  for (int i = 0; i < 10; ++i) ReadAll(*reader, 5 * block - 10, 20);
  EXPECT_LE(reader->BlocksDecompressed() - before, 2);
  // The last block: a read asking for more returns what remains.
  int64_t tail = static_cast<int64_t>(text.size()) - 7;
  std::string buf(100, '\0');
  EXPECT_EQ(reader->Read(tail, {reinterpret_cast<std::byte*>(buf.data()), buf.size()}), 7);
  EXPECT_EQ(buf.substr(0, 7), text.substr(tail));
}

// Compresses 10 and 12 bytes of the text as two zstd frames and stores them as one block. The
// reader has to expand both to reach the 22 bytes the header promises.
TEST(CompressedByteSourceTest, AcceptsSeveralFramesInOneBlock) {
  std::string text = "first half|second half";
  std::string frames;
  for (std::string part : {text.substr(0, 10), text.substr(10)}) {
    std::string f(ZSTD_compressBound(part.size()), '\0');
    f.resize(ZSTD_compress(f.data(), f.size(), part.data(), part.size(), 1));
    frames += f;
  }
  // Replace the single frame of a one-block reference container.
  auto ref = MakeReference(text, 64);
  // The reference header takes the first 72 bytes, and the frames follow directly, where the first
  // offset has to point.
  std::string bytes = ref.bytes.substr(0, 72) + frames;
  int64_t offsets_pos = static_cast<int64_t>(bytes.size());
  // The rebuilt tables for one block: its start, its end, which is also the table's own position,
  // and one checksum over both frames together.
  le::Append<int64_t>(bytes, 72);
  le::Append<int64_t>(bytes, offsets_pos);
  le::Append<uint64_t>(bytes, Xxh3(frames));
  int64_t tail_pos = static_cast<int64_t>(bytes.size());
  bytes += ref.bytes.substr(static_cast<size_t>(ref.tail_pos));
  // Moves the header's positions to the rebuilt tables. The checksums start 16 bytes after the
  // offsets, behind two entries of 8 bytes. The tail is copied from the reference unchanged.
  le::Write<int64_t>(bytes.data() + 40, offsets_pos);
  le::Write<int64_t>(bytes.data() + 48, offsets_pos + 16);
  le::Write<int64_t>(bytes.data() + 56, tail_pos);
  auto reader = CompressedByteSource::TryOpen(WriteTempFile(bytes, "f.tnkz"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(ReadAll(*reader, 0, 100), text);
}

TEST(CompressedByteSourceTest, DamagedBlockNamesItselfAndOtherBlocksStillRead) {
  std::string text = LogText(800);
  const int32_t block = 1024;
  auto ref = MakeReference(text, block);
  std::string bytes = ref.bytes;
  // Flips one bit inside the compressed frame of block 5. Header and tables stay valid, so the
  // open succeeds and the damage shows only when that block is read.
  bytes[static_cast<size_t>(ref.offsets[5] + 3)] ^= 0x40;
  auto reader = CompressedByteSource::TryOpen(WriteTempFile(bytes, "d.tnkz"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(ReadAll(*reader, 4 * block, 10), text.substr(4 * block, 10));
  EXPECT_EQ(ErrorOf(*reader, 5 * block + 1, 10), "tnkz block 5: checksum mismatch (file corrupted)");
  // The same damage must also be catchable as InvalidDataError, the type StartsWithUtf32Bom relies
  // on to turn a damaged block into a plain no.
  EXPECT_THROW(ReadAll(*reader, 5 * block, 1), InvalidDataError);
  // Block 6 came into memory in the same run as block 5. A failed checksum concerns one block and
  // leaves its neighbours in the run usable.
  EXPECT_EQ(ReadAll(*reader, 6 * block, 10), text.substr(6 * block, 10));
  // This decodes block 4 anew: the first failure moved it to the previous slot, and the second
  // swapped it back and emptied that slot for the refill. No failed block may be left in a slot
  // for this read to find.
  EXPECT_EQ(ReadAll(*reader, 4 * block, 10), text.substr(4 * block, 10));
}

// The failure says which container file it was, as that file was at the
// open: a later change of the file does not change what it says.
TEST(CompressedByteSourceTest, DamagedBlockCarriesTheContainerAsItWasOpened) {
  const std::string text = LogText(800);
  auto ref = MakeReference(text, 1024);
  std::string bytes = ref.bytes;
  bytes[static_cast<size_t>(ref.offsets[5] + 3)] ^= 0x40;
  const std::string path = WriteTempFile(bytes, "i.tnkz");
  // Taken by path before the open, as the value the reader and its error must both report later.
  const std::optional<FileIdentity> at_open = FileIdentity::OfPath(path);
  ASSERT_TRUE(at_open);
  auto reader = CompressedByteSource::TryOpen(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Identity(), at_open);
  WriteFile(path + ".other", "x");
  // The rename puts another file under the same name. The reader's descriptor still refers to the
  // old one, so the read below meets the damaged block and not the new content.
  ASSERT_EQ(::rename((path + ".other").c_str(), path.c_str()), 0);
  try {
    ReadAll(*reader, 5 * 1024, 1);
    FAIL() << "block 5 read";
  } catch (const ContainerDamagedError& e) {
    EXPECT_EQ(std::string(e.what()), "tnkz block 5: checksum mismatch (file corrupted)");
    EXPECT_EQ(e.Container(), path);
    EXPECT_EQ(e.Block(), 5);
    EXPECT_EQ(e.Identity(), at_open);
    // Shows that the name really leads to a different file by now, without which the identity
    // check above would prove nothing.
    EXPECT_NE(FileIdentity::OfPath(path), at_open);
  }
}

TEST(CompressedByteSourceTest, BlockOfTheWrongSizeIsReported) {
  // A block whose frame holds fewer bytes than the header promises, with a
  // checksum that matches the frame.
  std::string text(100, 'a');
  auto ref = MakeReference(text, 64);
  // 100 bytes in blocks of 64 leave 36 for block 1, but its frame is made to hold 40. That still
  // fits the 64-byte buffer, so decompression succeeds and only the length comparison can notice.
  std::string shorter(40, 'a');
  std::string f(ZSTD_compressBound(shorter.size()), '\0');
  f.resize(ZSTD_compress(f.data(), f.size(), shorter.data(), shorter.size(), 1));
  // Keeps the header and the intact frame of block 0, then puts the wrong frame where block 1
  // starts.
  std::string bytes = ref.bytes.substr(0, static_cast<size_t>(ref.offsets[1])) + f;
  int64_t offsets_pos = static_cast<int64_t>(bytes.size());
  le::Append<int64_t>(bytes, 72);
  le::Append<int64_t>(bytes, ref.offsets[1]);
  le::Append<int64_t>(bytes, offsets_pos);
  // Block 0 keeps its checksum from the reference, while block 1 gets one that matches its new
  // frame, so the checksum test passes and the length is reached.
  le::Append<uint64_t>(bytes, le::U64(ref.bytes.data() + ref.checksums_pos));
  le::Append<uint64_t>(bytes, Xxh3(f));
  int64_t tail_pos = static_cast<int64_t>(bytes.size());
  bytes += ref.bytes.substr(static_cast<size_t>(ref.tail_pos));
  le::Write<int64_t>(bytes.data() + 40, offsets_pos);
  // Two blocks have three offsets, so the checksums begin 24 bytes after the table's start.
  le::Write<int64_t>(bytes.data() + 48, offsets_pos + 24);
  le::Write<int64_t>(bytes.data() + 56, tail_pos);
  auto reader = CompressedByteSource::TryOpen(WriteTempFile(bytes, "s.tnkz"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(ErrorOf(*reader, 70, 5), "tnkz block 1: decompressed 40, expected 36");
  // Block 0 remains readable after the failure in block 1.
  EXPECT_EQ(ReadAll(*reader, 0, 64), text.substr(0, 64));
}

TEST(CompressedByteSourceTest, FileCutAfterTheOpenIsReportedAsTruncated) {
  std::string text = LogText(800);
  const int32_t block = 1024;
  auto ref = MakeReference(text, block);
  std::string path = WriteTempFile(ref.bytes, "t.tnkz");
  auto reader = CompressedByteSource::TryOpen(path);
  ASSERT_TRUE(reader);
  // Leaves blocks 0 to 2 whole and 5 bytes of block 3, the number the message below must report.
  ASSERT_EQ(::truncate(path.c_str(), ref.offsets[3] + 5), 0);
  // The first read of a thread takes no blocks ahead, so the cut does not disturb it.
  EXPECT_EQ(ReadAll(*reader, 0, 10), text.substr(0, 10));
  int64_t want = ref.offsets[4] - ref.offsets[3];
  // Block 3 is read alone (block 0 came before it, not block 2).
  EXPECT_EQ(ErrorOf(*reader, 3 * block, 10),
            "tnkz truncated: block 3 expected " + std::to_string(want) + " got 5");
}

TEST(CompressedByteSourceTest, TryOpenRefusesDamagedAndCraftedContainers) {
  std::string text = LogText(200);
  auto ref = MakeReference(text, 1024);
  const std::string& good = ref.bytes;
  // Overwrites a copy of the good container at one position. The type of `value` decides how many
  // bytes change, hence the explicit int32_t and int64_t in the cases.
  auto with = [&](size_t pos, auto value) {
    std::string b = good;
    le::Write(b.data() + pos, value);
    return b;
  };
  // Each case breaks one thing and must give no reader rather than an exception. In the offset
  // table, byte 16 is entry 2: one below entry 1 makes the order fall, and values near INT64_MIN
  // and INT64_MAX must be refused by comparison before two offsets are subtracted. The first entry
  // must be exactly 72, the last exactly the table's own position.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"short header", good.substr(0, 71)},
      {"magic", with(0, int32_t{0})},
      {"version", with(4, int32_t{4})},
      {"block size 0", with(24, int32_t{0})},
      {"block size above 16 MiB", with(24, int32_t{16 * 1024 * 1024 + 1})},
      {"negative length", with(8, int64_t{-1})},
      {"block count too small", with(28, le::I32(good.data() + 28) - 1)},
      {"block count huge", with(28, INT32_MAX)},
      {"header size field", with(64, int32_t{73})},
      {"reserved bytes", with(68, int32_t{1})},
      {"offsets before the blocks", with(40, int64_t{71})},
      {"offsets beyond the file", with(40, int64_t(good.size() + 1))},
      {"checksums position", with(48, ref.checksums_pos + 8)},
      {"tail position", with(56, ref.tail_pos + 8)},
      {"first offset", with(static_cast<size_t>(ref.offsets_pos), int64_t{73})},
      {"decreasing offsets", with(static_cast<size_t>(ref.offsets_pos) + 16, ref.offsets[1] - 1)},
      {"offset far below the blocks", with(static_cast<size_t>(ref.offsets_pos) + 16, INT64_MIN + 5)},
      {"offset far beyond the file", with(static_cast<size_t>(ref.offsets_pos) + 16, INT64_MAX - 5)},
      {"last offset", with(static_cast<size_t>(ref.offsets_pos + 8 * (ref.offsets.size() - 1)), ref.offsets_pos - 1)},
      {"all zero header", std::string(72, '\0') + good.substr(72)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CompressedByteSource::TryOpen(WriteTempFile(c.bytes, "x.tnkz")), nullptr) << c.what;
  // Cut short anywhere after the header: the tables or the tail run past the end.
  for (size_t cut : {size_t{72}, size_t(ref.offsets[2]), size_t(ref.checksums_pos), size_t(ref.tail_pos) - 1})
    EXPECT_EQ(CompressedByteSource::TryOpen(WriteTempFile(good.substr(0, cut), "x.tnkz")), nullptr) << cut;
  // Bytes after the tail are accepted, since further sections may be stored there.
  EXPECT_NE(CompressedByteSource::TryOpen(WriteTempFile(good + "trailing", "x.tnkz")), nullptr);
  EXPECT_EQ(CompressedByteSource::TryOpen("/nonexistent/x.tnkz"), nullptr);
}

TEST(CompressedByteSourceTest, SourcePathTiesTheContainerToItsSource) {
  std::string text = "line one\nline two\n";
  std::string source = WriteTempFile(text, "s.log");
  SidecarSourceKey key = SidecarFiles::SourceKey(source);
  std::string container = source + ".tnkz";
  // Stores the source's time in the container. The text's length already matches, so the pair
  // forms a valid key.
  WriteFile(container, MakeReference(text, 8, key.Time).bytes);
  EXPECT_NE(CompressedByteSource::TryOpen(container, source), nullptr);
  // Changes the time alone. The source keeps its length and content, yet the container now counts
  // as stale.
  timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  EXPECT_EQ(CompressedByteSource::TryOpen(container, source), nullptr);
  // Without a source path no comparison is made, so the same container still opens.
  EXPECT_NE(CompressedByteSource::TryOpen(container), nullptr);
  // A source that does not exist refuses the container instead of letting the error out.
  EXPECT_EQ(CompressedByteSource::TryOpen(container, source + ".gone"), nullptr);
}

TEST(CompressedByteSourceTest, DisposedReaderRefusesReads) {
  auto reader = CompressedByteSource::TryOpen(WriteTempFile(MakeReference("abc\n", 4).bytes, "x.tnkz"));
  ASSERT_TRUE(reader);
  reader->Dispose();
  // The second call must return quietly; the destructor makes a third.
  reader->Dispose();
  std::byte buf[4];
  EXPECT_THROW(reader->Read(0, buf), ObjectDisposedError);
}

TEST(Utf32GuardTest, RefusalTextAndContainerTest) {
  // The message carries the file name twice, once after the English text and once after the
  // Japanese.
  EXPECT_EQ(std::string(Utf32Guard::Rejected("a.txt").what()),
            "UTF-32 files are not supported (convert to UTF-8, UTF-16, Shift_JIS or EUC-JP first): a.txt / "
            "UTF-32 のファイルは扱いません（UTF-8・UTF-16・Shift_JIS・EUC-JP にしてから開いてください）: a.txt");
  // A little-endian mark and two characters, 12 bytes in all. In blocks of 8 the check has to read
  // two blocks to gather its head.
  std::string utf32("\xFF\xFE\x00\x00" "a\x00\x00\x00" "\n\x00\x00\x00", 12);
  EXPECT_TRUE(CompressedByteSource::TnkzIsUtf32(WriteTempFile(MakeReference(utf32, 8).bytes, "u.tnkz")));
  EXPECT_FALSE(CompressedByteSource::TnkzIsUtf32(WriteTempFile(MakeReference("abc\n", 8).bytes, "a.tnkz")));
  // Three bytes of the mark are not enough: below four bytes StartsWithUtf32Bom does not read at
  // all.
  EXPECT_FALSE(CompressedByteSource::TnkzIsUtf32(WriteTempFile(MakeReference(utf32.substr(0, 3), 8).bytes, "s.tnkz")));
  EXPECT_FALSE(CompressedByteSource::TnkzIsUtf32(WriteTempFile("not a container")));
  EXPECT_TRUE(Utf32Guard::IsUtf32(core::TextEncoding::ForCodePage(core::CodePage::Utf32Be)));
  EXPECT_FALSE(Utf32Guard::IsUtf32(core::TextEncoding::Utf8()));
}

}  // namespace
}  // namespace tarnik::qor

namespace tarnik::qor {
namespace {

TEST(CompressedByteSourceTest, ForwardReadsFetchRunsOfSixteenBlocks) {
  std::string text = test_support::LogText(3000);
  const int32_t block = 1024;
  auto ref = test_support::MakeReference(text, block);
  // More than 40 offsets mean at least 40 blocks, so both runs used below, 1 to 16 and 17 to 32,
  // are full ones.
  ASSERT_GT(ref.offsets.size(), 40u);
  std::string path = core::test_files::WriteTempFile(ref.bytes, "ra.tnkz");
  auto reader = CompressedByteSource::TryOpen(path);
  ASSERT_TRUE(reader);
  std::string out(block, '\0');
  auto read_block = [&](int64_t i) {
    reader->Read(i * block, {reinterpret_cast<std::byte*>(out.data()), out.size()});
    // Compares the whole buffer, so a short read would show up as old bytes from the block before.
    return out == text.substr(static_cast<size_t>(i) * block, block);
  };
  EXPECT_TRUE(read_block(0));  // alone
  EXPECT_TRUE(read_block(1));  // blocks 1 to 16 in one read
  // Cut the file behind the reader's back: the run it holds still serves.
  ASSERT_EQ(::truncate(path.c_str(), ref.offsets[2]), 0);
  // The file now ends where block 2 begins, so these blocks can only come from the run already in
  // memory.
  for (int64_t i = 2; i <= 16; ++i) EXPECT_TRUE(read_block(i)) << i;
  // Block 17 follows 16, so it starts another run of sixteen, blocks 17 to 32. The expected size
  // in the message proves how many blocks were asked for in one read.
  int64_t want = ref.offsets[33] - ref.offsets[17];
  try {
    read_block(17);
    ADD_FAILURE() << "block 17 lies beyond the cut";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "tnkz truncated: block 17 expected " + std::to_string(want) + " got 0");
  }
}

}  // namespace
}  // namespace tarnik::qor

namespace tarnik::qor {
namespace {

// A scan's reads give the bytes Read gives for any offset, length and
// horizon, on a cold thread and after other reads; a forward pass decodes
// every block exactly once although whole blocks skip the slots.
TEST(CompressedByteSourceTest, ScanReadsGiveTheBytesOfReads) {
  const std::string text = test_support::LogText(3000);
  const int32_t block = 1024;
  const std::string path = core::test_files::WriteTempFile(test_support::MakeReference(text, block).bytes, "sr.tnkz");
  auto reader = CompressedByteSource::TryOpen(path);
  ASSERT_TRUE(reader);
  const auto size = static_cast<int64_t>(text.size());
  auto scan = [&](int64_t offset, size_t n, int64_t horizon) {
    std::string out(n, '\0');
    const int32_t got = reader->ScanRead(offset, {reinterpret_cast<std::byte*>(out.data()), n}, horizon);
    out.resize(static_cast<size_t>(std::max(got, 0)));
    return out;
  };
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2'000; ++i) {
    // Offsets may lie up to 49 bytes past the end, where the expected text is empty.
    const auto offset = static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 50));
    const size_t n = rng() % (6 * block);
    // The horizon often falls inside the requested range or right at its start. It limits
    // read-ahead only, so the bytes beyond it must be returned all the same.
    const int64_t horizon = offset + static_cast<int64_t>(rng() % (8 * block));
    const std::string want = offset < size ? text.substr(static_cast<size_t>(offset), n) : "";
    ASSERT_EQ(scan(offset, n, horizon), want) << offset << " " << n << " " << horizon;
    // Mixes in plain reads on the same thread, so later scans start with slots and runs that
    // something else has filled.
    if (i % 7 == 0) {
      ASSERT_EQ(ReadAll(*reader, offset, n), want);
    }
  }

  // A new reader, so its count of decompressed blocks starts at zero.
  auto fresh = CompressedByteSource::TryOpen(path);
  ASSERT_TRUE(fresh);
  std::string all;
  // 3405 bytes, deliberately no multiple of the block size. The first read decodes blocks 0 to 2
  // in place and takes 333 bytes of block 3 from a slot; the next finds the other 691 bytes in
  // that slot and goes on with block 4.
  std::string piece(3 * block + 333, '\0');
  for (int64_t at = 0; at < size;) {
    const int32_t got = fresh->ScanRead(at, {reinterpret_cast<std::byte*>(piece.data()), piece.size()}, size);
    ASSERT_GT(got, 0);
    all.append(piece.data(), static_cast<size_t>(got));
    at += got;
  }
  EXPECT_EQ(all, text);
  // Equality shows that a block split between two reads is not decoded a second time.
  EXPECT_EQ(fresh->BlocksDecompressed(), fresh->BlockCount());
  EXPECT_EQ(fresh->ScanRead(size, {reinterpret_cast<std::byte*>(piece.data()), piece.size()}, size + 10), 0);
  EXPECT_THROW(fresh->ScanRead(-1, {reinterpret_cast<std::byte*>(piece.data()), piece.size()}, 10),
               ArgumentOutOfRangeError);
}

// A scan that visits a few scattered blocks reads ahead no further than the
// end of what it reads: nothing past the horizon's block is in the run.
TEST(CompressedByteSourceTest, ScanReadsReadAheadNoFurtherThanTheHorizon) {
  const std::string text = test_support::LogText(3000);
  const int32_t block = 1024;
  auto ref = test_support::MakeReference(text, block);
  ASSERT_GT(ref.offsets.size(), 40u);
  const std::string path = core::test_files::WriteTempFile(ref.bytes, "sh.tnkz");
  auto reader = CompressedByteSource::TryOpen(path);
  ASSERT_TRUE(reader);
  std::string out(40, '\0');
  const std::span<std::byte> into(reinterpret_cast<std::byte*>(out.data()), out.size());
  // A line from the end of block 4 into block 5, then one from 5 into 6: each
  // read moves forward by one block and its horizon ends in the block after.
  ASSERT_EQ(reader->ScanRead(5 * block - 20, into, 5 * block + 20), 40);
  EXPECT_EQ(out, text.substr(5 * block - 20, 40));
  // Block 5 is still in a slot, and block 6 is fetched alone for the same reason.
  ASSERT_EQ(reader->ScanRead(6 * block - 20, into, 6 * block + 20), 40);
  EXPECT_EQ(out, text.substr(6 * block - 20, 40));
  // Cut the file after block 6: block 7 was never read ahead, so the next
  // forward read asks the file for block 7 alone and finds it gone.
  ASSERT_EQ(::truncate(path.c_str(), ref.offsets[7]), 0);
  try {
    // Block 6 comes from its slot and block 7 has to come from the file. Had the earlier scans
    // read ahead without a limit, block 7 would be in memory and no error would be raised.
    reader->ScanRead(7 * block - 20, into, 7 * block + 20);
    ADD_FAILURE() << "block 7 lies beyond the cut";
  } catch (const IoError& e) {
    // The size expected is that of a single frame, so this last request did not reach past its
    // horizon either.
    EXPECT_EQ(std::string(e.what()),
              "tnkz truncated: block 7 expected " + std::to_string(ref.offsets[8] - ref.offsets[7]) + " got 0");
  }
}

}  // namespace
}  // namespace tarnik::qor
