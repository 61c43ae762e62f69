// The walk over one container block during a section build: it cuts the
// block into the lines that start in it, hands each to a sink (the block's
// shape list), and fills the block's trigram-marks entry in the same pass.
// Every line is sent exactly once, by the block in which it starts.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/text/byte_source.h"

namespace tarnik::qor::skeleton {

struct BlockLineInfo {
  int64_t First = -1;  // text offset of the first line starting in the block; -1 for none
  int32_t Lines = 0;
  int64_t Last = -1;  // text offset of the last line starting in the block; -1 for none
  bool operator==(const BlockLineInfo&) const = default;
  std::string ToString() const;
};

class BlockLines {
 public:
  // Longest line (without a final CR) that gets a shape.
  static constexpr int32_t kMaxLine = 65'536;
  // (line bytes, tooLong): tooLong lines come with no bytes.
  using LineSink = std::function<void(std::string_view, bool)>;

  // source: the container's expanded text; bom_length: where line 0 starts.
  BlockLines(core::IByteSource& source, int32_t bom_length, int32_t block_size);

  // Walks block `block_index`. marks_entry is empty, or the block's zeroed
  // entry of table bytes + 128. Raises IoError("tnkz: short read") when the
  // source ends inside the block. Safe to call from many threads at once.
  BlockLineInfo Visit(int32_t block_index, const LineSink* line_sink, std::span<uint8_t> marks_entry);

 private:
  core::IByteSource& source_;
  int32_t bom_length_;
  int32_t block_size_;
};

}  // namespace tarnik::qor::skeleton
