/*
 * Maps byte offsets to line numbers by finding the nearest earlier checkpoint of a sparse index
 * and counting separators from there. The index is built over the source, or over a separate scan
 * source, and must be installed before any lookup. The document owns its source but only points to
 * the encoding, which has to outlive it.
 */
#include "core/text/line_document.h"

#include <algorithm>
#include <cstring>

#include "runtime/errors.h"

namespace tarnik::core {

LineDocument::LineDocument(std::unique_ptr<IByteSource> source, const DetectedEncoding& detected,
                           NewlineStyle newline, int32_t block_lines)
    : source_(std::move(source)),
      encoding_(detected.Encoding),
      block_lines_(block_lines),
      bom_length_(detected.BomLength),
      newline_(newline) {}

bool LineDocument::SetIndex(std::shared_ptr<const SparseLineIndex> index) {
  // A null index would match the empty slot and report success with nothing published.
  if (!index) return false;
  std::shared_ptr<const SparseLineIndex> none;
  return index_.compare_exchange_strong(none, std::move(index), std::memory_order_acq_rel,
                                        std::memory_order_acquire);
}

void LineDocument::BuildIndex(const ProgressSink& progress, const CancellationToken& cancellation,
                              IByteSource* scan_source) {
  auto index = SparseLineIndex::BuildAsync(scan_source ? *scan_source : *source_, bom_length_, newline_,
                                           block_lines_, progress, cancellation, Separator());
  // A build cancelled after its last read installs nothing either.
  cancellation.ThrowIfCancelled();
  SetIndex(std::move(index));
}

int64_t LineDocument::OffsetToLineIndex(int64_t offset) {
  const SparseLineIndex* index = Index();
  if (!index) throw InvalidOperationError("索引未構築です。");
  // The inner max keeps the bounds in order when the source is shorter than its BOM. Offsets
  // inside the BOM count as the first text byte.
  int64_t clamped = std::clamp<int64_t>(offset, bom_length_, std::max<int64_t>(bom_length_, Length()));
  last_read_incomplete_ = false;
  // Largest checkpoint at or before the offset.
  int32_t lo = 0, hi = index->CheckpointCount() - 1;
  while (lo < hi) {
    // Rounds up, since with lo 0 and hi 1 a midpoint of 0 would repeat forever.
    int32_t mid = lo + (hi - lo + 1) / 2;
    if (index->CheckpointAt(mid) <= clamped)
      lo = mid;
    else
      hi = mid - 1;
  }
  // Uses the separator stored in the index, because SetEncoding may have changed the document's
  // since the build.
  int64_t count = CountBetween(index->CheckpointAt(lo), clamped, index->Separator());
  int64_t line = static_cast<int64_t>(lo) * block_lines_ + count;
  int64_t total = index->TotalLines();
  return std::min(line, std::max<int64_t>(total - 1, 0));
}

int64_t LineDocument::CountBetween(int64_t from, int64_t to, const LineSeparator& separator) {
  std::byte chunk[8192];
  const int unit = separator.UnitSize;
  int64_t count = 0;
  int64_t pos = from;
  int64_t length = Length();
  // Bytes of a code unit that a short read cut in two wait at the front of
  // the chunk for the rest of their unit.
  size_t carry = 0;
  while (pos < to) {
    int64_t want = std::min<int64_t>(to - pos, static_cast<int64_t>(sizeof chunk - carry));
    if (unit > 1) {
      // Cut the chunk's end to the unit grid that starts at the BOM.
      int64_t end = pos + want;
      // With a BOM of 2 and two-byte units, an end of 9 becomes 8, so a unit only partly before
      // the target is not counted.
      end -= (end - bom_length_) % unit;
      want = end - pos;
      if (want <= 0) break;
    }
    int32_t n = source_->Read(pos, std::span<std::byte>(chunk + carry, static_cast<size_t>(want)));
    if (n <= 0) {
      // Running dry before the known length flags the result as incomplete; the count so far is
      // still returned.
      if (pos < length) last_read_incomplete_ = true;
      break;
    }
    if (unit == 1) {
      // Only bytes before `to` count.
      std::span<const std::byte> got(chunk, static_cast<size_t>(n));
      count += separator.CountSeparators(got.first(static_cast<size_t>(std::min<int64_t>(n, to - pos))));
    } else {
      const size_t held = carry + static_cast<size_t>(n);
      const int64_t start = pos - static_cast<int64_t>(carry);
      int phase = static_cast<int>(((start - bom_length_) % unit + unit) % unit);
      count += separator.CountSeparators(std::span<const std::byte>(chunk, held), phase);
      // If 5 bytes arrive from offset 2 with that BOM, one is left over. It moves to the front,
      // and the next read, at 7, lands behind it.
      carry = static_cast<size_t>(((start + static_cast<int64_t>(held) - bom_length_) % unit + unit) % unit);
      std::memmove(chunk, chunk + held - carry, carry);
    }
    pos += n;
  }
  return count;
}

}  // namespace tarnik::core
