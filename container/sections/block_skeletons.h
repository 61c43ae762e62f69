// The line shapes of one container block during a section build: the
// block's distinct shapes in first-seen order and, per line, the local index
// of its shape. Packed into a compressed work record after the first pass and
// mapped to dictionary ids in the second, when the dictionary is known.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/format/line_skeleton.h"
#include "container/sections/skeleton_counter.h"

namespace tarnik::qor {
class ZstdBlockCompressor;
class ZstdBlockDecompressor;
}  // namespace tarnik::qor

namespace tarnik::qor::skeleton {

class BlockSkeletons {
 public:
  BlockSkeletons();

  void Reset();
  // One line of the block, in order; a line too long for a shape gets no key.
  void AddLine(std::string_view line, bool too_long);
  // Adds the block's key counts (and its keyless lines) to a counter.
  void AddTo(SkeletonCounter& counter) const;

  // The uncompressed work record of the block.
  std::vector<uint8_t> Record() const;
  // The work record compressed in one call; raw_length is its unpacked size.
  std::vector<uint8_t> Pack(ZstdBlockCompressor& compressor, int32_t& raw_length) const;
  // Dictionary ids of every line of a packed record (kNoId for lines whose
  // key is unknown to the dictionary or that had no key).
  static std::vector<uint16_t> Remap(std::span<const uint8_t> record, int32_t raw_length,
                                     const SkeletonDictionary& dictionary, ZstdBlockDecompressor& decompressor);
  // The same over an uncompressed record.
  static std::vector<uint16_t> RemapRecord(std::span<const uint8_t> raw, const SkeletonDictionary& dictionary);

  int32_t LineCount() const { return line_count_; }
  int32_t KeyCount() const { return static_cast<int32_t>(keys_.size()); }
  int64_t TooLongLines() const { return too_long_lines_; }

 private:
  char scratch_[LineSkeleton::kMaxKeyLength];
  KeyMap<int32_t> local_ids_;
  std::vector<const std::string*> keys_;  // first-seen order; point into local_ids_
  std::vector<int64_t> counts_;
  std::vector<int32_t> line_ids_;
  int32_t line_count_ = 0;
  int64_t too_long_lines_ = 0;
};

}  // namespace tarnik::qor::skeleton
