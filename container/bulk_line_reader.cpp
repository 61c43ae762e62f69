/*
 * Turns offsets into lines, lines into offsets and offsets into texts by pairing the sparse line
 * index with short scans of the bytes. The two conversions visit their items in ascending order,
 * start at a block's checkpoint and carry position and line from one item to the next, while
 * ReadBatch reads each line independently from its offset. ParallelRanges splits the work for all
 * three, and Ticker checks cancellation and reports progress inside the loops. A range has its own
 * buffer and scan state and stores by item index, so results keep the caller's order without a
 * lock.
 */
#include "container/bulk_line_reader.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <exception>
#include <numeric>

#include "container/document_access.h"
#include "runtime/buffer_pool.h"
#include "runtime/errors.h"
#include "runtime/fan_out.h"

namespace tarnik::qor {

namespace {

constexpr size_t kScanBuffer = 65'536;
constexpr size_t kTickEvery = 1'024;
constexpr size_t kInlineBelow = 64;
// Twice this still fits a signed 32-bit size. A buffer of 536,870,912 bytes may double to
// 1,073,741,824, but one of that size may not grow again.
constexpr size_t kLargestLineBuffer = 1'073'741'822;
// Reads start small and grow fourfold, so a short line costs little and a long one needs few
// calls: 1,024, 4,096, 16,384, 65,536 and so on.
constexpr int64_t kFirstRead = 1'024;
constexpr int64_t kLargestRead = 1'048'576;

// Cancellation checks and progress every 1,024 items, shared by the ranges
// of one loop.
class Ticker {
 public:
  // `cancellation` is also cancelled when another range failed.
  Ticker(size_t n, const core::ProgressSink& progress, const CancellationToken& cancellation,
         std::function<double(double)> scale)
      : n_(n), progress_(progress), cancellation_(cancellation), scale_(std::move(scale)) {}

  // `i` is the index in the whole loop, not in the range. The sink may be called from several
  // threads at once, and reports can arrive out of order.
  void Tick(size_t i) {
    if (i % kTickEvery != 0) return;
    cancellation_.ThrowIfCancelled();
    if (progress_) {
      // A block of 1,024 is counted when it begins, so the sum can pass n: with n = 1,500 the
      // reports are 0.68 and then 2,048 / 1,500, cut to 1.0.
      const auto done = counter_.fetch_add(kTickEvery, std::memory_order_relaxed) + kTickEvery;
      const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(n_));
      progress_(scale_ ? scale_(fraction) : fraction);
    }
  }

 private:
  size_t n_;
  // Held by reference, so the sink and the token must outlive the ticker; ParallelRanges declares
  // its token first for that reason.
  const core::ProgressSink& progress_;
  const CancellationToken& cancellation_;
  std::function<double(double)> scale_;
  std::atomic<size_t> counter_{0};
};

using RangeBody = std::function<void(size_t from, size_t to, Ticker& ticker)>;

// Runs `body` over [0, n) in up to threads x 8 ranges, at most `threads` at
// once; small jobs run inline. Of several failures the first real one is
// raised, else the cancellation, each as itself.
void ParallelRanges(size_t n, int32_t threads, const core::ProgressSink& progress,
                    const CancellationToken& cancellation, const RangeBody& body,
                    std::function<double(double)> scale = {}) {
  // Returns before any cancellation check or report, and keeps `chunks` below from being a zero
  // divisor.
  if (n == 0) return;
  FanOut ranges(cancellation);
  const CancellationToken token = ranges.Token();
  Ticker ticker(n, progress, token, std::move(scale));
  if (threads <= 1 || n < kInlineBelow) {
    body(0, n, ticker);
    return;
  }
  // Rounding the size up can leave fewer ranges than planned, so the count is worked out again.
  // With n = 100 and 4 threads, 32 chunks give size 4 and then 25 ranges; a 27th would start at
  // 104, past n.
  const size_t chunks = std::min(static_cast<size_t>(threads) * 8, n);
  const size_t size = (n + chunks - 1) / chunks;
  const size_t count = (n + size - 1) / size;
  ranges.OnArena(threads, count,
                 [&](size_t k, size_t) { body(k * size, std::min(n, (k + 1) * size), ticker); });
}

// Visiting order: the items themselves when already sorted, else a
// permutation that sorts them, so neighbouring items share one pass over the
// bytes between them instead of each restarting at its checkpoint.
std::vector<uint32_t> SortedOrder(std::span<const int64_t> values) {
  // An empty result stands for the identity order, which is why callers test order.empty() before
  // using it.
  if (std::is_sorted(values.begin(), values.end())) return {};
  std::vector<uint32_t> order(values.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return values[a] < values[b]; });
  return order;
}

}  // namespace

BulkLineReader::BulkLineReader(core::LineDocument& document, core::IByteSource& data, int32_t threads)
    : document_(&document),
      index_(document.Index()),
      data_(&data),
      threads_(threads < 2 ? 1 : threads) {
  // Must come before the block size is read through the pointer.
  if (index_ == nullptr) throw InvalidOperationError("line index is not built");
  block_lines_ = index_->BlockLines();
  separator_ = core::LineSeparator::For(document.Encoding(), document.Newline());
}

BulkLineReader BulkLineReader::For(core::DocumentSession& session) {
  return BulkLineReader(session.Document(), DocumentAccess::ScanSource(session),
                        DocumentAccess::StateOf(session).ShardCount());
}

// Finds the last checkpoint at or before `offset`, or block 0 when there is none. The hint is the
// block of the previous item; with sorted input it is often still right and saves the search. A
// hint of -1 always searches.
int32_t BulkLineReader::BlockOf(int64_t offset, int32_t hint) const {
  const int32_t count = index_->CheckpointCount();
  if (hint >= 0 && hint < count && index_->CheckpointAt(hint) <= offset &&
      (hint == count - 1 || offset < index_->CheckpointAt(hint + 1)))
    return hint;
  int32_t lo = 0, hi = count - 1, found = 0;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (index_->CheckpointAt(mid) <= offset) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

std::vector<int64_t> BulkLineReader::OffsetsToLines(std::span<const int64_t> offsets,
                                                    const core::ProgressSink& progress,
                                                    const CancellationToken& cancellation) const {
  std::vector<int64_t> result(offsets.size());
  const std::vector<uint32_t> order = SortedOrder(offsets);
  // Stays 0 for a document without lines, so the result is never -1.
  const int64_t max_line = std::max<int64_t>(index_->TotalLines() - 1, 0);
  const int64_t low = document_->BomLength();
  const int64_t high = document_->Source().Length();
  const int64_t unit = separator_.UnitSize;
  ParallelRanges(offsets.size(), threads_, progress, cancellation, [&](size_t from, size_t to, Ticker& ticker) {
    PooledBuffer buffer = BufferPool::Shared().Rent(kScanBuffer);
    const size_t capacity = std::min(buffer.size(), kScanBuffer);
    int32_t previous_block = -1;
    int64_t previous_offset = 0;
    int64_t line = 0;
    for (size_t p = from; p < to; ++p) {
      ticker.Tick(p);
      const size_t item = order.empty() ? p : order[p];
      const int64_t offset = std::clamp(offsets[item], low, std::max(low, high));
      const int32_t block = BlockOf(offset, previous_block);
      if (block != previous_block || offset < previous_offset) {
        previous_offset = index_->CheckpointAt(block);
        line = static_cast<int64_t>(block) * block_lines_;
      }
      // Count the separators between the previous position and this offset.
      int64_t at = previous_offset;
      while (at < offset) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(offset - at, static_cast<int64_t>(capacity)));
        int64_t got = data_->Read(at, {buffer.data(), want});
        // Drop a partial unit and read it again next time, so the scan stays aligned: 301 bytes of
        // a two-byte encoding count as 300.
        got -= got % unit;
        if (got < 1) break;
        line += separator_.CountSeparators({buffer.data(), static_cast<size_t>(got)}, 0);
        at += got;
      }
      // An offset after the final separator has counted one line too many, so it is held at the
      // last line.
      result[item] = std::min(line, max_line);
      previous_block = block;
      previous_offset = offset;
    }
  });
  return result;
}

std::vector<int64_t> BulkLineReader::LinesToOffsets(std::span<const int64_t> lines,
                                                    const core::ProgressSink& progress,
                                                    const CancellationToken& cancellation) const {
  std::vector<int64_t> result(lines.size());
  const std::vector<uint32_t> order = SortedOrder(lines);
  const int64_t checkpoints = index_->CheckpointCount();
  const int64_t unit = separator_.UnitSize;
  ParallelRanges(lines.size(), threads_, progress, cancellation, [&](size_t from, size_t to, Ticker& ticker) {
    PooledBuffer buffer = BufferPool::Shared().Rent(kScanBuffer);
    const int64_t capacity = static_cast<int64_t>(std::min(buffer.size(), kScanBuffer));
    const int64_t end = data_->Length();
    int64_t previous_block = -1;
    int64_t previous_line = 0;
    int64_t position = 0;
    for (size_t p = from; p < to; ++p) {
      ticker.Tick(p);
      const size_t item = order.empty() ? p : order[p];
      const int64_t line = lines[item];
      // The sign needs its own test because division truncates toward zero: -1 / 16 is 0 and would
      // pass as block 0.
      if (line < 0 || line / block_lines_ >= checkpoints) throw ArgumentOutOfRangeError("lines");
      const int64_t block = line / block_lines_;
      int64_t skip;
      if (block != previous_block || line < previous_line) {
        position = index_->CheckpointAt(static_cast<int32_t>(block));
        skip = line % block_lines_;
      } else {
        // Position is already at the start of previous_line, so a repeated line skips nothing and
        // gets the same offset.
        skip = line - previous_line;
      }
      // Skip `skip` separators from position, reading more each time.
      int64_t read_size = kFirstRead;
      while (skip > 0) {
        // Separators ran out before the wanted line, so the answer is the data's length.
        if (position >= end) {
          position = end;
          break;
        }
        const size_t want = static_cast<size_t>(std::min(end - position, read_size));
        int64_t got = data_->Read(position, {buffer.data(), want});
        got -= got % unit;
        if (got < 1) {
          position = end;
          break;
        }
        const std::span<const std::byte> bytes(buffer.data(), static_cast<size_t>(got));
        int64_t at = 0;
        while (skip > 0 && (at = separator_.NextLineStart(bytes, at, 0)) >= 0) --skip;
        // When the last separator was found, `at` is the start of the wanted line within this
        // read; otherwise the whole read is passed over.
        position += skip == 0 ? at : got;
        read_size = std::min(read_size * 4, capacity);
      }
      result[item] = position;
      previous_block = block;
      previous_line = line;
    }
  });
  return result;
}

// Lines are found by reading forward from their offsets, so these may be unsorted or repeated. The
// sink gets the index into the full `offsets` and is called from several threads at once.
void BulkLineReader::ReadBatch(std::span<const int64_t> offsets, size_t from, size_t to, const LineSink& sink,
                               const core::ProgressSink& progress, const CancellationToken& cancellation) const {
  const size_t batch = to - from;
  const double total = static_cast<double>(offsets.size());
  std::function<double(double)> scale = [&](double fraction) {
    // Maps a batch's fraction to the whole job: halfway through the batch at 65,536 of 200,000
    // offsets gives 98,304 / 200,000, about 0.49.
    return (static_cast<double>(from) + fraction * static_cast<double>(batch)) / total;
  };
  const core::TextEncoding& encoding = document_->Encoding();
  const int64_t unit = separator_.UnitSize;
  ParallelRanges(
      batch, threads_, progress, cancellation,
      [&](size_t range_from, size_t range_to, Ticker& ticker) {
        PooledBuffer buffer = BufferPool::Shared().Rent(kScanBuffer);
        const int64_t end = data_->Length();
        for (size_t p = range_from; p < range_to; ++p) {
          ticker.Tick(p);
          const int64_t offset = offsets[from + p];
          int64_t have = 0;
          int64_t read_size = kFirstRead;
          int64_t line_length = -1;
          while (offset + have < end) {
            // The whole line must lie in one buffer to be decoded, so a full one is doubled and
            // its bytes copied over. The larger buffer then serves the later lines of the range.
            if (have == static_cast<int64_t>(buffer.size())) {
              if (buffer.size() > kLargestLineBuffer)
                throw InvalidDataError("line at offset " + std::to_string(offset) + " is too long to read");
              PooledBuffer grown = BufferPool::Shared().Rent(buffer.size() * 2);
              std::memcpy(grown.data(), buffer.data(), static_cast<size_t>(have));
              buffer = std::move(grown);
            }
            const int64_t want =
                std::min({end - offset - have, static_cast<int64_t>(buffer.size()) - have, read_size});
            const int32_t got = data_->Read(offset + have, {buffer.data() + have, static_cast<size_t>(want)});
            if (got < 1) break;
            const int64_t total_bytes = have + got;
            // Start at a whole unit so a separator split across two reads is found.
            const int64_t q = separator_.IndexOfSeparator({buffer.data(), static_cast<size_t>(total_bytes)},
                                                          have - have % unit, 0);
            // Updated only after the search, which needs the old value to begin at the newly read
            // bytes.
            have = total_bytes;
            if (q >= 0) {
              line_length = q;
              break;
            }
            read_size = std::min(read_size * 4, kLargestRead);
          }
          // No separator before the end of the data: the rest is the line. An offset at or past
          // the end gives an empty text.
          if (line_length < 0) line_length = have;
          std::span<const std::byte> line(buffer.data(), static_cast<size_t>(line_length));
          // The separator search stops at the line feed of a CR LF pair, so the carriage return is
          // still at the end of the line here.
          if (separator_.EndsWithCarriageReturn(line)) line = line.first(line.size() - separator_.UnitSize);
          sink(from + p, encoding.Decode(line));
        }
      },
      progress ? scale : nullptr);
}

}  // namespace tarnik::qor
