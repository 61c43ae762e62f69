// Sharding and merging: the collecting scans cut the text (or the caller's
// ranges) into contiguous pieces at line starts, search each piece on its own
// task, and join the pieces' hits in file order under one hit limit and one
// text budget.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "core/search/prepared_search.h"
#include "core/text/encoding_detector.h"
#include "core/text/text_encoding.h"
#include "engine/block_skipping.h"
#include "engine/parallel_search_service.h"
#include "engine/range_search.h"
#include "engine/shard_cuts.h"
#include "runtime/buffer_pool.h"
#include "runtime/errors.h"
#include "runtime/fan_out.h"

namespace tarnik::qor {

namespace {

constexpr int64_t kBoundaryBuffer = 65'536;
// Serves twice: as the distance a boundary search starts before its cut and as the distance its
// first read reaches past it.
constexpr int64_t kBoundaryLookBack = 4'096;
constexpr int64_t kNewlineProbe = 65'536;
// Without a hit limit a collecting scan cuts its text finer than its shard
// count asks: the pieces are taken by whichever thread is free, so a core
// that is slow or busy with other work no longer holds up the whole scan.
// The hits are the same for any tiling, since pieces merge in file order.
constexpr int32_t kPiecesPerShard = 4;
constexpr int64_t kMinPieceBytes = 8 << 20;

// Maps the pages of a large list's fresh storage in one call. Filling them one
// by one takes a fault per page, which on some virtual machines costs more
// than the merge itself; where the call is refused the faults simply come
// one by one as before.
template <typename T>
void Prefault(const std::vector<T>& list) {
#ifdef MADV_POPULATE_WRITE
  // Works on the capacity, so it has to be called after reserve and before the list is filled.
  const size_t bytes = list.capacity() * sizeof(T);
  if (bytes < (size_t{1} << 20)) return;
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounds inward to whole pages, so that memory next to the list is not touched. With 4,096-byte
  // pages, storage at address 10,000 is populated from 12,288 on.
  const auto begin = (reinterpret_cast<uintptr_t>(list.data()) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(list.data()) + bytes) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)list;
#endif
}

// With 8 shards and no limit, 10 MiB stays at 8 pieces, 100 MiB gives 12 and 1 GiB stops at 32.
// Under a hit limit the count stays as asked.
int32_t PiecesFor(int32_t shard_count, int64_t span, const HitLimit& limit) {
  if (shard_count < 2 || limit.HasLimit()) return shard_count;
  const int64_t most = static_cast<int64_t>(shard_count) * kPiecesPerShard;
  return static_cast<int32_t>(std::clamp<int64_t>(span / kMinPieceBytes, shard_count, most));
}

void CheckShardCount(int32_t shard_count) {
  if (shard_count < 1) throw ArgumentOutOfRangeError("shardCount");
}

// The n shards of the text [start, length), each on its own task with the
// sink `sink_of(k)` makes; true when the limit stopped any of them.
template <typename SinkOf>
bool RunShards(const core::LineScan& scan, int32_t start, int64_t length, int32_t n, const LineOf& line_of,
               SinkOf sink_of) {
  const int64_t span = length - start;
  // One slot per task, so the tasks write without a lock; the slots are read only after all of
  // them have finished.
  std::vector<core::SearchOutcome> outcomes(static_cast<size_t>(n));
  FanOut tasks(*scan.Cancel);
  const CancellationToken token = tasks.Token();
  core::LineScan shard_scan = scan;
  // The copy points at a token local to this call, while the caller's scan keeps its own. Tasks
  // must therefore end before this function returns.
  shard_scan.Cancel = &token;
  tasks.OnTaskPool(static_cast<size_t>(n), [&](size_t k) {
    const auto i = static_cast<int32_t>(k);
    // Each cut is computed once as the end of piece i and once as the start of piece i + 1 from
    // the same numbers. Neighbours therefore agree, and the pieces cover the text without gap or
    // overlap. The last piece ends at the length itself.
    const ShardCut cut{start,
                       length,
                       ShardCuts::NominalCut(start, span, i, n),
                       i == n - 1 ? length : ShardCuts::NominalCut(start, span, i + 1, n),
                       i == 0,
                       i == n - 1};
    // The sink is made on the task's own thread, so sink_of may touch only what belongs to k or
    // what tolerates concurrent calls.
    auto sink = sink_of(k);
    outcomes[k] = SearchShard(shard_scan, cut, line_of, sink);
  });
  return std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.Truncated; });
}

}  // namespace

// Lets shards on different threads share a line lookup that need not be thread-safe itself. The
// mutex sits behind a shared pointer because std::function may be copied, and every copy has to
// take the same lock. An empty lookup stays empty, which callers test for.
LineOf ParallelSearchService::Serialized(const LineOf& line_of) {
  if (!line_of) return {};
  auto lock = std::make_shared<std::mutex>();
  return [line_of, lock](int64_t offset) {
    std::lock_guard guard(*lock);
    return line_of(offset);
  };
}

core::LineSeparator ParallelSearchService::SeparatorOf(core::IByteSource& source,
                                                       const core::TextEncoding& encoding) {
  return core::LineSeparator::For(encoding, core::EncodingDetector::DetectNewline(source, kNewlineProbe));
}

// Fills in what the scans have in common. The result holds pointers to the source, encoding,
// prepared search and token, so these have to outlive it. The hit limit and line skip are left to
// the caller, and Search switches line counting off again.
core::LineScan ParallelSearchService::Describe(core::IByteSource& source, const core::TextEncoding& encoding,
                                              core::PreparedSearch& prepared, const core::LineSeparator& separator,
                                              bool invert, const CancellationToken& cancel) {
  core::LineScan scan;
  scan.Source = &source;
  scan.Encoding = &encoding;
  scan.Separator = separator;
  scan.Search = &prepared;
  scan.Invert = invert;
  scan.CountLines = true;
  scan.Road = core::ScanRoad::Later;
  scan.Cancel = &cancel;
  return scan;
}

// Takes one of two roads. If the container offers a block plan, only the plan's ranges are
// searched; otherwise the text is cut into pieces whose hits are merged in file order. Both take
// their separator, prepared search and scan description from here.
ScanHits ParallelSearchService::ScanAsync(core::IByteSource& source, int32_t start,
                                          const core::TextEncoding& encoding, const core::SearchOptions& options,
                                          int32_t shard_count, const LineOf& line_of, int64_t text_budget,
                                          const CancellationToken& cancel, bool invert, const LineSkip& skip) {
  CheckShardCount(shard_count);
  if (!line_of) throw ArgumentError("Value cannot be null. (Parameter 'lineOf')", "lineOf");
  const int64_t length = source.Length();
  const int64_t span = length - start;
  // Covers an empty text and one that holds nothing beyond its byte-order mark.
  if (span < 1) return ScanHits::Empty(text_budget > 0);
  const core::LineSeparator separator = SeparatorOf(source, encoding);

  // One prepared search for the whole scan: every shard shares its compiled
  // expression and plan.
  core::PreparedSearch prepared(options);
  core::LineScan scan = Describe(source, encoding, prepared, separator, invert, cancel);
  // Set before the roads part, so that both leave out the same lines.
  scan.Skip = skip;
  if (auto plan = BlockSkipping::ExtraRanges(source, start, encoding, options, separator, invert, cancel)) {
    ScanHits hits =
        BlockSkipping::ScanBySkeletonAsync(scan, shard_count, text_budget, plan->Skeleton.get(), plan->Ranges);
    hits.HeadOnlyLines = prepared.HeadOnlyLines();
    return hits;
  }

  TextBudget budget(text_budget);
  HitLimit limit(options.HitLimit());
  const int32_t pieces = PiecesFor(shard_count, span, limit);
  std::vector<std::vector<int64_t>> offsets(static_cast<size_t>(pieces));
  // Every capture points at the one budget, so the pieces draw on a common allowance rather than
  // on one each.
  std::vector<HitCapture> captures(static_cast<size_t>(pieces), HitCapture(&budget));
  scan.Limit = &limit;
  // The sinks refer to elements of these two vectors, which must keep their size until the pieces
  // are done.
  const bool truncated = RunShards(scan, start, length, pieces, Serialized(line_of),
                                   [&](size_t k) { return CaptureSink{offsets[k], captures[k], encoding}; });
  // Repeats need no dropping here: the pieces do not overlap, so no line is found twice.
  ScanHits hits = Merge(offsets, captures, budget, truncated, false, limit);
  hits.HeadOnlyLines = prepared.HeadOnlyLines();
  return hits;
}

// Hits go straight to the caller's sinks and nothing is merged. Sinks of different shards may run
// at the same time, so file order comes only from reading their results by shard index. The return
// value is the number of lines tested on their head alone.
int64_t ParallelSearchService::ScanEachAsync(core::IByteSource& source, int32_t start,
                                             const core::TextEncoding& encoding, const core::SearchOptions& options,
                                             int32_t shard_count, const LineOf& line_of,
                                             const std::function<HitSink(int32_t shard)>& sink_of,
                                             const CancellationToken& cancel, bool invert) {
  CheckShardCount(shard_count);
  if (!line_of) throw ArgumentError("Value cannot be null. (Parameter 'lineOf')", "lineOf");
  const int64_t length = source.Length();
  if (length - start < 1) return 0;
  const core::LineSeparator separator = SeparatorOf(source, encoding);
  core::SearchOptions unlimited = options;
  // A sink cannot take back a hit it was given, and this road has no merge step to trim at, so the
  // request's limit is removed before the search is prepared.
  unlimited.MaxHits.reset();
  core::PreparedSearch prepared(unlimited);
  HitLimit no_limit(HitLimit::kNoLimit);
  core::LineScan scan = Describe(source, encoding, prepared, separator, invert, cancel);
  scan.Limit = &no_limit;
  std::vector<HitSink> sinks(static_cast<size_t>(shard_count));

  if (auto plan = BlockSkipping::ExtraRanges(source, start, encoding, options, separator, invert, cancel)) {
    const std::span<const BlockRange> ranges(plan->Ranges);
    // With 3 ranges and 8 shards only 3 groups run, and sink_of is asked for sinks 0 to 2 alone.
    const auto n = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(ranges.size()), shard_count));
    // A plan without ranges leaves nothing to search, and no sink is made.
    if (n == 0) return 0;
    const auto groups = ShardCuts::SplitContiguous(ranges, n, [](const BlockRange& r) { return r.End - r.Start; });
    // The sinks are made one after another on the calling thread before any task starts, so the
    // factory itself needs no lock.
    for (int32_t i = 0; i < n; ++i) sinks[static_cast<size_t>(i)] = sink_of(i);
    FanOut tasks(cancel);
    const CancellationToken token = tasks.Token();
    core::LineScan group_scan = scan;
    group_scan.Cancel = &token;
    tasks.OnTaskPool(static_cast<size_t>(n), [&](size_t k) {
      core::CallSink sink{sinks[k]};
      SearchRanges(group_scan, groups[k], sink, plan->Skeleton.get());
    });
    return prepared.HeadOnlyLines();
  }
  for (int32_t i = 0; i < shard_count; ++i) sinks[static_cast<size_t>(i)] = sink_of(i);
  // Cut into exactly shard_count pieces, not finer as in the collecting scan, because each piece
  // needs the sink of its own number.
  RunShards(scan, start, length, shard_count, Serialized(line_of), [&](size_t k) { return core::CallSink{sinks[k]}; });
  return prepared.HeadOnlyLines();
}

ScanHits ParallelSearchService::ScanRangesAsync(core::IByteSource& source, std::span<const BlockRange> ranges,
                                                const core::TextEncoding& encoding,
                                                const core::SearchOptions& options, int32_t shard_count,
                                                int64_t text_budget, const CancellationToken& cancel) {
  CheckShardCount(shard_count);
  std::vector<BlockRange> kept;
  // Empty ranges would only take up places in the groups.
  for (const BlockRange& range : ranges)
    if (range.Start < range.End) kept.push_back(range);
  if (kept.empty()) return ScanHits::Empty(text_budget > 0);
  const core::LineSeparator separator = SeparatorOf(source, encoding);

  core::PreparedSearch prepared(options);
  const core::LineScan scan = Describe(source, encoding, prepared, separator, false, cancel);
  // The caller's ranges may overlap, so a line can be found twice; the last argument has the merge
  // keep one hit for it. This works only with ranges in ascending order.
  ScanHits hits = ScanGroupsAsync(scan, kept, shard_count, text_budget, nullptr, true);
  hits.HeadOnlyLines = prepared.HeadOnlyLines();
  return hits;
}

ScanHits ParallelSearchService::ScanGroupsAsync(const core::LineScan& scan, std::span<const BlockRange> ranges,
                                                int32_t shard_count, int64_t text_budget, const SkeletonPlan* plan,
                                                bool drop_repeats) {
  if (ranges.empty()) return ScanHits::Empty(text_budget > 0);
  const auto n = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(ranges.size()), shard_count));
  // Groups are runs of neighbouring ranges, divided by their bytes rather than their number. Since
  // they stay in file order, joining the groups by index is enough.
  const auto groups = ShardCuts::SplitContiguous(ranges, n, [](const BlockRange& r) { return r.End - r.Start; });
  TextBudget budget(text_budget);
  // The limit comes from the prepared search's options and is shared by all groups. It replaces
  // whatever limit the caller's scan carried.
  HitLimit limit(scan.Search->Options().HitLimit());
  std::vector<std::vector<int64_t>> offsets(static_cast<size_t>(n));
  std::vector<HitCapture> captures(static_cast<size_t>(n), HitCapture(&budget));
  std::vector<core::SearchOutcome> outcomes(static_cast<size_t>(n));
  FanOut tasks(*scan.Cancel);
  const CancellationToken token = tasks.Token();
  core::LineScan group_scan = scan;
  group_scan.Cancel = &token;
  group_scan.Limit = &limit;
  group_scan.CountLines = true;
  tasks.OnTaskPool(static_cast<size_t>(n), [&](size_t k) {
    CaptureSink sink{offsets[k], captures[k], *scan.Encoding};
    outcomes[k] = SearchRanges(group_scan, groups[k], sink, plan);
  });
  const bool truncated = std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.Truncated; });
  return Merge(offsets, captures, budget, truncated, drop_repeats, limit);
}

// Only counts. The offsets are collected so that the shared limit can trim them, and then their
// number is returned.
core::SearchOutcome ParallelSearchService::Search(core::IByteSource& source, int32_t start,
                                                  const core::TextEncoding& encoding,
                                                  const core::SearchOptions& options, int32_t shard_count,
                                                  bool invert, const CancellationToken& cancel) {
  CheckShardCount(shard_count);
  const int64_t length = source.Length();
  const int64_t span = length - start;
  if (span < 1) return core::SearchOutcome{0, false, true};
  const core::LineSeparator separator = SeparatorOf(source, encoding);

  core::PreparedSearch prepared(options);
  HitLimit limit(options.HitLimit());
  std::vector<std::vector<int64_t>> offsets(static_cast<size_t>(shard_count));
  core::LineScan scan = Describe(source, encoding, prepared, separator, invert, cancel);
  scan.Limit = &limit;
  scan.CountLines = false;
  const bool truncated =
      RunShards(scan, start, length, shard_count, {}, [&](size_t k) { return OffsetSink{offsets[k]}; });
  std::vector<int64_t> all;
  for (auto& list : offsets) all.insert(all.end(), list.begin(), list.end());
  const bool cut = limit.Trim(all, truncated);
  return core::SearchOutcome{static_cast<int64_t>(all.size()), cut, true};
}

// Turns a nominal cut into whole lines. Both ends are moved by the same search, so the end of one
// shard is the start of the next. Only the first start and the last end stay where they are.
std::optional<BlockRange> ParallelSearchService::ShardRangeAsync(const core::LineScan& scan, const ShardCut& cut,
                                                                 const LineOf& line_of) {
  core::IByteSource& source = *scan.Source;
  const CancellationToken& cancel = *scan.Cancel;
  int64_t actual_start, actual_end;
  {
    // The block returns the buffer to the pool before the line lookup runs.
    PooledBuffer buffer = BufferPool::Shared().Rent(kBoundaryBuffer);
    const std::span<std::byte> bytes(buffer.data(), static_cast<size_t>(kBoundaryBuffer));
    actual_start = cut.First ? cut.NominalStart
                             : FindBoundaryAsync(source, bytes, cut.Base,
                                                 std::max(cut.Base, cut.NominalStart - kBoundaryLookBack),
                                                 cut.NominalStart, cut.Length, scan.Separator, cancel);
    actual_end = cut.Last ? cut.Length
                          : FindBoundaryAsync(source, bytes, cut.Base,
                                              std::max(cut.Base, cut.NominalEnd - kBoundaryLookBack), cut.NominalEnd,
                                              cut.Length, scan.Separator, cancel);
  }
  // Happens when one line covers the whole shard: both searches run on to the same line end. The
  // line belongs to the earlier shard in which it starts, and this one has nothing to search.
  if (actual_start >= actual_end) return std::nullopt;
  return BlockRange{actual_start, actual_end, line_of ? line_of(actual_start) : 0, -1};
}

// Returns the start of the line after the first separator at or beyond the cut, or the limit when
// there is none. Positions are kept on the grid of separator units counted from base, so that in
// UTF-16 a byte pair is not read across two characters.
int64_t ParallelSearchService::FindBoundaryAsync(core::IByteSource& source, std::span<std::byte> buffer,
                                                 int64_t base, int64_t from, int64_t cut, int64_t limit,
                                                 const core::LineSeparator& separator,
                                                 const CancellationToken& cancel) {
  const int64_t unit = separator.UnitSize;
  // Steps back onto the grid: with base 2, a unit of 2 and from at 4,097, the search begins at
  // 4,096.
  int64_t pos = from - ((from - base) % unit);
  // The first read ends a little past the cut: the separator usually follows
  // it closely, and a read that stops there seldom makes a container decode
  // the next block as well.
  int64_t reach = std::max<int64_t>(cut - pos, 0) + kBoundaryLookBack;
  for (;;) {
    if (pos >= limit) return limit;
    cancel.ThrowIfCancelled();
    const int64_t want = std::min({static_cast<int64_t>(buffer.size()), limit - pos, reach});
    // Only the first read is kept short; if it finds nothing, the following ones use the whole
    // buffer.
    reach = INT64_MAX;
    const int32_t got = source.ReadAsync(pos, buffer.first(static_cast<size_t>(want)), cancel);
    if (got <= 0) return limit;
    const std::span<const std::byte> bytes(buffer.data(), static_cast<size_t>(got));
    // Nonzero only after a read shorter than one unit has left the position off the grid.
    const int phase = static_cast<int>((pos - base) % unit);
    for (int64_t at = 0;;) {
      const int64_t f = separator.IndexOfSeparator(bytes, at, phase);
      if (f < 0) break;
      // Separators before the cut are passed over. With the cut at 100 and single-byte ends at 99
      // and 140 the answer is 141, so the line that starts exactly at 100 goes to the shard
      // before.
      if (pos + f >= cut) return pos + f + unit;
      at = f + unit;
    }
    // Stay on the unit grid so a separator cut by the read is seen whole next.
    const int64_t whole = got - (got % unit);
    // With a unit of 2, a read of 5 bytes advances by 4 and reads the fifth again. A read of 1
    // byte still advances by 1, as the loop would otherwise stay in place.
    pos += whole > 0 ? whole : got;
  }
}

// Joins the lists by index, which is file order, and moves the texts out of the captures, so these
// cannot be merged again. Offsets, lines and texts stay parallel throughout.
ScanHits ParallelSearchService::Merge(std::span<std::vector<int64_t>> offsets, std::span<HitCapture> captures,
                                      const TextBudget& budget, bool truncated, bool drop_repeats,
                                      const HitLimit& limit) {
  size_t total = 0;
  for (const auto& list : offsets) total += list.size();
  ScanHits hits;
  hits.Offsets.reserve(total);
  hits.Lines.reserve(total);
  Prefault(hits.Offsets);
  Prefault(hits.Lines);
  // Texts are all or nothing: if the budget ran out or a single capture has no texts, the result
  // has none, because a partial list would no longer line up with the offsets.
  const bool with_texts = budget.Enabled() && !budget.Exhausted() &&
                          std::all_of(captures.begin(), captures.end(), [](const HitCapture& c) { return c.Texts.has_value(); });
  if (with_texts) {
    hits.Texts.emplace();
    hits.Texts->reserve(total);
    Prefault(*hits.Texts);
  }
  for (size_t s = 0; s < offsets.size(); ++s) {
    const auto& list = offsets[s];
    HitCapture& capture = captures[s];
    for (size_t k = 0; k < list.size(); ++k) {
      const int64_t offset = list[k];
      // Comparing with the last hit kept is enough while the offsets ascend: 10, 20 followed by
      // 20, 30 gives 10, 20, 30. The skipped hit's line and text are dropped with it. A smaller
      // offset means unordered ranges and ends the merge.
      if (drop_repeats && !hits.Offsets.empty()) {
        if (offset == hits.Offsets.back()) continue;
        if (offset < hits.Offsets.back()) throw InvalidOperationError("ranges must be ascending");
      }
      hits.Offsets.push_back(offset);
      hits.Lines.push_back(capture.Lines[k]);
      if (with_texts) hits.Texts->push_back(std::move((*capture.Texts)[k]));
    }
  }
  // Trim shortens the offsets alone, so the lines and texts are cut to the same length afterwards.
  const bool cut = limit.Trim(hits.Offsets, truncated);
  if (cut) {
    hits.Lines.resize(hits.Offsets.size());
    if (hits.Texts) hits.Texts->resize(hits.Offsets.size());
  }
  hits.Truncated = cut;
  return hits;
}

}  // namespace tarnik::qor
