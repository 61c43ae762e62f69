// What a container build reports.
#pragma once

#include <cstdint>
#include <string>

namespace tarnik::qor {

struct SidecarBuildResult {
  int64_t SourceLength = 0;
  int64_t TotalLines = 0;
  int32_t CheckpointCount = 0;
  int32_t BlockCount = 0;
  // 72 plus the compressed sizes of all blocks: where the offset table begins.
  int64_t CompressedLength = 0;

  bool operator==(const SidecarBuildResult&) const = default;
  std::string ToString() const {
    return "SidecarBuildResult { SourceLength = " + std::to_string(SourceLength) +
           ", TotalLines = " + std::to_string(TotalLines) + ", CheckpointCount = " + std::to_string(CheckpointCount) +
           ", BlockCount = " + std::to_string(BlockCount) + ", CompressedLength = " + std::to_string(CompressedLength) +
           " }";
  }
};

}  // namespace tarnik::qor
