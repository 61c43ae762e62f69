/*
 * Scans a text for separators and stores the offset just after every block_lines_-th one, together
 * with a running separator count and the position reached. ScanAsync chooses a serial loop or a
 * pipeline; both resume at scanned_to_ and newline_count_, so a later call with a larger length
 * extends the index. Checkpoints are appended in rising order by one chunk at a time, and
 * UpdateTotals turns the separator count into published line totals after each chunk. FromPrebuilt
 * fills the same fields from stored values instead of scanning.
 */
#include "core/text/sparse_line_index.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <atomic>

#include "core/text/newline_counter.h"
#include "runtime/buffer_pool.h"
#include "runtime/byte_scan.h"
#include "runtime/errors.h"
#include "runtime/system_info.h"

namespace tarnik::core {

namespace {

// One less than four full scan buffers (4 x 4,194,304 = 16,777,216), so with the > test a serial
// scan reports after every fourth full read.
constexpr int64_t kProgressStep = 16'777'215;
// Below this a pipeline costs more than it saves.
constexpr int64_t kPipelineMin = 32LL << 20;

}  // namespace

SparseLineIndex::SparseLineIndex(int32_t block_lines, int32_t bom_length, NewlineStyle newline,
                                 LineSeparator separator)
    : block_lines_(block_lines), bom_length_(bom_length), newline_(newline), separator_(separator) {
  // Checkpoint 0 is the start of the first line, just behind the BOM; checkpoint k is the start of
  // line k * block_lines, counted from zero. Scanning starts there too, so BOM bytes are not
  // searched.
  checkpoints_.Add(bom_length);
  scanned_to_.store(bom_length);
}

std::unique_ptr<SparseLineIndex> SparseLineIndex::Build(IByteSource& source, int32_t bom_length,
                                                        NewlineStyle newline, int32_t block_lines,
                                                        const ProgressSink& progress,
                                                        const CancellationToken& cancellation,
                                                        LineSeparator separator) {
  // The scan divides by block_lines, so zero must be stopped before it.
  if (block_lines <= 0) throw ArgumentOutOfRangeError("blockLines");
  auto index = std::make_unique<SparseLineIndex>(block_lines, bom_length, newline, separator);
  index->ScanAsync(source, source.Length(), progress, cancellation);
  // The scan reports in coarse steps and may end without reporting at all, so completion is
  // reported here.
  if (progress) progress(1.0);
  return index;
}

std::unique_ptr<SparseLineIndex> SparseLineIndex::BuildAsync(IByteSource& source, int32_t bom_length,
                                                             NewlineStyle newline, int32_t block_lines,
                                                             const ProgressSink& progress,
                                                             const CancellationToken& cancellation,
                                                             LineSeparator separator) {
  cancellation.ThrowIfCancelled();
  return Build(source, bom_length, newline, block_lines, progress, cancellation, separator);
}

std::unique_ptr<SparseLineIndex> SparseLineIndex::FromPrebuilt(const std::vector<int64_t>& checkpoints,
                                                               int64_t source_length, int64_t total_lines,
                                                               int32_t block_lines, int32_t bom_length,
                                                               NewlineStyle newline, LineSeparator separator,
                                                               bool ends_with_separator) {
  auto index = std::make_unique<SparseLineIndex>(block_lines, bom_length, newline, separator);
  // Starts at 1 because the constructor has already added checkpoint 0.
  for (size_t k = 1; k < checkpoints.size(); ++k) index->checkpoints_.Add(checkpoints[k]);
  index->ends_with_separator_ = ends_with_separator;
  // Reverses the formula in UpdateTotals so that a later ScanAsync goes on from the right count: 5
  // lines mean 5 separators if the text ends with one, otherwise 4.
  index->newline_count_ = total_lines == 0 ? 0 : (ends_with_separator ? total_lines : total_lines - 1);
  index->scanned_to_.store(source_length, std::memory_order_seq_cst);
  index->total_lines_.store(total_lines, std::memory_order_seq_cst);
  index->file_length_.store(source_length, std::memory_order_seq_cst);
  return index;
}

void SparseLineIndex::UpdateTotals(int64_t scanned_to, int64_t newline_count, bool ends_with_separator) {
  // An unfinished last line counts as a line: "a\nb" has 1 separator and 2 lines, "a\nb\n" has 2
  // separators and 2 lines. A text with nothing after its BOM has 0.
  int64_t total = bom_length_ >= scanned_to ? 0 : (ends_with_separator ? newline_count : newline_count + 1);
  // Stored before the length, so a reader that loads the new file_length_ first and total_lines_
  // second gets a total at least as recent.
  total_lines_.store(total, std::memory_order_seq_cst);
  file_length_.store(scanned_to, std::memory_order_seq_cst);
}

bool SparseLineIndex::CountChunk(const uint8_t* p, size_t n, int64_t position) {
  const int64_t bl = block_lines_;
  int64_t count = newline_count_;
  // The next multiple of bl above count: with bl 1000, a count of 2500 gives 3000, and a count of
  // 3000 gives 4000, because the checkpoint for 3000 was added when it was reached.
  int64_t next_checkpoint = (count / bl + 1) * bl;
  if (separator_.UnitSize == 1) {
    const uint8_t value = separator_.Value;
    size_t i = 0;
    const ByteSplat16 needle(value);
    for (; i + 64 <= n; i += 64) {
      uint64_t mask = EqualMask64(p + i, needle);
      if (!mask) continue;
      int c = __builtin_popcountll(mask);
      // A block that cannot reach the next checkpoint needs just its number of hits; the others
      // are walked bit by bit to find the exact separator.
      if (count + c < next_checkpoint) {
        count += c;
        continue;
      }
      while (mask) {
        int bit = __builtin_ctzll(mask);
        mask &= mask - 1;
        if (++count == next_checkpoint) {
          // The line starts one byte after the hit: position 4,194,304, i 128 and bit 5 give
          // 4,194,438.
          checkpoints_.Add(position + static_cast<int64_t>(i) + bit + 1);
          next_checkpoint += bl;
        }
      }
    }
    for (; i < n; ++i) {
      if (p[i] == value && ++count == next_checkpoint) {
        checkpoints_.Add(position + static_cast<int64_t>(i) + 1);
        next_checkpoint += bl;
      }
    }
    newline_count_ = count;
    return n > 0 && p[n - 1] == value;
  }
  std::span<const std::byte> span(reinterpret_cast<const std::byte*>(p), n);
  // ScanSerial cuts its chunks to whole units, so a scan that begins on the unit grid stays on it
  // and the phase is 0.
  int phase = static_cast<int>((position - bom_length_) % separator_.UnitSize);
  bool ends = false;
  int64_t i = 0;
  while ((i = separator_.NextLineStart(span, i, phase)) >= 0) {
    // Overwritten at each separator, so what remains tells whether the last one ends exactly at
    // the chunk's end.
    ends = i == static_cast<int64_t>(n);
    if (++count == next_checkpoint) {
      checkpoints_.Add(position + i);
      next_checkpoint += bl;
    }
  }
  newline_count_ = count;
  return ends;
}

void SparseLineIndex::ScanAsync(IByteSource& source, int64_t length, const ProgressSink& progress,
                                const CancellationToken& cancellation) {
  // The pipeline's workers compare single bytes and check no unit grid, so wider units take the
  // serial path whatever their length.
  if (separator_.UnitSize == 1 && length - scanned_to_.load() >= kPipelineMin && ProcessorCount() > 1)
    ScanPipelined(source, length, progress, cancellation);
  else
    ScanSerial(source, length, progress, cancellation);
}

void SparseLineIndex::ScanSerial(IByteSource& source, int64_t length, const ProgressSink& progress,
                                 const CancellationToken& cancellation) {
  int64_t position = scanned_to_.load();
  const int64_t span_bytes = length - bom_length_;
  int64_t last_reported = 0;
  PooledBuffer buffer = BufferPool::Shared().Rent(kScanBuffer);
  const int unit = separator_.UnitSize;
  while (position < length) {
    cancellation.ThrowIfCancelled();
    auto want = static_cast<size_t>(std::min<int64_t>(length - position, kScanBuffer));
    int64_t n = source.ReadAsync(position, buffer.span().first(want), cancellation);
    if (n < 1) break;
    if (unit > 1) {
      // Drops a unit split by the read: with unit 2, BOM 2 and position 2, a read of 4,194,303
      // bytes is cut to 4,194,302 and the odd byte is read again next time. If less than one unit
      // is left, the break below prevents an endless loop, and scanned_to_ stays before those
      // bytes.
      n -= (position + n - bom_length_) % unit;
      if (n < 1) break;
    }
    bool ends = CountChunk(buffer.bytes(), static_cast<size_t>(n), position);
    ends_with_separator_ = ends;
    position += n;
    scanned_to_.store(position, std::memory_order_seq_cst);
    UpdateTotals(position, newline_count_, ends_with_separator_);
    if (progress && span_bytes > 0 && position - last_reported > kProgressStep) {
      last_reported = position;
      progress(static_cast<double>(position - bom_length_) / static_cast<double>(span_bytes));
    }
  }
  // Needed when the loop body did not run, so that an empty text still publishes its totals.
  UpdateTotals(position, newline_count_, ends_with_separator_);
}

// Reads and separator searches run on several threads, each on a chunk small
// enough to stay in its core's cache; the in-order stage only adds counts and
// picks every N-th separator from the positions the workers found.
void SparseLineIndex::ScanPipelined(IByteSource& source, int64_t length, const ProgressSink& progress,
                                    const CancellationToken& cancellation) {
  // At 524,288 bytes, every chunk-relative offset fits in the 32 bits used by hits.
  constexpr int64_t kChunk = 512 * 1024;
  struct Chunk {
    int64_t position = 0;
    int64_t size = 0;
    int64_t got = 0;
    std::vector<uint32_t> hits;  // chunk-relative offsets just after each separator
  };
  int64_t next = scanned_to_.load();
  const int64_t span_bytes = length - bom_length_;
  int64_t last_reported = 0;
  // A short read ends the scan, as in the serial loop. Set by the in-order
  // stage and read by the input stage, which may run at the same time.
  std::atomic<bool> stopped{false};
  // Each worker thread's read buffer, given back to the pool when the scan ends.
  tbb::enumerable_thread_specific<PooledBuffer> buffers([] { return BufferPool::Shared().Rent(kChunk); });
  int64_t position = next;
  const uint8_t value = separator_.Value;
  // Limits the chunks in flight: 8 processors give 32, and 16 or more give 64.
  const size_t tokens = static_cast<size_t>(std::min(ProcessorCount(), 16)) * 4;
  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, std::unique_ptr<Chunk>>(tbb::filter_mode::serial_in_order,
                                     [&](tbb::flow_control& fc) -> std::unique_ptr<Chunk> {
                                       // This stage hands out ranges without reading. On
                                       // cancellation it stops issuing them, the chunks under way
                                       // drain, and the check after the pipeline raises the error.
                                       if (next >= length || stopped.load(std::memory_order_acquire) ||
                                           cancellation.IsCancellationRequested()) {
                                         fc.stop();
                                         return nullptr;
                                       }
                                       auto c = std::make_unique<Chunk>();
                                       c->position = next;
                                       c->size = std::min<int64_t>(length - next, kChunk);
                                       next += c->size;
                                       return c;
                                     }) &
          tbb::make_filter<std::unique_ptr<Chunk>, std::unique_ptr<Chunk>>(
              tbb::filter_mode::parallel,
              [&](std::unique_ptr<Chunk> c) {
                // The buffer belongs to the thread and is overwritten by its next chunk, so
                // everything the last stage needs must be in the Chunk before this filter returns.
                PooledBuffer& buffer = buffers.local();
                // Short reads are repeated, so got < size afterwards means that the source
                // delivered no more.
                while (c->got < c->size) {
                  int32_t n = source.ReadAsync(c->position + c->got,
                                               buffer.span().subspan(c->got, c->size - c->got), cancellation);
                  if (n < 1) break;
                  c->got += n;
                }
                const uint8_t* p = buffer.bytes();
                const size_t n = static_cast<size_t>(c->got);
                // Room for about one separator per 64 bytes; shorter lines make the vector grow.
                c->hits.reserve(n / 64 + 16);
                size_t i = 0;
                const ByteSplat16 needle(value);
                for (; i + 64 <= n; i += 64) {
                  uint64_t mask = EqualMask64(p + i, needle);
                  while (mask) {
                    c->hits.push_back(static_cast<uint32_t>(i + __builtin_ctzll(mask) + 1));
                    mask &= mask - 1;
                  }
                }
                for (; i < n; ++i)
                  if (p[i] == value) c->hits.push_back(static_cast<uint32_t>(i + 1));
                return c;
              }) &
          tbb::make_filter<std::unique_ptr<Chunk>, void>(tbb::filter_mode::serial_in_order, [&](std::unique_ptr<Chunk> c) {
            // Once a chunk came up short, later ones are dropped even if they hold bytes, since
            // counting across the gap would give wrong line numbers. Relaxed is enough because
            // this stage sets the flag itself.
            if (stopped.load(std::memory_order_relaxed)) return;
            if (c->got > 0) {
              const int64_t bl = block_lines_;
              int64_t count = newline_count_;
              // With bl 1000 and count 2500, the loop below starts at k = 1000 - 500 - 1 = 499:
              // the 500th hit is separator 3000. A start at or past hits adds no checkpoint.
              int64_t hits = static_cast<int64_t>(c->hits.size());
              // Index of the first hit that completes a multiple of BlockLines.
              for (int64_t k = (bl - count % bl) - 1; k < hits; k += bl)
                checkpoints_.Add(c->position + c->hits[static_cast<size_t>(k)]);
              newline_count_ = count + hits;
              // The hits test must come first, as back() on an empty vector is undefined. Offsets
              // point just after a separator, so one equal to got means that the chunk ends with
              // it.
              ends_with_separator_ = hits > 0 && c->hits.back() == static_cast<uint32_t>(c->got);
              position = c->position + c->got;
              scanned_to_.store(position, std::memory_order_seq_cst);
              UpdateTotals(position, newline_count_, ends_with_separator_);
            }
            // Pairs with the acquire load in the input stage, which may have issued further chunks
            // by then; the check at the top of this stage discards them.
            if (c->got < c->size) stopped.store(true, std::memory_order_release);
            if (progress && span_bytes > 0 && position - last_reported > kProgressStep) {
              last_reported = position;
              progress(static_cast<double>(position - bom_length_) / static_cast<double>(span_bytes));
            }
          }));
  // Raised after the pipeline has drained, so the chunks counted until then are already recorded
  // and published.
  cancellation.ThrowIfCancelled();
  UpdateTotals(position, newline_count_, ends_with_separator_);
}

}  // namespace tarnik::core
