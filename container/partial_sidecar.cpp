/*
 * Keeps the progress of a container built block by block. ForWholeFile sizes the tables for the
 * whole text, Advance records the state reached after writing, and the queries work from those
 * fields.
 */
#include "container/partial_sidecar.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "container/format/tnkz_layout.h"
#include "runtime/temp_name.h"

namespace tarnik::qor {

PartialSidecar PartialSidecar::ForWholeFile(const std::string& source_path, const std::string& container_path,
                                            int64_t length, int64_t mtime, int32_t bom_length,
                                            core::NewlineStyle newline, const core::LineSeparator& separator,
                                            int32_t block_lines, int32_t block_size) {
  PartialSidecar s;
  s.TempPath = container_path + "." + RandomHex(4) + ".building";
  s.ContainerPath = container_path;
  s.SourcePath = source_path;
  s.SourceLength = length;
  s.Mtime = mtime;
  s.BomLength = bom_length;
  s.Newline = newline;
  s.Separator = separator;
  s.BlockLines = block_lines;
  s.BlockSize = block_size;
  // A block size of 0 or less gives no blocks and never reaches BlockCountFor.
  s.BlockCount = block_size > 0 ? static_cast<int32_t>(tnkz::BlockCountFor(length, block_size)) : 0;
  s.Offsets.assign(static_cast<size_t>(s.BlockCount) + 1, 0);
  s.Offsets[0] = tnkz::kHeaderSize;
  s.Checksums.assign(static_cast<size_t>(s.BlockCount), 0);
  s.Checkpoints = {bom_length};
  return s;
}

void PartialSidecar::Advance(int64_t total_lines, uint8_t last_byte, int32_t next_block, bool ends_with_separator) {
  TotalLines = total_lines;
  LastByte = last_byte;
  NextBlock = next_block;
  EndsWithSeparator = ends_with_separator;
}

void PartialSidecar::Discard() {
  if (TempPath.empty()) return;
  ::unlink(TempPath.c_str());
  // Turns a second Discard into a no-op and makes CanResume false.
  TempPath.clear();
}

int64_t PartialSidecar::ScannedTo() const {
  // Widened before multiplying: 10,000 blocks of 262,144 bytes exceed 32 bits. The minimum allows
  // for a short last block: 3 blocks of 4 over 10 bytes give 10, not 12.
  return std::min<int64_t>(SourceLength, static_cast<int64_t>(NextBlock) * BlockSize);
}

bool PartialSidecar::CanResume() const {
  std::error_code ec;
  // The error_code form makes a failed lookup count as false instead of throwing.
  return NextBlock > 0 && NextBlock < BlockCount && !TempPath.empty() &&
         std::filesystem::exists(std::filesystem::path(TempPath), ec);
}

int64_t PartialSidecar::FinalLineCount() const {
  if (BomLength >= SourceLength) return 0;
  // "a\nb" has one separator and an open last line, so 2; "a\nb\n" has two and also gives 2.
  return TotalLines + (EndsWithSeparator ? 0 : 1);
}

}  // namespace tarnik::qor
