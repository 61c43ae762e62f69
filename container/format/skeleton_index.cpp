/*
 * Writes and reads the section that holds a shape dictionary and one column of 16-bit ids per
 * block. Serialize lays out a fixed part, the compressed dictionary, one row per block and a
 * closing hash; the columns themselves are left to the caller. TryOpenAt checks the same layout
 * from front to back and works out where each column lies, and ReadIds later loads and verifies
 * single columns on demand. Concurrent readers share the file and the tables, which do not change
 * after opening, and borrow decompressors from a locked pool.
 */
#include "container/format/skeleton_index.h"

#include <algorithm>
#include <cstring>

#include "container/format/line_skeleton.h"
#include "container/format/zstd_block_compressor.h"
#include "container/format/zstd_block_decompressor.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/number_format.h"
#include "runtime/xxh3.h"

namespace tarnik::qor::skeleton {
namespace {

// These bytes come before the packed dictionary. The 40 in the size formulas is this part plus the
// 8-byte hash that closes the head.
constexpr int32_t kFixedHead = 32;

std::string Column(int32_t block) { return "tnkz skeleton column " + std::to_string(block); }

std::string Number(double v) {
  // The shortest text that reads back as the same value.
  char buf[32];
  // Seventeen significant digits are enough to round-trip a finite double. 0.5 already stops at
  // precision 1; a NaN equals nothing, so it runs through all the precisions and is still printed.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

std::string SkeletonIndex::BuildResult::ToString() const {
  return std::string("BuildResult { Written = ") + (Written ? "True" : "False") + ", Reason = " + Reason +
         ", Lines = " + std::to_string(Lines) + ", Distinct = " + std::to_string(Distinct) +
         ", DictionaryCount = " + std::to_string(DictionaryCount) + ", Coverage = " + Number(Coverage) +
         ", Bytes = " + std::to_string(Bytes) + ", CoverageWithHeads = " + Number(CoverageWithHeads) + " }";
}

SkeletonIndex::SkeletonIndex(PosixFile file, SkeletonDictionary dictionary)
    : file_(std::move(file)), dictionary_(std::move(dictionary)) {}

SkeletonIndex::~SkeletonIndex() { Dispose(); }

std::vector<uint8_t> SkeletonIndex::Serialize(const SkeletonDictionary& dictionary,
                                              std::span<const int64_t> first_lines,
                                              std::span<const int64_t> first_offsets,
                                              std::span<const int32_t> line_counts,
                                              std::span<const std::vector<uint8_t>> columns, int64_t& total_bytes) {
  std::vector<uint8_t> dict;
  for (const std::string& key : dictionary.Keys()) {
    // The length takes one byte, so a key must have at most 255 characters for the reader to split
    // the list again.
    dict.push_back(static_cast<uint8_t>(key.size()));
    dict.insert(dict.end(), key.begin(), key.end());
  }
  // The slack leaves room for data that does not shrink: 12,800 input bytes get 100 + 1,024 bytes
  // on top.
  std::vector<uint8_t> packed(dict.size() + dict.size() / 128 + 1'024);
  ZstdBlockCompressor compressor(3);
  const size_t c = compressor.Wrap(std::as_bytes(std::span(dict)), std::as_writable_bytes(std::span(packed)));

  const int64_t blocks = static_cast<int64_t>(line_counts.size());
  // A packed dictionary of 100 bytes and 3 blocks give 40 + 100 + 96 = 236 bytes.
  const size_t h = 40 + c + static_cast<size_t>(kRowBytes * blocks);
  std::vector<uint8_t> head(h);
  uint8_t* p = head.data();
  std::memcpy(p, "SKEL", 4);
  le::Write<int32_t>(p + 4, kVersion);
  le::Write<int32_t>(p + 8, LineSkeleton::kMaxLength);
  le::Write<int32_t>(p + 12, 1);
  le::Write<int32_t>(p + 16, static_cast<int32_t>(blocks));
  le::Write<int32_t>(p + 20, dictionary.Count());
  le::Write<int32_t>(p + 24, static_cast<int32_t>(dict.size()));
  le::Write<int32_t>(p + 28, static_cast<int32_t>(c));
  std::memcpy(p + kFixedHead, packed.data(), c);
  // The total starts with the head and grows by each column, so it covers the whole section
  // although only the head is returned.
  total_bytes = static_cast<int64_t>(h);
  for (int64_t i = 0; i < blocks; ++i) {
    uint8_t* r = p + kFixedHead + c + kRowBytes * i;
    le::Write<int64_t>(r, first_lines[i]);
    le::Write<int64_t>(r + 8, first_offsets[i]);
    le::Write<int32_t>(r + 16, line_counts[i]);
    le::Write<int32_t>(r + 20, static_cast<int32_t>(columns[i].size()));
    // The hash is taken over the compressed bytes, which lets ReadIds reject a damaged column
    // before unpacking it.
    le::Write<uint64_t>(r + 24, Xxh3(columns[i].data(), columns[i].size()));
    total_bytes += static_cast<int64_t>(columns[i].size());
  }
  // This covers everything before it, the rows with their column hashes included, so it has to be
  // written last.
  le::Write<uint64_t>(p + h - 8, Xxh3(p, h - 8));
  return head;
}

std::unique_ptr<SkeletonIndex> SkeletonIndex::TryOpen(const std::string& container, const TnkzExtras::Key& key) {
  TnkzExtras::Location at = TnkzExtras::Locate(container, key, TnkzExtras::kSkeleton);
  if (!at.Found) return nullptr;
  return TryOpenAt(PosixFile::TryOpenRead(at.Path), at.Entry, key);
}

std::unique_ptr<SkeletonIndex> SkeletonIndex::TryOpenAt(PosixFile file, const TnkzExtras::Entry& entry,
                                                        const TnkzExtras::Key& key) {
  try {
    if (!file.IsOpen()) return nullptr;
    const int64_t a = entry.Offset;
    const int64_t length = entry.Length;
    uint8_t fixed[kFixedHead];
    if (length < kFixedHead || !file.TryReadExactly(a, fixed, kFixedHead)) return nullptr;
    // The block count must agree with the key, because the row table is sized and walked by
    // key.Blocks from here on.
    if (std::memcmp(fixed, "SKEL", 4) != 0 || le::I32(fixed + 4) != kVersion ||
        le::I32(fixed + 8) != LineSkeleton::kMaxLength || le::I32(fixed + 12) != 1 || le::I32(fixed + 16) != key.Blocks)
      return nullptr;
    const int32_t keys = le::I32(fixed + 20);
    const int32_t unpacked = le::I32(fixed + 24);
    const int32_t c = le::I32(fixed + 28);
    // These sizes come from the file and are bounded before anything is allocated from them.
    if (keys < 0 || keys > SkeletonDictionary::kMaxKeys || c < 0 || unpacked < 0 || unpacked > kMaxDictionaryBytes)
      return nullptr;
    const int64_t blocks = key.Blocks;
    const int64_t h = 40 + static_cast<int64_t>(c) + kRowBytes * blocks;
    if (h > length) return nullptr;
    std::vector<uint8_t> head(static_cast<size_t>(h));
    // The head is read again from its first byte, since the closing hash also covers the fixed
    // part.
    if (!file.TryReadExactly(a, head.data(), head.size())) return nullptr;
    if (le::U64(head.data() + h - 8) != Xxh3(head.data(), static_cast<size_t>(h - 8))) return nullptr;

    // The spare byte keeps a dictionary longer than announced from fitting exactly and passing the
    // size check.
    std::vector<uint8_t> dict(static_cast<size_t>(unpacked) + 1);
    ZstdBlockDecompressor decompressor;
    size_t n = decompressor.Unwrap(std::as_bytes(std::span(head.data() + kFixedHead, static_cast<size_t>(c))),
                                   std::as_writable_bytes(std::span(dict)));
    if (n != static_cast<size_t>(unpacked)) return nullptr;
    std::vector<std::string> key_list;
    key_list.reserve(static_cast<size_t>(keys));
    size_t pos = 0;
    for (int32_t i = 0; i < keys; ++i) {
      // The bytes 2, 'a', 'b', 0 give the keys "ab" and "". Data that ends before a length byte or
      // inside a key rejects the section.
      if (pos >= n) return nullptr;
      size_t len = dict[pos++];
      if (n - pos < len) return nullptr;
      key_list.emplace_back(reinterpret_cast<const char*>(dict.data() + pos), len);
      pos += len;
    }

    std::unique_ptr<SkeletonIndex> index(new SkeletonIndex(PosixFile(), SkeletonDictionary(std::move(key_list))));
    index->first_lines_.resize(blocks);
    index->first_offsets_.resize(blocks);
    index->line_counts_.resize(blocks);
    index->column_positions_.resize(blocks);
    index->column_lengths_.resize(blocks);
    index->column_checksums_.resize(blocks);
    // Column positions are not stored: the columns follow the head back to back. With a = 1000 and
    // h = 236 the first starts at 1236, and if it has 50 bytes the second starts at 1286.
    int64_t position = a + h;
    for (int64_t i = 0; i < blocks; ++i) {
      const uint8_t* r = head.data() + kFixedHead + c + kRowBytes * i;
      const int64_t first_line = le::I64(r);
      const int64_t first_offset = le::I64(r + 8);
      const int32_t lines = le::I32(r + 16);
      const int32_t column = le::I32(r + 20);
      // A line starts at a byte of the block, so a block holds at most as
      // many lines as bytes; callers size their id buffers by this count.
      const int64_t start = i * key.BlockSize;
      // With Total = 250 and BlockSize = 100, blocks 0 to 2 hold 100, 100 and 50 bytes, and a
      // block starting at or past the end holds 0.
      const int64_t block_bytes = key.Total <= start ? 0 : std::min<int64_t>(key.Total - start, key.BlockSize);
      if (lines < 0 || lines > block_bytes || column < 0 || first_offset < 0 || first_offset > key.Total)
        return nullptr;
      index->first_lines_[i] = first_line;
      index->first_offsets_[i] = first_offset;
      index->line_counts_[i] = lines;
      index->column_positions_[i] = position;
      index->column_lengths_[i] = column;
      index->column_checksums_[i] = le::U64(r + 24);
      position += column;
    }
    // Column lengths are not negative, so positions only grow and this one check keeps all the
    // columns inside the section.
    if (position > a + length) return nullptr;
    // The index receives the file only after every row has passed.
    index->file_ = std::move(file);
    return index;
  } catch (const IoError&) {  // also denied access
  } catch (const InvalidDataError&) {
  } catch (const ArgumentError&) {
  }
  return nullptr;
}

// The lock covers only the pool; a new decompressor is created after it is released, so readers do
// not wait for each other's setup.
std::unique_ptr<ZstdBlockDecompressor> SkeletonIndex::TakeDecompressor() {
  {
    std::lock_guard lock(decompressors_lock_);
    if (!decompressors_.empty()) {
      auto d = std::move(decompressors_.back());
      decompressors_.pop_back();
      return d;
    }
  }
  return std::make_unique<ZstdBlockDecompressor>();
}

void SkeletonIndex::GiveDecompressor(std::unique_ptr<ZstdBlockDecompressor> d) {
  std::lock_guard lock(decompressors_lock_);
  // Returned decompressors stay here until they are lent again or Dispose clears them, so the pool
  // grows with the number of simultaneous readers.
  decompressors_.push_back(std::move(d));
}

void SkeletonIndex::ReadIds(int32_t block, std::span<uint16_t> ids) {
  if (!file_.IsOpen()) throw ObjectDisposedError("the skeleton index is disposed");
  if (block < 0 || static_cast<size_t>(block) >= line_counts_.size()) throw ArgumentOutOfRangeError("block");
  const int32_t n = line_counts_[block];
  // A block in which no line starts needs no read, and its column is not verified.
  if (n == 0) return;
  std::vector<uint8_t> column(static_cast<size_t>(column_lengths_[block]));
  if (file_.ReadAt(column_positions_[block], column.data(), column.size(), "container") < column.size())
    throw IoError(Column(block) + ": truncated");
  if (Xxh3(column.data(), column.size()) != column_checksums_[block])
    throw InvalidDataError(Column(block) + ": checksum mismatch");
  if (ids.size() < static_cast<size_t>(n)) throw ArgumentOutOfRangeError("ids");
  const size_t want = 2 * static_cast<size_t>(n);
  std::vector<uint8_t> raw(want + 1);  // one spare byte tells a longer column apart
  auto d = TakeDecompressor();
  size_t got;
  // An overlong column makes Unwrap throw. The decompressor goes back to the pool first, and the
  // error is raised again with the block's name.
  try {
    got = d->Unwrap(std::as_bytes(std::span(column)), std::as_writable_bytes(std::span(raw)));
  } catch (const InvalidDataError&) {
    GiveDecompressor(std::move(d));
    throw InvalidDataError(Column(block) + ": expected " + std::to_string(want) + " bytes, got more");
  }
  GiveDecompressor(std::move(d));
  if (got != want)
    throw InvalidDataError(Column(block) + ": expected " + std::to_string(want) + " bytes, got " + std::to_string(got));
  // ids is written only after all checks, so a failed call leaves the caller's buffer as it was.
  for (int32_t i = 0; i < n; ++i) ids[i] = le::U16(raw.data() + 2 * i);
}

// ReadIds uses the file without holding this lock, so no read may be running when this is called.
// Later reads raise ObjectDisposedError.
void SkeletonIndex::Dispose() {
  std::lock_guard lock(decompressors_lock_);
  decompressors_.clear();
  file_.Close();
}

}  // namespace tarnik::qor::skeleton
