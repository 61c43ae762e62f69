/*
 * Opens a marks section and reads its block entries on demand. Opening checks the whole head
 * (fixed fields, rows and their hash) before an Index exists, and answers nullptr when a check or
 * a read fails. Entries are not touched then: each is hashed when it is read, against the checksum
 * kept from its row, and failures there throw. The Index owns the file until Dispose, after which
 * reads are refused.
 */
#include "container/format/block_marks_index.h"

#include <cstring>

#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/xxh3.h"

namespace tarnik::qor::skeleton {
namespace {

std::string Marks(int32_t block) { return "tnkz marks " + std::to_string(block); }

}  // namespace

std::unique_ptr<BlockMarks::Index> BlockMarks::Index::TryOpen(const std::string& container,
                                                              const TnkzExtras::Key& key) {
  TnkzExtras::Location at = TnkzExtras::Locate(container, key, TnkzExtras::kMarks);
  if (!at.Found) return nullptr;
  return TryOpenAt(PosixFile::TryOpenRead(at.Path), at.Entry, key);
}

std::unique_ptr<BlockMarks::Index> BlockMarks::Index::TryOpenAt(PosixFile file,
                                                                const TnkzExtras::Entry& entry,
                                                                const TnkzExtras::Key& key) {
  try {
    if (!file.IsOpen()) return nullptr;
    const int64_t a = entry.Offset;
    uint8_t fixed[16];
    // The length test comes first so that the 16 bytes read belong to this section.
    if (entry.Length < 16 || !file.TryReadExactly(a, fixed, sizeof fixed)) return nullptr;
    const int32_t table = le::I32(fixed + 8);
    // Held in 64 bits so that the size products below do not wrap in 32.
    const int64_t blocks = le::I32(fixed + 12);
    if (std::memcmp(fixed, "MARK", 4) != 0 || le::I32(fixed + 4) != kVersion || blocks != key.Blocks ||
        !IsValidTableBytes(table))
      return nullptr;
    // Room for each block's row and entry plus 24 bytes of fixed fields and hash. Two blocks with
    // 256-byte tables need 2 * (256 + 128 + 40) + 24 = 872. Tested before the head is allocated.
    if (entry.Length < blocks * (table + kEntryExtra + 40) + 24) return nullptr;
    // Reads the first 16 bytes again, because the hash runs over the head as one piece.
    std::vector<uint8_t> head(static_cast<size_t>(HeadBytes(blocks)));
    if (!file.TryReadExactly(a, head.data(), head.size())) return nullptr;
    const size_t checked = head.size() - 8;
    if (le::U64(head.data() + checked) != Xxh3(head.data(), checked)) return nullptr;
    // The constructor is private, so std::make_unique cannot call it.
    std::unique_ptr<Index> index(new Index());
    index->rows_.resize(static_cast<size_t>(blocks));
    index->checksums_.resize(static_cast<size_t>(blocks));
    for (int64_t i = 0; i < blocks; ++i) {
      // A row is 40 bytes: four 64-bit positions and line numbers, then the entry's checksum at
      // offset 32.
      const uint8_t* r = head.data() + 16 + 40 * i;
      BlockRow row{le::I64(r), le::I64(r + 8), le::I64(r + 16), le::I64(r + 24)};
      // A matching hash does not prove that the rows fit this content, so positions must be
      // ordered and within key.Total. Last may equal First or Total.
      if (row.First < 0 || row.Last < row.First || row.Last > key.Total) return nullptr;
      index->rows_[i] = row;
      index->checksums_[i] = le::U64(r + 32);
    }
    // Entries follow the head without a gap. With 256-byte tables each takes 384 bytes, so block 3
    // starts 1152 bytes in.
    index->entries_start_ = a + HeadBytes(blocks);
    index->table_bytes_ = table;
    index->file_ = std::move(file);
    return index;
  } catch (const IoError&) {  // also denied access
    return nullptr;
  }
}

void BlockMarks::Index::ReadTable(int32_t block, std::span<uint8_t> destination) {
  if (!file_.IsOpen()) throw ObjectDisposedError("the marks index is disposed");
  const size_t entry = static_cast<size_t>(EntryBytes());
  if (destination.size() < entry) throw ArgumentOutOfRangeError("destination");
  if (block < 0 || static_cast<size_t>(block) >= rows_.size()) throw ArgumentOutOfRangeError("block");
  if (file_.ReadAt(entries_start_ + static_cast<int64_t>(block) * EntryBytes(), destination.data(), entry, "container") < entry)
    throw IoError(Marks(block) + ": truncated");
  // The hash covers the tail and next head as well as the bitmap. On a mismatch the destination
  // already holds the bad bytes and must not be used.
  if (Xxh3(destination.data(), entry) != checksums_[block]) throw InvalidDataError(Marks(block) + ": checksum mismatch");
}

void BlockMarks::Index::ReadTables(int32_t first, int32_t count, std::span<uint8_t> destination) {
  if (!file_.IsOpen()) throw ObjectDisposedError("the marks index is disposed");
  const size_t entry = static_cast<size_t>(EntryBytes());
  // The sign is tested before the cast, which would turn a negative count into a huge size.
  if (count < 0 || destination.size() < entry * static_cast<size_t>(count)) throw ArgumentOutOfRangeError("destination");
  // Added in 64 bits, since first + count could overflow an int32_t. A count of 0 is accepted even
  // with `first` one past the last block.
  if (first < 0 || static_cast<int64_t>(first) + count > static_cast<int64_t>(rows_.size()))
    throw ArgumentOutOfRangeError("first");
  const size_t want = entry * static_cast<size_t>(count);
  if (file_.ReadAt(entries_start_ + static_cast<int64_t>(first) * EntryBytes(), destination.data(), want, "container") < want)
    throw IoError("tnkz marks " + std::to_string(first) + "+" + std::to_string(count) + ": truncated");
  // Stops at the first bad entry and names its own block: with first = 5, a mismatch at j = 2
  // reports block 7.
  for (int32_t j = 0; j < count; ++j) {
    if (Xxh3(destination.data() + entry * j, entry) != checksums_[first + j])
      throw InvalidDataError(Marks(first + j) + ": checksum mismatch");
  }
}

}  // namespace tarnik::qor::skeleton
