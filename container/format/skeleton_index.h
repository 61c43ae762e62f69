// The line-shape index: an extra section holding the container's shape
// dictionary and, per block, a compressed column with the shape id of every
// line that starts in the block. A search judges its pattern once per shape
// and reads only the columns, instead of matching every line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/format/block_lines.h"
#include "container/format/skeleton_dictionary.h"
#include "container/format/tnkz_extras.h"
#include "runtime/posix_file.h"

namespace tarnik::qor {
class ZstdBlockDecompressor;
}

namespace tarnik::qor::skeleton {

class SkeletonIndex {
 public:
  static constexpr int32_t kVersion = 1;
  static constexpr int32_t kMaxDictionaryBytes = 67'108'864;
  static constexpr int64_t kRowBytes = 32;

  using BlockLines = skeleton::BlockLines;
  using BlockLineInfo = skeleton::BlockLineInfo;

  // The outcome of an attempt to build the index.
  struct BuildResult {
    bool Written = false;
    std::string Reason;
    int64_t Lines = 0;
    int32_t Distinct = 0;
    int32_t DictionaryCount = 0;
    double Coverage = 0;
    int64_t Bytes = 0;
    double CoverageWithHeads = 0;
    bool operator==(const BuildResult&) const = default;
    std::string ToString() const;
  };

  ~SkeletonIndex();
  SkeletonIndex(const SkeletonIndex&) = delete;
  SkeletonIndex& operator=(const SkeletonIndex&) = delete;

  // The section head (H bytes); the columns follow it in block order.
  static std::vector<uint8_t> Serialize(const SkeletonDictionary& dictionary, std::span<const int64_t> first_lines,
                                        std::span<const int64_t> first_offsets, std::span<const int32_t> line_counts,
                                        std::span<const std::vector<uint8_t>> columns, int64_t& total_bytes);
  // The index of `container` for content `key`, or nothing when there is no
  // valid one. Never throws.
  static std::unique_ptr<SkeletonIndex> TryOpen(const std::string& container, const TnkzExtras::Key& key);
  // The section at `entry` of an open file (the container or its side file).
  static std::unique_ptr<SkeletonIndex> TryOpenAt(PosixFile file, const TnkzExtras::Entry& entry,
                                                  const TnkzExtras::Key& key);

  // Fills ids with the shape ids of the block's lines (LineCounts()[block]
  // of them); verifies the column. Safe from many threads at once.
  void ReadIds(int32_t block, std::span<uint16_t> ids);
  void Dispose();

  const SkeletonDictionary& Dictionary() const { return dictionary_; }
  const std::vector<int64_t>& FirstLines() const { return first_lines_; }
  const std::vector<int64_t>& FirstOffsets() const { return first_offsets_; }
  const std::vector<int32_t>& LineCounts() const { return line_counts_; }

 private:
  SkeletonIndex(PosixFile file, SkeletonDictionary dictionary);
  // Decompressors are lent out per call, so each concurrent reader has its own.
  std::unique_ptr<ZstdBlockDecompressor> TakeDecompressor();
  void GiveDecompressor(std::unique_ptr<ZstdBlockDecompressor> d);

  PosixFile file_;
  SkeletonDictionary dictionary_;
  std::vector<int64_t> first_lines_;
  std::vector<int64_t> first_offsets_;
  std::vector<int32_t> line_counts_;
  std::vector<int64_t> column_positions_;
  std::vector<int32_t> column_lengths_;
  std::vector<uint64_t> column_checksums_;
  std::mutex decompressors_lock_;
  std::vector<std::unique_ptr<ZstdBlockDecompressor>> decompressors_;
};

}  // namespace tarnik::qor::skeleton
