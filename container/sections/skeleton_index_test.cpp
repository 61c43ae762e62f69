/*
 * Checks the stored line-shape and marks sections from their bytes up to the reader. The fixtures
 * write a small container with 100-byte blocks, serialize a section head and append it with its
 * columns or entries, letting a test damage the bytes in between. The tests then open the section
 * and expect a bad head to look like an absent section, while a bad column or entry fails when it
 * is read. The last tests go through CompressedByteSource, where sections may turn up in the
 * container or its side file after the reader was opened.
 */
#include "container/format/skeleton_index.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>

#include "container/format/block_marks_index.h"
#include "container/compressed_byte_source.h"
#include "container/sections/extra_sections.h"
#include "container/format/tnkz_layout.h"
#include "container/format/tnkz_test_support.h"
#include "container/format/zstd_block_compressor.h"
#include "container/sections/section_storage.h"
#include "core/text/test_files.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/xxh3.h"

namespace tarnik::qor::skeleton {
namespace {

using core::test_files::ReadFile;
using core::test_files::WriteFile;

// Packs ids as little-endian 16-bit values and compresses them into one stored column. `shorten`
// drops bytes from the end before compression: 100 ids with 2 dropped give 198 bytes, a
// well-formed column that holds one id too few.
std::vector<uint8_t> Column(const std::vector<uint16_t>& ids, size_t shorten = 0) {
  std::vector<uint8_t> raw(2 * ids.size() - shorten);
  for (size_t i = 0; i < raw.size() / 2; ++i) le::Write<uint16_t>(&raw[2 * i], ids[i]);
  // Room beyond the raw size, since tiny input can grow when it is compressed; the resize below
  // cuts the buffer to what was written.
  std::vector<uint8_t> out(raw.size() + 1'024);
  ZstdBlockCompressor c(3);
  out.resize(c.Wrap(std::as_bytes(std::span(raw)), std::as_writable_bytes(std::span(out))));
  return out;
}

// What a test needs to open the section again: the container's path and the key the section was
// appended under.
struct Fixture {
  std::string container;
  TnkzExtras::Key key;
  int64_t section_offset = 0;
};

// A container of `blocks` blocks whose skeleton section holds the given columns.
Fixture WithSection(int32_t blocks, const std::vector<std::vector<uint16_t>>& ids,
                    std::function<void(std::vector<uint8_t>&, std::vector<std::vector<uint8_t>>&)> damage = {}) {
  Fixture f;
  f.container = core::test_files::MakeTempDir() + "/s.tnkz";
  // One hundred characters for each block, matching the block size given to MakeReference, so
  // `blocks` is the container's real block count.
  std::string text(static_cast<size_t>(blocks) * 100, 'x');
  WriteFile(f.container, test_support::MakeReference(text, 100).bytes);
  f.key = *TnkzExtras::KeyOf(f.container);
  SkeletonDictionary dict({"a: a", "9:9", std::string(16, ',') + "\n"});
  std::vector<int64_t> first_lines, first_offsets;
  std::vector<int32_t> counts;
  std::vector<std::vector<uint8_t>> columns;
  int64_t line = 0;
  for (int32_t b = 0; b < blocks; ++b) {
    first_lines.push_back(line);
    first_offsets.push_back(100 * b);
    counts.push_back(static_cast<int32_t>(ids[b].size()));
    // A block without lines stores no bytes at all, not a compressed empty column.
    columns.push_back(ids[b].empty() ? std::vector<uint8_t>{} : Column(ids[b]));
    line += static_cast<int64_t>(ids[b].size());
  }
  int64_t total = 0;
  std::vector<uint8_t> head = SkeletonIndex::Serialize(dict, first_lines, first_offsets, counts, columns, total);
  // Runs after the head has taken its checksums and before anything is stored. A change to the
  // head therefore fails its checksum unless the test writes a new one, and a change to a column
  // no longer matches its row.
  if (damage) damage(head, columns);
  f.section_offset = static_cast<int64_t>(ReadFile(f.container).size());
  TnkzExtras::Append(f.container, f.key, {{TnkzExtras::kSkeleton, [&](TnkzExtras::Output& out) {
                                             out.Write(head);
                                             for (const auto& c : columns) out.Write(c);
                                           }}});
  return f;
}

// Pins the section's bytes field by field, so that a change of layout shows up here even if writer
// and reader change together.
TEST(SkeletonIndex, SectionLayout) {
  SkeletonDictionary dict({"a: a", "9"});
  std::vector<std::vector<uint8_t>> columns = {Column({0, 1, 0}), {}};
  const int64_t first_lines[] = {0, 3};
  const int64_t first_offsets[] = {0, 250};
  const int32_t counts[] = {3, 0};
  int64_t total = 0;
  std::vector<uint8_t> head = SkeletonIndex::Serialize(dict, first_lines, first_offsets, counts, columns, total);
  const int32_t c = le::I32(&head[28]);
  // A fixed part of 32 bytes, the compressed dictionary of c bytes, two rows of 32 bytes, and the
  // checksum of 8 bytes: 32 + c + 64 + 8.
  ASSERT_EQ(head.size(), 40u + c + 64);
  EXPECT_EQ(total, static_cast<int64_t>(head.size() + columns[0].size()));
  EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "SKEL");
  EXPECT_EQ(le::I32(&head[4]), 1);
  EXPECT_EQ(le::I32(&head[8]), 160);
  EXPECT_EQ(le::I32(&head[12]), 1);
  EXPECT_EQ(le::I32(&head[16]), 2);
  EXPECT_EQ(le::I32(&head[20]), 2);
  EXPECT_EQ(le::I32(&head[24]), 7);  // 1 + 4, 1 + 1
  std::string dict_bytes(7, '\0');
  ASSERT_EQ(ZSTD_decompress(dict_bytes.data(), 7, &head[32], c), 7u);
  // Each key is stored behind one byte with its length: 4 and "a: a", then 1 and "9". The explicit
  // size of 7 fixes how many bytes are compared.
  EXPECT_EQ(dict_bytes, std::string("\x04" "a: a" "\x01" "9", 7));
  // Skips the fixed part, the dictionary and row 0. A row holds the first line, the first offset,
  // the line count, the column's length and, at byte 24, the column's hash.
  const uint8_t* row1 = &head[32 + c + 32];
  EXPECT_EQ(le::I64(row1), 3);
  EXPECT_EQ(le::I64(row1 + 8), 250);
  EXPECT_EQ(le::I32(row1 + 16), 0);
  EXPECT_EQ(le::I32(row1 + 20), 0);
  // The row of an empty block still carries a hash, that of zero bytes.
  EXPECT_EQ(le::U64(row1 + 24), Xxh3(nullptr, 0));
  EXPECT_EQ(le::U64(&head[32 + c] + 24), Xxh3(columns[0].data(), columns[0].size()));
  // The last 8 bytes hash everything in the head before them, so a test that alters the head on
  // purpose has to renew them.
  EXPECT_EQ(le::U64(&head[head.size() - 8]), Xxh3(head.data(), head.size() - 8));
  EXPECT_EQ((SkeletonIndex::BuildResult{true, "", 10, 3, 2, 0.5, 99, 0.75}).ToString(),
            "BuildResult { Written = True, Reason = , Lines = 10, Distinct = 3, DictionaryCount = 2, Coverage = 0.5, "
            "Bytes = 99, CoverageWithHeads = 0.75 }");
}

TEST(SkeletonIndex, OpensAndReadsColumns) {
  // 0xFFFF lies outside the dictionary of three keys and must still come back unchanged.
  Fixture f = WithSection(3, {{0, 1, 0xFFFF}, {}, {2, 2}});
  auto index = SkeletonIndex::TryOpen(f.container, f.key);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Dictionary().Count(), 3);
  EXPECT_EQ(index->LineCounts(), (std::vector<int32_t>{3, 0, 2}));
  EXPECT_EQ(index->FirstLines(), (std::vector<int64_t>{0, 3, 3}));
  EXPECT_EQ(index->FirstOffsets(), (std::vector<int64_t>{0, 100, 200}));
  // One element more than block 0 has lines, preset to 7: the read may fill just the first three,
  // and the last shows that nothing is written past the count.
  std::vector<uint16_t> ids(4, 7);
  index->ReadIds(0, ids);
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 1, 0xFFFF, 7}));
  std::vector<uint16_t> untouched(4, 7);
  index->ReadIds(1, untouched);
  EXPECT_EQ(untouched, std::vector<uint16_t>(4, 7));
  index->ReadIds(2, ids);
  EXPECT_EQ(ids[1], 2);
  std::vector<uint16_t> small(1);
  // Block 0 has three lines, so a buffer for one id is refused instead of being filled in part.
  EXPECT_THROW(index->ReadIds(0, small), ArgumentOutOfRangeError);

  TnkzExtras::Key other = f.key;
  // One changed bit in the key makes it the key of other content, and the section must not be
  // found under it.
  other.OffsetsHash ^= 1;
  EXPECT_FALSE(SkeletonIndex::TryOpen(f.container, other));
}

TEST(SkeletonIndex, DamageIsAbsentAtOpenAndAnErrorInAColumn) {
  // A flipped byte in a row fails the head checksum.
  Fixture f = WithSection(2, {{0}, {1}}, [](std::vector<uint8_t>& head, auto&) { head[head.size() - 20] ^= 1; });
  // Twenty bytes from the end is byte 20 of the last row, in its column length, because the
  // 32-byte row is followed by the 8-byte checksum.
  EXPECT_FALSE(SkeletonIndex::TryOpen(f.container, f.key));
  // 65,535 keys in the head, even with a fresh checksum.
  f = WithSection(2, {{0}, {1}}, [](std::vector<uint8_t>& head, auto&) {
    // One above the limit of 65,534 keys. With the checksum renewed, the count itself has to be
    // what refuses the section.
    le::Write<int32_t>(&head[20], 65'535);
    le::Write<uint64_t>(&head[head.size() - 8], Xxh3(head.data(), head.size() - 8));
  });
  EXPECT_FALSE(SkeletonIndex::TryOpen(f.container, f.key));
  // A section made for another block count.
  f = WithSection(2, {{0}, {1}}, [](std::vector<uint8_t>& head, auto&) {
    // The head now claims three blocks, while the container and its key have two.
    le::Write<int32_t>(&head[16], 3);
    le::Write<uint64_t>(&head[head.size() - 8], Xxh3(head.data(), head.size() - 8));
  });
  EXPECT_FALSE(SkeletonIndex::TryOpen(f.container, f.key));

  // A row that declares more lines than its block has bytes: callers size
  // their id buffers by the count, so the section is absent instead.
  for (int32_t lines : {101, INT32_MAX}) {
    f = WithSection(2, {{0}, {1}}, [lines](std::vector<uint8_t>& head, auto&) {
      const int32_t c = le::I32(&head[28]);
      // Byte 16 of row 1 is its line count. Block 1 has 100 bytes, so 101 is the smallest count
      // that cannot be true, and INT32_MAX is the far end.
      le::Write<int32_t>(&head[32 + c + 32 + 16], lines);
      le::Write<uint64_t>(&head[head.size() - 8], Xxh3(head.data(), head.size() - 8));
    });
    EXPECT_FALSE(SkeletonIndex::TryOpen(f.container, f.key)) << lines;
  }

  // A flipped byte in block 1's column: that block fails, others read.
  f = WithSection(3, {{0}, {1, 1}, {2}}, [](auto&, std::vector<std::vector<uint8_t>>& columns) { columns[1][5] ^= 1; });
  // Opening still succeeds, as the head holds the hash of each column and not its bytes; the
  // mismatch is found once the column is read.
  auto index = SkeletonIndex::TryOpen(f.container, f.key);
  ASSERT_TRUE(index);
  std::vector<uint16_t> ids(2);
  EXPECT_NO_THROW(index->ReadIds(0, ids));
  EXPECT_NO_THROW(index->ReadIds(2, ids));
  try {
    index->ReadIds(1, ids);
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "tnkz skeleton column 1: checksum mismatch");
  }

  // A column of a 100-line block that holds only 99 ids.
  std::vector<uint16_t> hundred(100, 1);
  f = WithSection(2, {{0}, hundred}, [&](std::vector<uint8_t>& head, std::vector<std::vector<uint8_t>>& columns) {
    // 99 ids, or 198 bytes, for a row that goes on declaring 100 lines.
    columns[1] = Column(hundred, 2);
    std::vector<uint8_t> fresh = columns[1];
    const int32_t c = le::I32(&head[28]);
    uint8_t* row = &head[32 + c + 32];
    // Length and hash of the row are renewed to fit the short column, and then the head's checksum
    // over them, in this order. That leaves the decompressed size as the one thing that is wrong.
    le::Write<int32_t>(row + 20, static_cast<int32_t>(fresh.size()));
    le::Write<uint64_t>(row + 24, Xxh3(fresh.data(), fresh.size()));
    le::Write<uint64_t>(&head[head.size() - 8], Xxh3(head.data(), head.size() - 8));
  });
  index = SkeletonIndex::TryOpen(f.container, f.key);
  ASSERT_TRUE(index);
  std::vector<uint16_t> many(100);
  try {
    index->ReadIds(1, many);
    FAIL();
  } catch (const InvalidDataError& e) {
    // 100 lines of 2 bytes each make the 200 expected bytes.
    EXPECT_STREQ(e.what(), "tnkz skeleton column 1: expected 200 bytes, got 198");
  }
}

// A container without text has no blocks, and a section with no rows and no keys must still open
// rather than count as damaged.
TEST(SkeletonIndex, EmptyContainer) {
  const std::string path = core::test_files::MakeTempDir() + "/e.tnkz";
  WriteFile(path, test_support::MakeReference("", 100).bytes);
  auto key = *TnkzExtras::KeyOf(path);
  EXPECT_EQ(key.Blocks, 0);
  SkeletonDictionary dict({});
  int64_t total = 0;
  std::vector<uint8_t> head = SkeletonIndex::Serialize(dict, {}, {}, {}, {}, total);
  // With no rows the head is the fixed 32 bytes, the compressed empty dictionary and the 8-byte
  // checksum, and no column follows.
  EXPECT_EQ(total, 40 + le::I32(&head[28]));
  TnkzExtras::Append(path, key, {{1, [&](TnkzExtras::Output& out) { out.Write(head); }}});
  auto index = SkeletonIndex::TryOpen(path, key);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Dictionary().Count(), 0);
}

// A marks section over a real container's text.
struct MarksFixture {
  std::string container;
  TnkzExtras::Key key;
  std::vector<std::vector<uint8_t>> entries;
};

// Builds marks for `blocks` blocks, each entry being `table` bytes and 128 more, so 384 bytes for
// a table of 256. `damage` may alter the head before it is stored; the entries stay as they are
// and are returned for comparison.
MarksFixture WithMarks(int32_t blocks, int32_t table, std::function<void(std::vector<uint8_t>&)> damage = {}) {
  MarksFixture f;
  f.container = core::test_files::MakeTempDir() + "/m.tnkz";
  WriteFile(f.container, test_support::MakeReference(std::string(100 * blocks, 'y'), 100).bytes);
  f.key = *TnkzExtras::KeyOf(f.container);
  std::vector<BlockMarks::BlockRow> rows;
  for (int32_t b = 0; b < blocks; ++b) {
    // Every block gets its own values, so a row read from the wrong place is noticed: row 4 is
    // 400, 4, 400, 4.
    rows.push_back({100 * b, b, 100 * b, b});
    std::vector<uint8_t> e(table + 128);
    // The block number shifts every byte and the index changes it along the entry, so neither a
    // neighbour's entry nor a misaligned read can match.
    for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(i * 7 + b);
    f.entries.push_back(e);
  }
  std::vector<uint8_t> head = BlockMarks::SerializeHead(table, rows, f.entries);
  if (damage) damage(head);
  TnkzExtras::Append(f.container, f.key, {{TnkzExtras::kMarks, [&](TnkzExtras::Output& out) {
                                             out.Write(head);
                                             for (const auto& e : f.entries) out.Write(e);
                                           }}});
  return f;
}

TEST(BlockMarksIndex, OpensReadsAndChecksEntries) {
  MarksFixture f = WithMarks(9, 256);
  auto index = BlockMarks::Index::TryOpen(f.container, f.key);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->TableBytes(), 256);
  ASSERT_EQ(index->Rows().size(), 9u);
  EXPECT_EQ(index->Rows()[4], (BlockMarks::BlockRow{400, 4, 400, 4}));
  std::vector<uint8_t> one(384);
  index->ReadTable(3, one);
  EXPECT_EQ(one, f.entries[3]);
  std::vector<uint8_t> many(384 * 4);
  // Reads blocks 2 to 5 back to back, which puts block 5 fourth, at 3 * 384 = 1,152 bytes into the
  // buffer.
  index->ReadTables(2, 4, many);
  EXPECT_TRUE(std::equal(f.entries[5].begin(), f.entries[5].end(), many.begin() + 3 * 384));
  std::vector<uint8_t> short_buffer(383);
  EXPECT_THROW(index->ReadTable(0, short_buffer), ArgumentOutOfRangeError);
  // Two entries need 768 bytes, and `one` has 384.
  EXPECT_THROW(index->ReadTables(0, 2, one), ArgumentOutOfRangeError);

  // A flipped bit in block 7's entry.
  std::string file = ReadFile(f.container);
  index.reset();
  auto at = SectionStorage::Locate(f.container, f.key, TnkzExtras::kMarks);
  ASSERT_TRUE(at.Found);
  // Entries follow the head without gaps, so this is byte 10 of entry 7, 7 * 384 + 10 = 2,698
  // bytes past the head.
  file[at.Entry.Offset + BlockMarks::HeadBytes(9) + 7 * 384 + 10] ^= 4;
  WriteFile(f.container, file);
  index = BlockMarks::Index::TryOpen(f.container, f.key);
  ASSERT_TRUE(index);
  // The head is intact and the neighbouring entry reads as before; the damage stays confined to
  // block 7.
  index->ReadTable(6, one);
  try {
    index->ReadTable(7, one);
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "tnkz marks 7: checksum mismatch");
  }
  try {
    // The range covers blocks 5 to 8, and the message must name the block that is damaged, not the
    // first one of the range.
    index->ReadTables(5, 4, many);
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "tnkz marks 7: checksum mismatch");
  }
}

TEST(BlockMarksIndex, BadHeadsAreAbsent) {
  // Renews the trailing checksum after a change, so that the altered field is refused for its own
  // value and not for a stale hash.
  auto reseal = [](std::vector<uint8_t>& h) { le::Write<uint64_t>(&h[h.size() - 8], Xxh3(h.data(), h.size() - 8)); };
  // Left without a new checksum: here the hash alone has to reject the flipped bit.
  MarksFixture f = WithMarks(3, 256, [](std::vector<uint8_t>& h) { h[20] ^= 1; });
  EXPECT_FALSE(BlockMarks::Index::TryOpen(f.container, f.key));
  f = WithMarks(3, 256, [&](std::vector<uint8_t>& h) {
    le::Write<int32_t>(&h[8], 384);  // not a power of two
    reseal(h);
  });
  EXPECT_FALSE(BlockMarks::Index::TryOpen(f.container, f.key));
  f = WithMarks(3, 256, [&](std::vector<uint8_t>& h) {
    // Declares four blocks for a container of three.
    le::Write<int32_t>(&h[12], 4);
    reseal(h);
  });
  EXPECT_FALSE(BlockMarks::Index::TryOpen(f.container, f.key));
  f = WithMarks(3, 256, [&](std::vector<uint8_t>& h) {
    // Rows of 40 bytes begin at byte 16, so this is byte 16 of row 1, whose first value is 100; 50
    // puts the end before the start.
    le::Write<int64_t>(&h[16 + 40 + 16], 50);  // Last before First
    reseal(h);
  });
  EXPECT_FALSE(BlockMarks::Index::TryOpen(f.container, f.key));
  // Tables beyond 32,768 bytes are refused when read, like when configured.
  f = WithMarks(1, 65'536);
  // 65,536 is a power of two, so the size limit is what refuses it; the limit itself, 32,768, is
  // accepted below.
  EXPECT_FALSE(BlockMarks::Index::TryOpen(f.container, f.key));
  f = WithMarks(1, 32'768);
  EXPECT_TRUE(BlockMarks::Index::TryOpen(f.container, f.key));
}

// Marks of three blocks of 100 bytes, every entry 384 bytes of 1s, appended
// to the file; returns the entries.
std::vector<std::vector<uint8_t>> AppendMarks(const std::string& file, const TnkzExtras::Key& key) {
  // Rows of zeros are enough here: first and last are equal, which is a valid order, and the tests
  // look at the entries alone.
  std::vector<BlockMarks::BlockRow> rows(3, {0, 0, 0, 0});
  std::vector<std::vector<uint8_t>> entries(3, std::vector<uint8_t>(384, 1));
  std::vector<uint8_t> head = BlockMarks::SerializeHead(256, rows, entries);
  TnkzExtras::Append(file, key, {{TnkzExtras::kMarks, [&](TnkzExtras::Output& out) {
                                   out.Write(head);
                                   for (const auto& e : entries) out.Write(e);
                                 }}});
  return entries;
}

// A line-shape index of blocks of 100 bytes holding one line of shape 0
// each, appended to the file (made empty first).
void WriteSkeleton(const std::string& file, const TnkzExtras::Key& key, int32_t blocks) {
  SkeletonDictionary dict({"a"});
  // All blocks share one column with the single id 0, which names the dictionary's only key.
  std::vector<std::vector<uint8_t>> columns(static_cast<size_t>(blocks), Column({0}));
  std::vector<int64_t> first_lines, first_offsets;
  for (int32_t b = 0; b < blocks; ++b) {
    first_lines.push_back(b);
    first_offsets.push_back(100 * b);
  }
  const std::vector<int32_t> counts(static_cast<size_t>(blocks), 1);
  int64_t total = 0;
  std::vector<uint8_t> head = SkeletonIndex::Serialize(dict, first_lines, first_offsets, counts, columns, total);
  // Append adds to what the file holds, so emptying it first leaves this section as the only one.
  WriteFile(file, "");
  TnkzExtras::Append(file, key, {{TnkzExtras::kSkeleton, [&](TnkzExtras::Output& out) {
                                   out.Write(head);
                                   for (const auto& c : columns) out.Write(c);
                                 }}});
}

TEST(SectionCache, OpensLazilyAndSeesLaterSections) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string container = dir + "/c.tnkz";
  WriteFile(container, test_support::MakeReference(std::string(300, 'q'), 100).bytes);
  auto reader = CompressedByteSource::TryOpen(container);
  ASSERT_TRUE(reader);
  // Asked before any section exists. These misses must not be remembered for good, since the same
  // reader has to find the marks appended below.
  EXPECT_FALSE(reader->Skeleton());
  EXPECT_FALSE(reader->Marks());
  EXPECT_FALSE(reader->Marks());

  // Marks appended to the container while the reader is open.
  auto key = *TnkzExtras::KeyOf(container);
  const std::vector<std::vector<uint8_t>> entries = AppendMarks(container, key);
  auto marks = reader->Marks();
  ASSERT_TRUE(marks);
  EXPECT_EQ(reader->Marks(), marks) << "the same state gives the same index";
  EXPECT_FALSE(reader->Skeleton());

  // A side file appears: it changes the stamp; the container's directory
  // still decides (it has no skeleton), so nothing new is found.
  WriteFile(container + ".x", "");
  // An empty side file offers no section, so the answer stays the same although the files have
  // changed.
  EXPECT_FALSE(reader->Skeleton());
  auto again = reader->Marks();
  ASSERT_TRUE(again);
  EXPECT_NE(again, marks) << "a new state opens anew";
  // The index of the replaced state keeps working until the reader goes.
  std::vector<uint8_t> entry(384);
  marks->ReadTable(1, entry);
  EXPECT_EQ(entry, entries[1]);
  reader->Dispose();
  // Disposing the reader also ends the indexes it handed out, including those of an earlier state.
  EXPECT_THROW(marks->ReadTable(1, entry), ObjectDisposedError);
  EXPECT_THROW(reader->Marks(), ObjectDisposedError);
}

TEST(SectionCache, SectionsInTheSideFile) {
  const std::string container = core::test_files::MakeTempDir() + "/d.tnkz";
  WriteFile(container, test_support::MakeReference(std::string(200, 'q'), 100).bytes);
  auto reader = CompressedByteSource::TryOpen(container);
  EXPECT_FALSE(reader->Skeleton());
  // The side file is written under the container's own key; without a match its sections would not
  // be taken for this container.
  WriteSkeleton(container + ".x", *TnkzExtras::KeyOf(container), 2);
  auto index = reader->Skeleton();
  ASSERT_TRUE(index);
  // Preset to 9, so that the 0 below can only come from the column.
  std::vector<uint16_t> ids(1, 9);
  index->ReadIds(1, ids);
  EXPECT_EQ(ids[0], 0);
}

// A reader made on open files reads its sections from those files only:
// what their paths name later, or a side file it was not given, is never
// looked at.
TEST(SectionCache, AReaderOnOpenFilesReadsSectionsOnlyFromThem) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string plain = test_support::MakeReference(std::string(300, 'q'), 100).bytes;
  // Marks in the container itself.
  const std::string marked = dir + "/m.tnkz";
  WriteFile(marked, plain);
  // Both containers are written from the same bytes, so this one key fits the side file of the
  // second as well.
  const auto key = *TnkzExtras::KeyOf(marked);
  AppendMarks(marked, key);
  // A line-shape index in the side file of another container.
  const std::string sided = dir + "/s.tnkz";
  WriteFile(sided, plain);
  WriteSkeleton(sided + ".x", key, 3);

  auto marks_on_file = CompressedByteSource::TryOpen(PosixFile::TryOpenRead(marked), marked, PosixFile());
  auto with_side = CompressedByteSource::TryOpen(PosixFile::TryOpenRead(sided), sided,
                                                 PosixFile::TryOpenRead(sided + ".x"));
  // The default PosixFile stands for no side file, although one exists at this moment beside the
  // container.
  auto without_side = CompressedByteSource::TryOpen(PosixFile::TryOpenRead(sided), sided, PosixFile());
  ASSERT_TRUE(marks_on_file && with_side && without_side);
  // A side file it was not given is not looked for.
  EXPECT_FALSE(without_side->Skeleton());
  // The names now lead to a container without sections and to no side file.
  WriteFile(dir + "/plain.tnkz", plain);
  // The rename gives the name to another file, while the descriptor opened above keeps the marked
  // one; likewise a removed side file stays readable through its open descriptor.
  std::filesystem::rename(dir + "/plain.tnkz", marked);
  std::filesystem::remove(sided + ".x");
  // Opening by name now reaches the plain container, which shows that the next two results come
  // from the open files.
  EXPECT_FALSE(CompressedByteSource::TryOpen(marked)->Marks());
  EXPECT_TRUE(marks_on_file->Marks());
  EXPECT_TRUE(with_side->Skeleton());
  EXPECT_FALSE(with_side->Marks());
}

}  // namespace
}  // namespace tarnik::qor::skeleton
