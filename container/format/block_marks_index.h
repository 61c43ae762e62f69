// An opened block-marks section: the rows of where lines start in each block
// and the checked reading of block entries (bitmap, tail and next head).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "container/format/block_marks.h"
#include "container/format/tnkz_extras.h"
#include "runtime/posix_file.h"

namespace tarnik::qor::skeleton {

class BlockMarks::Index {
 public:
  ~Index() { Dispose(); }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The marks of `container` for content `key`, or nothing when there is no
  // valid section. Never throws.
  static std::unique_ptr<Index> TryOpen(const std::string& container, const TnkzExtras::Key& key);
  // The section at `entry` of an open file (the container or its side file).
  static std::unique_ptr<Index> TryOpenAt(PosixFile file, const TnkzExtras::Entry& entry,
                                          const TnkzExtras::Key& key);

  // Reads and checks one entry into the first TableBytes() + 128 bytes of
  // destination. IoError "tnkz marks <b>: truncated", InvalidDataError "tnkz
  // marks <b>: checksum mismatch".
  void ReadTable(int32_t block, std::span<uint8_t> destination);
  // `count` consecutive entries in one read.
  void ReadTables(int32_t first, int32_t count, std::span<uint8_t> destination);
  void Dispose() { file_.Close(); }

  const std::vector<BlockRow>& Rows() const { return rows_; }
  int32_t TableBytes() const { return table_bytes_; }
  int32_t EntryBytes() const { return table_bytes_ + kEntryExtra; }

 private:
  Index() = default;
  PosixFile file_;
  std::vector<BlockRow> rows_;
  std::vector<uint64_t> checksums_;
  int64_t entries_start_ = 0;
  int32_t table_bytes_ = 0;
};

}  // namespace tarnik::qor::skeleton
