// Ordered streaming: long-running workers take chunk numbers in increasing
// order, scan each chunk with the line searcher and format its hits into a private
// buffer; the chunk orderer writes the buffers in input order. Nothing but the
// formatted bytes of unwritten chunks is held.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/search/prepared_search.h"
#include "core/text/text_encoding.h"
#include "engine/chunk_order.h"
#include "engine/block_skipping.h"
#include "engine/parallel_search_service.h"
#include "engine/range_search.h"
#include "engine/shard_cuts.h"
#include "runtime/errors.h"
#include "runtime/fan_out.h"

namespace tarnik::qor {

namespace {

// Tested after a whole hit has been appended, so a direct piece may exceed this by up to one
// formatted hit.
constexpr size_t kDirectFlushBytes = 1'048'576;

// One chunk's formatted output on its way to the orderer.
class ChunkSink {
 public:
  ChunkSink(ChunkOrder& order, const HitWriter& writer, const CancellationToken& cancel, int32_t index)
      : order_(order), writer_(writer), cancel_(cancel), index_(index), buffer_(order.NewBuffer()) {}

  void Hit(const core::LineHit& hit) {
    ++count_;
    writer_(buffer_, hit.Line, hit.Offset, hit.Text, hit.Complete);
    if (direct_) {
      if (buffer_.size() >= kDirectFlushBytes) Flush();
    } else if (static_cast<int64_t>(buffer_.size()) >= ChunkOrder::kParkLimit) {
      // Writing before this chunk's turn would put its bytes ahead of earlier chunks. The wait can
      // end because chunk numbers are handed out in increasing order, so every earlier chunk is
      // already with a worker.
      order_.WaitTurn(index_);
      direct_ = true;
      Flush();
    }
  }

  int64_t Count() const { return count_; }
  // Holds the whole output of a chunk that stayed below the parking limit, or just the unflushed
  // tail once direct writing has begun. Moves the buffer out, so call it after the last hit.
  std::string TakeBuffer() { return std::move(buffer_); }

 private:
  void Flush() {
    // A cancelled stream writes nothing more, not even the chunk holding the turn.
    cancel_.ThrowIfCancelled();
    order_.WriteDirect(buffer_);
    buffer_.clear();
  }

  ChunkOrder& order_;
  const HitWriter& writer_;
  const CancellationToken& cancel_;
  const int32_t index_;
  std::string buffer_;
  int64_t count_ = 0;
  bool direct_ = false;
};

}  // namespace

int64_t ParallelSearchService::StreamAsync(core::IByteSource& source, int32_t start,
                                           const core::TextEncoding& encoding, const core::SearchOptions& options,
                                           int32_t workers, int64_t chunk_bytes, const LineOf& line_of,
                                           const HitWriterFactory& writer_factory, core::OutputStream& output,
                                           const CancellationToken& cancel, bool invert, const LineSkip& skip,
                                           int64_t* head_only_lines) {
  // Set before the checks and early returns, so the caller reads 0 on those paths too.
  if (head_only_lines != nullptr) *head_only_lines = 0;
  if (workers < 1) throw ArgumentOutOfRangeError("workers");
  if (chunk_bytes < 1) throw ArgumentOutOfRangeError("chunkBytes");
  const int64_t length = source.Length();
  const int64_t span = length - start;
  // A text that is empty after its byte-order mark ends here, before any thread or writer is made.
  if (span < 1) return 0;
  const core::LineSeparator separator = SeparatorOf(source, encoding);

  // The limit is not applied while streaming.
  core::SearchOptions unlimited = options;
  unlimited.MaxHits.reset();
  core::PreparedSearch prepared(unlimited);

  std::optional<ExtraPlan> plan =
      BlockSkipping::ExtraRanges(source, start, encoding, options, separator, invert, cancel);
  std::vector<std::vector<BlockRange>> groups;
  int64_t chunk_count;
  if (plan) {
    groups = ShardCuts::ChunkContiguous(std::span<const BlockRange>(plan->Ranges), chunk_bytes,
                             [](const BlockRange& r) { return r.End - r.Start; });
    chunk_count = static_cast<int64_t>(groups.size());
  } else {
    // Division rounded up without adding to span, which could overflow for a huge chunk_bytes:
    // span 10 with chunk_bytes 4 gives 2 + 1 = 3 chunks.
    chunk_count = std::max<int64_t>(1, span / chunk_bytes + (span % chunk_bytes != 0 ? 1 : 0));
  }
  // A plan that leaves no ranges to read gives no groups, hence no hits.
  if (chunk_count == 0) return 0;
  if (chunk_count > INT32_MAX) throw ArgumentOutOfRangeError("chunkBytes");
  const auto chunks = static_cast<int32_t>(chunk_count);

  const LineOf line_of_chunk = Serialized(line_of);
  // A worker without a chunk would be idle: 3 chunks and 8 workers start 3 threads.
  const int32_t started = std::min(chunks, workers);
  ChunkOrder order(output, chunks, started, cancel);
  std::vector<int64_t> counts(static_cast<size_t>(chunks), 0);
  std::atomic<int32_t> next_chunk{-1};
  FanOut tasks(cancel);
  // Workers may be blocked in the orderer when another one fails; failing the order wakes them so
  // the fan-out can end.
  tasks.OnStop([&order] { order.Fail(); });
  const CancellationToken token = tasks.Token();
  const SkeletonPlan* skeleton_plan = plan ? plan->Skeleton.get() : nullptr;
  core::LineScan scan = Describe(source, encoding, prepared, separator, invert, cancel);
  scan.Skip = skip;

  auto worker = [&](size_t) {
    const HitWriter writer = writer_factory();
    for (;;) {
      // The counter starts at -1, so the first worker to arrive gets chunk 0.
      const int32_t i = next_chunk.fetch_add(1) + 1;
      if (i >= chunks) break;
      // Waits before scanning, so that workers running ahead of a slow chunk do not pile up
      // finished buffers.
      order.WaitForRoom(i);
      ChunkSink sink(order, writer, token, i);
      HitLimit unlimited_hits(HitLimit::kNoLimit);
      core::LineScan chunk_scan = scan;
      // The fan-out's token, not the caller's, so that one worker's failure also stops the scans
      // of the others.
      chunk_scan.Cancel = &token;
      chunk_scan.Limit = &unlimited_hits;
      if (plan) {
        SearchRanges(chunk_scan, groups[static_cast<size_t>(i)], sink, skeleton_plan);
      } else {
        // Neighbouring chunks compute their common cut with the same call, so they meet without
        // gap or overlap; the last one ends at the text's length.
        const ShardCut cut{start,
                           length,
                           ShardCuts::NominalCut(start, span, i, chunks),
                           i == chunks - 1 ? length : ShardCuts::NominalCut(start, span, i + 1, chunks),
                           i == 0,
                           i == chunks - 1};
        SearchShard(chunk_scan, cut, line_of_chunk, sink);
      }
      // Each chunk number goes to one worker, so the slots need no lock.
      counts[static_cast<size_t>(i)] = sink.Count();
      // Keeps a chunk whose scan was cut short from being handed over as complete.
      token.ThrowIfCancelled();
      order.Complete(i, sink.TakeBuffer());
    }
  };
  // Dedicated threads: workers block in the orderer's waits, which must
  // never hold a pool thread that another worker's scan needs.
  tasks.OnThreads(static_cast<size_t>(started), static_cast<size_t>(started), worker);
  int64_t total = 0;
  for (int64_t c : counts) total += c;
  if (head_only_lines != nullptr) *head_only_lines = prepared.HeadOnlyLines();
  return total;
}

}  // namespace tarnik::qor
