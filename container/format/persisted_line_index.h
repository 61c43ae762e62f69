// The line index stored in a container's tail, loaded and verified without
// scanning the text. Loading it is also the test of whether a container is
// current and carries a usable index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text/encoding_detector.h"
#include "core/text/sparse_line_index.h"
#include "runtime/posix_file.h"

namespace tarnik::qor {

class PersistedLineIndex {
 public:
  // The index of a container, or nothing when the container is missing,
  // foreign, stale against `source_path` (when given), or its tail is
  // damaged or inconsistent. Never raises.
  static std::optional<PersistedLineIndex> TryLoad(const std::string& container_path,
                                                   const std::optional<std::string>& source_path = std::nullopt);
  // The same, read through a container file that is already open.
  static std::optional<PersistedLineIndex> TryLoad(const PosixFile& container);

  const std::vector<int64_t>& Checkpoints() const { return checkpoints_; }
  int64_t SourceLength() const { return source_length_; }
  int64_t TotalLines() const { return total_lines_; }
  int32_t BlockLines() const { return block_lines_; }
  int32_t BomLength() const { return bom_length_; }
  core::NewlineStyle Newline() const { return newline_; }

  // The form the document session installs.
  core::PrebuiltLineIndex ToPrebuilt() const;

 private:
  PersistedLineIndex() = default;
  static std::optional<PersistedLineIndex> Load(const PosixFile& file,
                                                const std::optional<std::string>& source_path);
  std::vector<int64_t> checkpoints_;
  int64_t source_length_ = 0;
  int64_t total_lines_ = 0;
  int32_t block_lines_ = 0;
  int32_t bom_length_ = 0;
  core::NewlineStyle newline_ = core::NewlineStyle::Lf;
};

}  // namespace tarnik::qor
