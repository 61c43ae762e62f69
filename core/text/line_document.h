// The line model of one opened input: its bytes seen as text in a detected
// encoding with a known BOM length and line-end style, plus its line index
// once built or installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/text/byte_source.h"
#include "core/text/encoding_detector.h"
#include "core/text/sparse_line_index.h"

namespace tarnik::core {

class LineDocument {
 public:
  LineDocument(std::unique_ptr<IByteSource> source, const DetectedEncoding& detected, NewlineStyle newline,
               int32_t block_lines);

  // Builds the index through `scan_source` (the document's own source when
  // null) and sets it when the build succeeds. Errors and cancellation leave
  // the index absent and propagate.
  void BuildIndex(const ProgressSink& progress, const CancellationToken& cancellation,
                  IByteSource* scan_source = nullptr);

  // 0-based line holding the byte at `offset`. Without an index raises
  // InvalidOperationError("索引未構築です。").
  int64_t OffsetToLineIndex(int64_t offset);

  IByteSource& Source() const { return *source_; }
  const TextEncoding& Encoding() const { return *encoding_; }
  void SetEncoding(const TextEncoding& encoding) { encoding_ = &encoding; }
  int32_t BomLength() const { return bom_length_; }
  NewlineStyle Newline() const { return newline_; }
  int32_t BlockLines() const { return block_lines_; }
  int64_t Length() const { return source_->Length(); }
  LineSeparator Separator() const { return LineSeparator::For(*encoding_, newline_); }

  // The index is published once and never changes afterwards, so the
  // pointer stays valid as long as the document.
  const SparseLineIndex* Index() const { return index_.load(std::memory_order_acquire).get(); }
  std::shared_ptr<const SparseLineIndex> SharedIndex() const { return index_.load(std::memory_order_acquire); }
  // Publishes the index unless one is there already; the first of two
  // callers racing wins and the other's index is dropped, never one that
  // was already handed out. True when this call published it.
  bool SetIndex(std::shared_ptr<const SparseLineIndex> index);
  bool IsIndexed() const { return Index() != nullptr; }
  std::optional<int64_t> TotalLines() const {
    auto* index = Index();
    if (!index) return std::nullopt;
    return index->TotalLines();
  }
  bool LastReadIncomplete() const { return last_read_incomplete_; }

  void Dispose() { source_->Dispose(); }

 private:
  int64_t CountBetween(int64_t from, int64_t to, const LineSeparator& separator);

  std::unique_ptr<IByteSource> source_;
  const TextEncoding* encoding_;
  int32_t block_lines_;
  int32_t bom_length_;
  NewlineStyle newline_;
  std::atomic<std::shared_ptr<const SparseLineIndex>> index_;
  bool last_read_incomplete_ = false;
};

}  // namespace tarnik::core
