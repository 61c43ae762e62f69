// The line index of one text: the start offset of every N-th line, the number
// of lines and the bytes counted. With it an offset becomes a line number by
// one binary search and a short count, and a line number becomes an offset.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/text/append_only_long_list.h"
#include "core/text/byte_source.h"
#include "core/text/encoding_detector.h"
#include "core/text/line_separator.h"
#include "runtime/cancellation.h"

namespace tarnik::core {

// A line index stored elsewhere (a container's tail), ready to install.
struct PrebuiltLineIndex {
  std::vector<int64_t> Checkpoints;  // [0] is its BOM length
  int64_t SourceLength = 0;
  int64_t TotalLines = 0;
  int32_t BlockLines = 0;
  int32_t BomLength = 0;
  NewlineStyle Newline = NewlineStyle::Lf;
};

// Receives build progress between 0 and 1.
using ProgressSink = std::function<void(double)>;

class SparseLineIndex {
 public:
  static constexpr int32_t kScanBuffer = 4'194'304;

  SparseLineIndex(int32_t block_lines, int32_t bom_length, NewlineStyle newline, LineSeparator separator);

  // Scans the whole source once. blockLines <= 0 raises ArgumentOutOfRangeError("blockLines").
  static std::unique_ptr<SparseLineIndex> Build(IByteSource& source, int32_t bom_length, NewlineStyle newline,
                                                int32_t block_lines, const ProgressSink& progress,
                                                const CancellationToken& cancellation,
                                                LineSeparator separator = {});
  // Build for a run that may be cancelled: a token cancelled before the
  // start raises CancelledError without touching the source. It runs on the
  // caller's thread; a caller that wants it alongside other work starts it
  // on a thread of its own (a std::jthread), whose refusal to start it sees.
  static std::unique_ptr<SparseLineIndex> BuildAsync(IByteSource& source, int32_t bom_length, NewlineStyle newline,
                                                     int32_t block_lines, const ProgressSink& progress,
                                                     const CancellationToken& cancellation,
                                                     LineSeparator separator = {});
  // An index made from stored checkpoints without scanning (checkpoint 0 is
  // replaced by bom_length).
  static std::unique_ptr<SparseLineIndex> FromPrebuilt(const std::vector<int64_t>& checkpoints,
                                                       int64_t source_length, int64_t total_lines,
                                                       int32_t block_lines, int32_t bom_length,
                                                       NewlineStyle newline, LineSeparator separator,
                                                       bool ends_with_separator);

  // Continues the scan from where it stopped up to `length`.
  void ScanAsync(IByteSource& source, int64_t length, const ProgressSink& progress,
                 const CancellationToken& cancellation);
  void UpdateTotals(int64_t scanned_to, int64_t newline_count, bool ends_with_separator);

  int64_t FileLength() const { return file_length_.load(std::memory_order_acquire); }
  int64_t TotalLines() const { return total_lines_.load(std::memory_order_acquire); }
  int32_t CheckpointCount() const { return checkpoints_.Count(); }
  int64_t CheckpointAt(int32_t k) const { return checkpoints_[k]; }
  int32_t BlockLines() const { return block_lines_; }
  int32_t BomLength() const { return bom_length_; }
  NewlineStyle Newline() const { return newline_; }
  const LineSeparator& Separator() const { return separator_; }
  bool EndsWithSeparator() const { return ends_with_separator_; }

 private:
  void ScanSerial(IByteSource& source, int64_t length, const ProgressSink& progress,
                  const CancellationToken& cancellation);
  void ScanPipelined(IByteSource& source, int64_t length, const ProgressSink& progress,
                     const CancellationToken& cancellation);
  // Counts separators in one whole-unit chunk that starts at absolute offset
  // `position`, appending checkpoints; returns whether it ends on a separator.
  bool CountChunk(const uint8_t* data, size_t n, int64_t position);

  AppendOnlyLongList checkpoints_;
  std::atomic<int64_t> file_length_{0};
  std::atomic<int64_t> total_lines_{0};
  int64_t newline_count_ = 0;
  std::atomic<int64_t> scanned_to_{0};
  bool ends_with_separator_ = false;
  int32_t block_lines_;
  int32_t bom_length_;
  NewlineStyle newline_;
  LineSeparator separator_;
};

}  // namespace tarnik::core
