// Fuzzes everything that reads a container file: the block reader, the
// persisted line index, the layout, the metadata and its sources, the key,
// the extra-section directory, the line-shape index, the block marks, the
// section cache and the status report.
//
// Input: one flag byte, then the container's bytes. Flag bit 0 recomputes
// every checksum and the directory's key after the mutation, so that the
// fuzzer reaches the parsing behind them; bit 1 splits the rest at a 4-byte
// length into the container and its side file.
#include <cstring>
#include <iterator>
#include <optional>

#include "container/compressed_byte_source.h"
#include "container/format/block_marks.h"
#include "container/format/block_marks_index.h"
#include "container/format/persisted_line_index.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/skeleton_index.h"
#include "container/format/tnkz_extras.h"
#include "container/format/tnkz_layout.h"
#include "container/sections/extra_sections.h"
#include "container/sidecar_builder.h"
#include "runtime/little_endian.h"
#include "runtime/xxh3.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnik::fuzz {
namespace {

using qor::TnkzExtras;

// Caps the blocks that ReadSome and ReadSections go through, so that a container claiming a huge
// block count cannot hold up one input.
constexpr int32_t kMostBlocksRead = 64;

// Compares len with the room left after pos instead of adding the two, because both can come from
// mutated bytes and their sum could overflow. With 100 bytes, pos 90 and len 20 fail as 20 > 10;
// an empty range at pos 100 fits.
bool Fits(const std::string& b, int64_t pos, int64_t len) {
  return pos >= 0 && len >= 0 && pos <= static_cast<int64_t>(b.size()) && len <= static_cast<int64_t>(b.size()) - pos;
}

// These helpers check no bounds: each caller must first have proved the range with Fits or a size
// test.
int32_t I32(const std::string& b, int64_t at) { return le::I32(b.data() + at); }
int64_t I64(const std::string& b, int64_t at) { return le::I64(b.data() + at); }
void Put64(std::string& b, int64_t at, uint64_t v) { le::Write<uint64_t>(b.data() + at, v); }
uint64_t Hash(const std::string& b, int64_t at, int64_t len) { return Xxh3(b.data() + at, static_cast<size_t>(len)); }

// The offsets table holds one entry more than there are blocks, so block i runs from entry i to
// entry i + 1 and its sum goes into slot i of the checksum table. Blocks whose range is reversed
// or leaves the file keep their old sum. The count is widened to 64 bits, so the table sizes
// cannot overflow.
void FixBlocksAndCheckpoints(std::string& b) {
  if (b.size() < 72 || std::memcmp(b.data(), "TNKZ", 4) != 0) return;
  const int64_t blocks = I32(b, 28);
  const int64_t offsets = I64(b, 40), checksums = I64(b, 48), tail = I64(b, 56);
  if (blocks >= 0 && Fits(b, offsets, 8 * (blocks + 1)) && Fits(b, checksums, 8 * blocks)) {
    for (int64_t i = 0; i < blocks; ++i) {
      const int64_t from = I64(b, offsets + 8 * i), to = I64(b, offsets + 8 * i + 8);
      if (from >= 0 && to >= from && to <= static_cast<int64_t>(b.size()))
        Put64(b, checksums + 8 * i, Hash(b, from, to - from));
    }
  }
  // The sum at tail + 24 covers count 8-byte entries that start at tail + 32.
  if (Fits(b, tail, 32)) {
    const int64_t count = I32(b, tail + 12);
    if (count >= 0 && Fits(b, tail + 32, 8 * count)) Put64(b, tail + 24, Hash(b, tail + 32, 8 * count));
  }
}

// Works back from the end of the file: the last 8 bytes are the magic, the 8 before them the
// record's position. The record is a 4-byte length, the payload and its sum, so a 100-byte payload
// at position 500 is hashed from 504 and its sum lands at 604.
void FixMetadata(std::string& b) {
  const int64_t size = static_cast<int64_t>(b.size());
  if (size < 16 || std::memcmp(b.data() + size - 8, TnkzExtras::kMetaMagic, 8) != 0) return;
  const int64_t e = I64(b, size - 16);
  if (!Fits(b, e, 4)) return;
  const int64_t length = le::U32(b.data() + e);
  if (Fits(b, e + 4, length + 8)) Put64(b, e + 4 + length, Hash(b, e + 4, length));
}

// The head is 32 fixed bytes, the packed bytes, a 32-byte row per block and an 8-byte sum; the
// columns follow back to back. With 100 packed bytes and 2 blocks, the rows start at 132 and 164,
// the head's sum at 196 and the first column at 204.
void FixSkeleton(std::string& b, int64_t at, int64_t length) {
  if (!Fits(b, at, length) || length < 32 || std::memcmp(b.data() + at, "SKEL", 4) != 0) return;
  const int64_t blocks = I32(b, at + 16), packed = I32(b, at + 28);
  if (blocks < 0 || packed < 0) return;
  const int64_t head = 40 + packed + 32 * blocks;
  if (head > length) return;
  int64_t column = at + head;
  for (int64_t i = 0; i < blocks; ++i) {
    const int64_t row = at + 32 + packed + 32 * i;
    const int64_t bytes = I32(b, row + 20);
    // A column's start depends on the sizes of those before it, so one bad size ends the walk.
    if (bytes < 0 || !Fits(b, column, bytes)) break;
    Put64(b, row + 24, Hash(b, column, bytes));
    column += bytes;
  }
  // Must come after the loop, since the head's sum covers the column sums just written into the
  // rows.
  Put64(b, at + head - 8, Hash(b, at, head - 8));
}

// Unlike the skeleton's columns, the entries here all have one size, so entry i is found by
// multiplication. Its sum goes into row i, and the head's sum is taken last because it covers
// those rows.
void FixMarks(std::string& b, int64_t at, int64_t length) {
  if (!Fits(b, at, length) || length < 16 || std::memcmp(b.data() + at, "MARK", 4) != 0) return;
  const int64_t table = I32(b, at + 8), blocks = I32(b, at + 12);
  if (table < 0 || blocks < 0) return;
  const int64_t head = qor::skeleton::BlockMarks::HeadBytes(blocks);
  if (head > length) return;
  const int64_t entry = table + qor::skeleton::BlockMarks::kEntryExtra;
  for (int64_t i = 0; i < blocks; ++i) {
    if (!Fits(b, at + head + entry * i, entry)) break;
    Put64(b, at + 16 + 40 * i + 32, Hash(b, at + head + entry * i, entry));
  }
  Put64(b, at + head - 8, Hash(b, at, head - 8));
}

// Gives the directory the key the readers will compute, and fresh sums for
// it and for the sections it lists.
void FixDirectory(std::string& b, const std::optional<TnkzExtras::Key>& key) {
  const int64_t size = static_cast<int64_t>(b.size());
  for (int64_t end : {size, size - 16}) {
    if (end < TnkzExtras::kFooterBytes || std::memcmp(b.data() + end - 8, TnkzExtras::kMagic, 8) != 0) continue;
    const int64_t length = I32(b, end - 12);
    const int64_t record = end - 12 - length;
    if (length < 40 || !Fits(b, record, length)) continue;
    // Without a key the directory keeps the one it carries, and only the sums are renewed.
    if (key) {
      le::Write<int64_t>(b.data() + record + 4, key->Total);
      le::Write<int32_t>(b.data() + record + 12, key->BlockSize);
      le::Write<int32_t>(b.data() + record + 16, key->Blocks);
      le::Write<uint64_t>(b.data() + record + 20, key->OffsetsHash);
    }
    const int64_t entries = I32(b, record + 28);
    // The entry count is mutated data too, so the record's length bounds the loop: a length of 80
    // leaves room for 2 entries, as 32 + 20 * 2 = 72 = 80 - 8.
    for (int64_t i = 0; i < entries && 32 + 20 * (i + 1) <= length - 8; ++i) {
      const int64_t e = record + 32 + 20 * i;
      const int32_t kind = I32(b, e);
      if (kind == TnkzExtras::kSkeleton) FixSkeleton(b, I64(b, e + 4), I64(b, e + 12));
      if (kind == TnkzExtras::kMarks) FixMarks(b, I64(b, e + 4), I64(b, e + 12));
    }
    // Comes last because the key fields written above lie inside the hashed range.
    Put64(b, record + length - 8, Hash(b, record, length - 8));
  }
}

void ReadSome(qor::CompressedByteSource& reader) {
  std::vector<std::byte> buffer(1 << 16);
  const int64_t length = reader.Length();
  const int32_t blocks = std::min(reader.BlockCount(), kMostBlocksRead);
  // Forward through the first blocks (read-ahead runs), then the last block.
  for (int64_t at = 0; at < std::min<int64_t>(length, int64_t{blocks} * reader.BlockSize());) {
    const int32_t n = reader.Read(at, buffer);
    // Without this stop a read that yields nothing would leave the position unchanged and the loop
    // would never end.
    if (n <= 0) break;
    at += n;
  }
  if (length > 0) reader.Read(length - 1, buffer);
}

void ReadSections(const std::string& path, const TnkzExtras::Key& key) {
  TnkzExtras::Read(path, key);
  if (auto index = qor::skeleton::SkeletonIndex::TryOpen(path, key)) {
    const auto& counts = index->LineCounts();
    std::vector<uint16_t> ids;
    for (int32_t block = 0; block < static_cast<int32_t>(counts.size()) && block < kMostBlocksRead; ++block) {
      // The buffer is sized from the index's own line count for the block, and each block is read
      // in its own Refusable call.
      ids.resize(static_cast<size_t>(counts[block]));
      Refusable([&] { index->ReadIds(block, ids); });
    }
  }
  if (auto marks = qor::skeleton::BlockMarks::Index::TryOpen(path, key)) {
    std::vector<uint8_t> table(static_cast<size_t>(marks->EntryBytes()));
    for (int32_t block = 0; block < static_cast<int32_t>(marks->Rows().size()) && block < kMostBlocksRead; ++block)
      Refusable([&] { marks->ReadTable(block, table); });
  }
}

}  // namespace

// Builds real containers from four small texts, adds the extra sections, and reads each file back
// as two seeds: one with flag bit 0 set, one with it clear.
Seeds FuzzSeeds() {
  Seeds seeds;
  const std::string dir = ScratchFolder() + "/seeds";
  std::filesystem::create_directories(dir);
  struct Text {
    const char* name;
    std::string bytes;
  };
  std::string log;
  for (int i = 0; i < 600; ++i)
    log += "2024-05-01 12:00:" + std::to_string(i % 60) + " INFO user=" + std::to_string(i * 7 % 13) + " ok\n";
  std::string wide = "\xFF\xFE";
  // Each ASCII character is followed by a zero byte, which makes little-endian UTF-16 after the FF
  // FE mark.
  for (char c : std::string("first line\r\nsecond\r\n")) wide += std::string{c, '\0'};
  const Text texts[] = {{"log", log}, {"empty", ""}, {"bom", "\xEF\xBB\xBFhead\nno end"}, {"utf16", wide}};
  for (const auto& text : texts) {
    const std::string source = dir + "/" + text.name + ".txt";
    WriteBytes(source, text.bytes);
    const std::string container = source + ".tnkz";
    qor::SidecarBuilder::BuildAsync(source, text.bytes.starts_with("\xFF\xFE") ? 2 : 0, core::NewlineStyle::Lf, 16,
                                    container, 4096, {});
    qor::ExtraSections::Build(container, qor::ExtraSections::Options{true, true, 256, 1}, {});
    std::ifstream in(container, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    seeds.push_back({std::string(text.name) + "-fixed", "\x01" + bytes});
    // The zero flag needs an explicit length: as a plain literal it would be an empty C string and
    // the flag byte would be lost.
    seeds.push_back({std::string(text.name) + "-raw", std::string(1, '\0') + bytes});
  }
  return seeds;
}

// Repairs the bytes if asked, puts them on disk, then runs each reader over the same path. What
// the readers return is not compared with anything.
void FuzzOne(uint8_t flags, std::string_view input) {
  std::string bytes(input);
  std::string side;
  if ((flags & 2) != 0 && bytes.size() >= 4) {
    // The length is clamped to what is left: 204 bytes claiming 1000 give a container of 200 and
    // an empty side file.
    const size_t split = std::min<size_t>(le::U32(bytes.data()), bytes.size() - 4);
    side = bytes.substr(4 + split);
    bytes = bytes.substr(4, split);
  }
  const std::string path = ScratchFolder() + "/c.tnkz";
  const std::string side_path = qor::TnkzExtras::SidePath(path);
  // Every input uses the same path, so a side file left by an earlier one would otherwise be read
  // with this container.
  std::filesystem::remove(side_path);
  if ((flags & 1) != 0) {
    FixBlocksAndCheckpoints(bytes);
    FixMetadata(bytes);
    // KeyOf reads the file, so the repaired container has to be on disk before its directory can
    // be given the key; the second write below then stores that directory.
    WriteBytes(path, bytes);
    FixDirectory(bytes, qor::TnkzExtras::KeyOf(path));
  }
  WriteBytes(path, bytes);
  if ((flags & 2) != 0) {
    // The side file's directory carries the container's key, not one of its own, so this must
    // follow the final write of the container.
    if ((flags & 1) != 0) FixDirectory(side, qor::TnkzExtras::KeyOf(path));
    WriteBytes(side_path, side);
  }

  qor::PersistedLineIndex::TryLoad(path);
  qor::TnkzLayout::Read(path);
  if (auto metadata = qor::SidecarMetadata::Read(path)) {
    metadata->Sources();
    metadata->PrimarySource();
    metadata->Pattern();
    metadata->CreatedAt();
  }
  if (auto reader = qor::CompressedByteSource::TryOpen(path)) {
    Refusable([&] { ReadSome(*reader); });
    // Kept apart from ReadSome so that a refusal while reading blocks does not skip the sections.
    Refusable([&] {
      reader->Skeleton();
      reader->Marks();
    });
    reader->Dispose();
  }
  if (auto key = qor::TnkzExtras::KeyOf(path)) ReadSections(path, *key);
  Refusable([&] { qor::ExtraSections::Status(path); });
}

}  // namespace tarnik::fuzz
