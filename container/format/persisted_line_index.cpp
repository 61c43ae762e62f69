/*
 * Reads the line index from a container's tail and gives it out only when every check passes;
 * otherwise the caller gets nothing. Both TryLoad forms lead to Load, which goes from the header
 * to the optional comparison with the source file, then to the fixed part of the tail and last to
 * the checkpoints. The index is filled in a local object along the way, so a half-checked one
 * never leaves the function.
 */
#include "container/format/persisted_line_index.h"

#include <cstring>

#include "container/format/sidecar_files.h"
#include "container/format/tnkz_layout.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/posix_file.h"
#include "runtime/xxh3.h"

namespace tarnik::qor {

std::optional<PersistedLineIndex> PersistedLineIndex::TryLoad(const std::string& container_path,
                                                              const std::optional<std::string>& source_path) {
  return Load(PosixFile::TryOpenRead(container_path), source_path);
}

std::optional<PersistedLineIndex> PersistedLineIndex::TryLoad(const PosixFile& container) {
  return Load(container, std::nullopt);
}

std::optional<PersistedLineIndex> PersistedLineIndex::Load(const PosixFile& file,
                                                           const std::optional<std::string>& source_path) {
  int64_t file_length = file.LengthOrNegative();
  // A negative length ends here too, not just a file too short for a header.
  if (file_length < tnkz::kHeaderSize) return std::nullopt;
  unsigned char h[tnkz::kHeaderSize];
  if (!file.TryReadExactly(0, h, sizeof h)) return std::nullopt;
  // A header whose fields do not agree makes the whole container unusable:
  // the index alone must not make it look current.
  const std::optional<TnkzHeader> header = TnkzHeader::Parse(h, file_length);
  if (!header) return std::nullopt;
  PersistedLineIndex index;
  index.source_length_ = header->SourceLength;
  if (source_path) {
    // A source whose key cannot be read counts as one that does not match, so the IoError stays
    // inside.
    try {
      if (SidecarFiles::SourceKey(*source_path) != SidecarSourceKey{index.source_length_, header->Mtime})
        return std::nullopt;
    } catch (const IoError&) {
      return std::nullopt;
    }
  }
  const int64_t tail_pos = header->TailPos;
  if (tail_pos >= file_length) return std::nullopt;
  unsigned char t[tnkz::kTailFixedSize];
  if (!file.TryReadExactly(tail_pos, t, sizeof t)) return std::nullopt;
  index.bom_length_ = le::I32(t);
  int32_t newline = le::I32(t + 4);
  index.block_lines_ = le::I32(t + 8);
  int32_t count = le::I32(t + 12);
  index.total_lines_ = le::I64(t + 16);
  uint64_t hash = le::U64(t + 24);
  if (index.block_lines_ < 1 || count < 0 || index.total_lines_ < 0) return std::nullopt;
  if (newline < 0 || newline > 2) return std::nullopt;
  index.newline_ = static_cast<core::NewlineStyle>(newline);
  int64_t start = tail_pos + tnkz::kTailFixedSize;
  // Checked before the buffer is made, and in 64 bits: a damaged count of 2,147,483,647 would
  // otherwise ask for about 16 GiB, and the product would overflow 32 bits.
  if (int64_t{count} * 8 > file_length - start) return std::nullopt;
  std::string raw(static_cast<size_t>(count) * 8, '\0');
  if (!file.TryReadExactly(start, raw.data(), raw.size())) return std::nullopt;
  // The hash covers the checkpoint bytes alone; the fixed fields rest on the range checks above
  // and the consistency checks below.
  if (Xxh3(raw) != hash) return std::nullopt;

  // A hash only proves the bytes are the ones written; the values must also
  // make sense for the text before anyone relies on them.
  if (count < 1) return std::nullopt;
  index.checkpoints_.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) index.checkpoints_[i] = le::I64(raw.data() + 8 * i);
  // The first block starts where the text does, right after the byte order mark.
  if (index.checkpoints_[0] != index.bom_length_) return std::nullopt;
  for (int32_t i = 1; i < count; ++i) {
    if (index.checkpoints_[i] < index.checkpoints_[i - 1]) return std::nullopt;
  }
  // The checkpoints are known to be in ascending order by now, so testing the last one bounds them
  // all.
  if (index.checkpoints_.back() > index.source_length_) return std::nullopt;
  // Checkpoints are 1 + separators / BlockLines, and the separators are the
  // lines or one fewer (a last line without its end).
  const int64_t lines = index.total_lines_;
  const int64_t b = index.block_lines_;
  // With 100 lines to a block, 200 lines that all have their ends give 1 + 200 / 100 = 3
  // checkpoints. If the last line has no end there are 199 separators and 1 + 199 / 100 = 2, so
  // both counts pass.
  bool consistent = lines == 0 ? count == 1 : (count == 1 + lines / b || count == 1 + (lines - 1) / b);
  if (!consistent) return std::nullopt;
  return index;
}

core::PrebuiltLineIndex PersistedLineIndex::ToPrebuilt() const {
  core::PrebuiltLineIndex p;
  p.Checkpoints = checkpoints_;
  p.SourceLength = source_length_;
  p.TotalLines = total_lines_;
  p.BlockLines = block_lines_;
  p.BomLength = bom_length_;
  p.Newline = newline_;
  return p;
}

}  // namespace tarnik::qor
