// The state of a container being written block by block: where its
// temporary file is, what the finished container will look like, and how far
// it has been written. The appender continues it; its tables and checkpoints
// are filled in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text/encoding_detector.h"
#include "core/text/line_separator.h"

namespace tarnik::qor {

class PartialSidecar {
 public:
  // Empty when there is no temporary file (after a finish or a discard).
  std::string TempPath;
  std::string ContainerPath;
  std::optional<std::string> SourcePath;
  // BlockCount + 1 entries, [0] = 72; entries up to NextBlock are valid.
  std::vector<int64_t> Offsets;
  // BlockCount entries; those below NextBlock are valid.
  std::vector<uint64_t> Checksums;
  // Line checkpoints of the text covered so far; [0] = BomLength.
  std::vector<int64_t> Checkpoints;
  int64_t Mtime = 0;
  int64_t SourceLength = 0;
  // Separators counted in the text covered so far.
  int64_t TotalLines = 0;
  int32_t BlockSize = 0;
  int32_t BlockLines = 0;
  int32_t BomLength = 0;
  core::NewlineStyle Newline = core::NewlineStyle::Lf;
  int32_t BlockCount = 0;
  int32_t NextBlock = 0;
  bool EndsWithSeparator = false;
  uint8_t LastByte = 0;
  core::LineSeparator Separator;

  // The state for writing the container of a whole plain file from its start
  // under a new ".building" name beside the container. Creates no file.
  static PartialSidecar ForWholeFile(const std::string& source_path, const std::string& container_path,
                                     int64_t length, int64_t mtime, int32_t bom_length, core::NewlineStyle newline,
                                     const core::LineSeparator& separator, int32_t block_lines, int32_t block_size);

  void Advance(int64_t total_lines, uint8_t last_byte, int32_t next_block, bool ends_with_separator);
  // Deletes the temporary file if there is one (failures ignored) and forgets it.
  void Discard();
  // Expanded bytes covered by the blocks written.
  int64_t ScannedTo() const;
  // Some blocks written, some left, and the temporary file exists.
  bool CanResume() const;
  // The line count of the finished text: 0 when the text is no more than its
  // byte-order mark, else the separators plus an unterminated last line.
  int64_t FinalLineCount() const;
};

}  // namespace tarnik::qor
